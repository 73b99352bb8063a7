// The update prompts on the start card: the pill and the update section,
// days left, a required update, and release notes shown as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowserForFile } from './harness.mjs';
import { startPageServer, openApp, makeBackend, settle } from './bridge_helpers.mjs';
import { UPDATE, text, style, sectionText, waitForText, openDialog } from './update_helpers.mjs';

const file = serverAndBrowserForFile({ before, after }, startPageServer);

test('the pill and section count whole days left, rounded up', async () => {
  for (const [days, pill, line] of [
    [6.2, 'Update available · 7d left', '7 days remaining before update is required.'],
    [0.3, 'Update available · 1d left', '1 day remaining before update is required.'],
    [0, 'Update available · 0d left', '0 days remaining before update is required.'],
  ]) {
    const backend = makeBackend({ answers: { update_check: () => ({ ...UPDATE, days_remaining: days }) } });
    const { page, context, errors } = await openApp(file.browser, file.server.url, { backend, keepSplash: true });
    await waitForText(page, '#splash-pill-text', pill);
    assert.equal(await style(page, '#splash-pill-text', 'color'), 'rgb(255, 167, 38)');
    assert.equal(await style(page, '#splash-pill-dot', 'color'), 'rgb(255, 167, 38)');
    const section = await sectionText(page);
    assert.ok(section.includes('v1.0.0 available') && section.includes(line), section);
    assert.equal(await page.locator('#splash-install-btn').isEnabled(), true, 'pre-downloaded: install at once');
    assert.equal(await text(page, '#splash-install-btn'), 'Install Update');
    assert.equal(backend.invokesOf('update_download_only').length, 0);
    assert.equal(await page.locator('.splash-action[data-disabled="1"]').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  }
});
test('a required update disables the card and says so', async () => {
  const backend = makeBackend({ answers: { update_check: () => ({ ...UPDATE, is_forced: true, days_remaining: -999 }) } });
  const { page, context, errors } = await openApp(file.browser, file.server.url, { backend, keepSplash: true });
  await waitForText(page, '#splash-pill-text', 'Update required');
  assert.equal(await style(page, '#splash-pill-text', 'color'), 'rgb(239, 83, 80)');
  const rows = await page.locator('.splash-action').evaluateAll((els) => els.map((e) => [e.dataset.disabled, e.style.opacity]));
  assert.ok(rows.length >= 8);
  assert.ok(rows.every(([d, o]) => d === '1' && o === '0.35'), JSON.stringify(rows));
  const section = await sectionText(page);
  assert.ok(section.includes('v1.0.0 required'), section);
  assert.ok(section.includes('Grace period expired. Install the update to continue.'), section);
  await page.locator('.splash-row-name:text-is("Tessar")').click();
  assert.equal(await page.locator('#splash-overlay').count(), 1, 'a disabled row does nothing');
  assert.deepEqual(errors, []);
  await context.close();
});
test('notes with markup appear as text in the section and the dialog', async () => {
  const notes = '<img src=x onerror="window.__x=1">';
  const backend = makeBackend({ answers: { update_check: () => ({ ...UPDATE, notes }) } });
  const { page, context } = await openApp(file.browser, file.server.url, { backend, keepSplash: true });
  await page.waitForFunction(() => window.kestrum._updateInfo !== null);
  assert.ok((await sectionText(page)).includes(notes));
  assert.equal(await page.locator('#splash-update-section img').count(), 0);
  await page.evaluate(() => window.kestrum.dismissSplash());
  await openDialog(page);
  assert.ok((await page.locator('#modal-body').textContent()).includes(notes));
  assert.equal(await page.locator('#modal-body img').count(), 0);
  await settle(page);
  assert.equal(await page.evaluate(() => window.__x), undefined);
  await context.close();
});
