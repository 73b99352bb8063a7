// A glass name no source knows is traced as air; the table and the status
// bar say so within one refresh (the program's own engine answers).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openEditor, idle } from './editor_helpers.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const flagged = (page) => page.$$eval('#surface-tbody td[data-field="glass"] .cell-glass-unknown',
  (els) => els.map((e) => ({ row: Number(e.closest('tr').dataset.rowIndex), text: e.textContent, tip: e.title })));
const status = (page) => page.locator('#status-ready-text').textContent();

async function setGlass(ctx, row, glass) {
  const { page } = ctx;
  await page.dblclick(`#surface-tbody tr[data-row-index="${row}"]:not([data-sub]) td[data-field="glass"]`);
  await page.fill('.cell-edit-input', glass);
  await page.press('.cell-edit-input', 'Enter');
  await idle(ctx);
}

test('a mistyped glass is flagged in its cell and the status bar; correcting it clears both', async () => {
  const ctx = await openEditor(browser, server.url);
  const { page, errors } = ctx;
  assert.deepEqual(await flagged(page), []);
  await setGlass(ctx, 3, 'XYZ-NOT-A-GLASS');
  assert.deepEqual(await flagged(page), [{ row: 3, text: 'XYZ-NOT-A-GLASS', tip: 'Unknown glass: traced as air' }]);
  assert.equal(await status(page), 'Unknown glass on surface 3');
  const colour = await page.$eval('#surface-tbody .cell-glass-unknown', (e) => getComputedStyle(e).color);
  assert.equal(colour, 'rgb(239, 83, 80)');

  // A name that looks like markup stays text.
  await setGlass(ctx, 5, '<b>bold</b>');
  assert.deepEqual((await flagged(page)).map((f) => f.text), ['XYZ-NOT-A-GLASS', '<b>bold</b>']);
  assert.equal(await page.locator('#surface-tbody b').count(), 0);
  assert.equal(await status(page), 'Unknown glass on surfaces 3, 5');

  await setGlass(ctx, 3, 'F2');
  await setGlass(ctx, 5, 'N-SK16');
  assert.deepEqual(await flagged(page), []);
  assert.equal(await status(page), 'Ready');
  assert.deepEqual(errors, []);
  await ctx.context.close();
});

test('air, an empty name, MIRROR and every sample glass are never flagged', async () => {
  const ctx = await openEditor(browser, server.url);
  const { page, errors } = ctx;
  for (const name of ['air', 'AIR', '', 'MIRROR']) {
    await setGlass(ctx, 2, name);
    assert.deepEqual(await flagged(page), [], JSON.stringify(name));
  }
  const keys = await page.evaluate(() => Object.keys(window.kestrum.PRESETS));
  assert.ok(keys.length >= 15, keys.join(','));
  for (const key of keys) {
    await page.evaluate((k) => { window.kestrum._markSaved(); return window.kestrum.loadPreset(k); }, key);
    await page.waitForFunction(() => window.kestrum._cachedParaxial != null);
    await idle(ctx);
    assert.deepEqual(await flagged(page), [], key);
    assert.deepEqual(await page.evaluate(() => window.kestrum._cachedParaxial?.unresolved_glasses), [], key);
    assert.doesNotMatch(await status(page), /Unknown glass/, key);
  }
  assert.deepEqual(errors, []);
  await ctx.context.close();
});
