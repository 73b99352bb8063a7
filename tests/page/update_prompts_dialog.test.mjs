// The Updates dialog with an update: its versions, Update downloading then
// installing, the download's progress, and Stop or closing ending it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowserForFile } from './harness.mjs';
import { startPageServer, openApp, makeBackend, settle, statusText } from './bridge_helpers.mjs';
import { UPDATE, deferred, text, style, waitForText, dialogValues } from './update_helpers.mjs';

const file = serverAndBrowserForFile({ before, after }, startPageServer);

test('the Updates dialog: versions, and Update downloads then installs', async () => {
  for (const failing of [null, 'update_download_only', 'update_install_downloaded']) {
    const backend = makeBackend({ answers: {
      update_check: () => ({ ...UPDATE }),
      update_download_only: () => { if (failing === 'update_download_only') throw 'Download failed: curl: (7) <refused>'; return '/d/k.bin'; },
      update_install_downloaded: () => { if (failing) throw 'Installer signature invalid'; return null; },
    } });
    const { page, context } = await openApp(file.browser, file.server.url, { backend });
    await page.click('.ribbon-tab[data-tab="view"]');
    await page.click('[data-action="show-updates"]');
    await page.locator('#modal-backdrop').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#modal-title'), 'Updates');
    assert.equal(await page.locator('#modal-dialog').evaluate((e) => e.style.width), '340px');
    assert.deepEqual(await dialogValues(page), ['Current version', '(installed)', 'Available version', '1.0.0 ✓']);
    const status = [];
    await page.exposeFunction('__status', (t) => status.push(t));
    await page.evaluate(() => {
      const el = document.getElementById('status-ready-text');
      new MutationObserver(() => window.__status(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
    });
    await page.click('#modal-footer button:text-is("Update")');
    await page.waitForFunction(() => document.getElementById('status-ready-text').textContent === 'Ready' || document.getElementById('modal-title').textContent === 'Update Error');
    await settle(page);
    assert.equal(status[0], 'Downloading update…');
    assert.equal(await statusText(page), 'Ready');
    assert.deepEqual(backend.invokes.filter((i) => i.name.startsWith('update_') && i.name !== 'update_check').map((i) => i.name),
      failing === 'update_download_only' ? ['update_download_only'] : ['update_download_only', 'update_install_downloaded']);
    if (failing) {
      assert.equal(await text(page, '#modal-title'), 'Update Error');
      const message = page.locator('#modal-body div');
      assert.equal(await message.textContent(), failing === 'update_download_only' ? 'Download failed: curl: (7) <refused>' : 'Installer signature invalid');
      assert.equal(await message.evaluate((e) => getComputedStyle(e).color), 'rgb(239, 83, 80)');
      assert.equal(await text(page, '#modal-ok'), 'Close');
    } else {
      assert.equal(await page.locator('#modal-backdrop').isVisible(), false);
    }
    await context.close();
  }
});
test('the Updates dialog shows the download\'s progress; Stop or closing the prompt stops it', async () => {
  for (const how of ['Stop', 'close']) {
    const download = deferred();
    const backend = makeBackend({ answers: {
      update_check: () => ({ ...UPDATE }),
      update_download_only: () => download.promise,
      update_stop: () => { download.reject('Download stopped'); return null; },
    } });
    backend.events = [{ event: 'update-progress', data: { received: 1048576, total: 4194304 } }];
    const { page, context, errors } = await openApp(file.browser, file.server.url, { backend });
    await page.click('.ribbon-tab[data-tab="view"]');
    await page.click('[data-action="show-updates"]');
    await page.locator('#modal-backdrop').waitFor({ state: 'visible' });
    await page.click('#modal-footer button:text-is("Update")');
    await waitForText(page, '#modal-title', 'Downloading Update');
    await waitForText(page, '.update-download-text', '1.0 of 4.0 MiB (25 %)');
    assert.equal(await page.locator('.update-download-bar').evaluate((e) => e.style.width), '25%');
    if (how === 'Stop') await page.click('#modal-footer button:text-is("Stop")');
    else await page.click('#modal-close-btn');
    await page.waitForFunction(() => document.getElementById('status-ready-text').textContent === 'Ready');
    await settle(page);
    assert.deepEqual(backend.invokes.filter((i) => i.name.startsWith('update_') && i.name !== 'update_check').map((i) => i.name),
      ['update_download_only', 'update_stop'], how);
    assert.equal(await page.locator('#modal-backdrop').isVisible(), false, 'no error follows a stop');
    assert.deepEqual(errors.filter((e) => !e.includes('status of 400')), []);
    await context.close();
  }
  assert.deepEqual(await openApp(file.browser, file.server.url).then(async ({ page, context }) => {
    const texts = await page.evaluate(() => [[0, 0], [5 * 1048576, 0], [3 * 1048576, 4 * 1048576], [9, 9]]
      .map(([r, t]) => window.kestrum._updateProgressText(r, t)));
    await context.close();
    return texts;
  }), ['0.0 MiB', '5.0 MiB', '3.0 of 4.0 MiB (75 %)', '0.0 of 0.0 MiB (100 %)']);
});
