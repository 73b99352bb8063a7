// The start card's automatic download of an update and its install button:
// opened, failed, or back to ready; a failed download is not tried again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowserForFile } from './harness.mjs';
import { startPageServer, openApp, makeBackend, settle } from './bridge_helpers.mjs';
import { UPDATE, deferred, text, style, sectionText, waitForText } from './update_helpers.mjs';

const file = serverAndBrowserForFile({ before, after }, startPageServer);

test('the automatic download, then install: opened, or back to ready', async () => {
  for (const installFails of [false, true]) {
    const download = deferred();
    const install = deferred();
    const backend = makeBackend({ answers: {
      update_check: () => ({ ...UPDATE, pre_downloaded: false }),
      update_download_only: () => download.promise,
      update_install_downloaded: () => install.promise,
    } });
    const { page, context, errors } = await openApp(file.browser, file.server.url, { backend, keepSplash: true });
    await waitForText(page, '#splash-install-btn', 'Downloading…');
    assert.equal(await page.locator('#splash-install-btn').isDisabled(), true);
    assert.deepEqual(backend.invokesOf('update_download_only').map((i) => i.args), [{ downloadUrl: 'https://h/k.bin' }]);
    assert.equal(await page.evaluate(() => window.kestrum._updateInstalling), true);
    download.resolve('/home/u/Downloads/k.bin');
    await waitForText(page, '#splash-install-btn', 'Install Update');
    assert.equal(await page.evaluate(() => [window.kestrum._updateInfo.pre_downloaded, window.kestrum._updateInstalling]).then(String), 'true,false');
    assert.equal(await style(page, '#splash-install-btn', 'backgroundColor'), 'rgb(255, 167, 38)');

    await page.click('#splash-pill');
    await page.click('#splash-install-btn');
    assert.equal(await text(page, '#splash-install-btn'), 'Opening installer…');
    assert.equal(await page.locator('#splash-install-btn').isDisabled(), true);
    if (installFails) {
      install.reject('Installer signature invalid');
      await waitForText(page, '#splash-install-btn', 'Install Update');
      assert.equal(await page.locator('#splash-install-btn').isEnabled(), true);
      assert.ok(!(await sectionText(page)).includes('signature'), 'the error text is not shown');
    } else {
      install.resolve(null);
      await waitForText(page, '#splash-install-btn', 'Installer opened — quit & install');
      assert.equal(await page.locator('#splash-install-btn').isDisabled(), true);
      assert.equal(await style(page, '#splash-install-btn', 'backgroundColor'), 'rgb(102, 187, 106)');
      assert.equal(await style(page, '#splash-install-btn', 'color'), 'rgb(255, 255, 255)');
    }
    assert.equal(backend.invokesOf('update_install_downloaded').length, 1);
    assert.deepEqual(errors.filter((e) => !e.includes('status of 400')), []);
    await context.close();
  }
});
test('a failed automatic download stays at Downloading… and never retries', async () => {
  const backend = makeBackend({ answers: {
    update_check: () => ({ ...UPDATE, pre_downloaded: false, download_url: '' }),
    update_download_only: () => { throw 'No download URL'; },
  } });
  const { page, context } = await openApp(file.browser, file.server.url, { backend, keepSplash: true });
  await page.waitForFunction(() => window.kestrum._updateInfo && !window.kestrum._updateInstalling);
  await settle(page);
  assert.equal(await text(page, '#splash-install-btn'), 'Downloading…');
  assert.equal(await page.locator('#splash-install-btn').isDisabled(), true);
  assert.equal(backend.invokesOf('update_download_only').length, 1);
  assert.equal(backend.invokesOf('update_check').length, 1);
  await context.close();
});
