// The Tolerance Studio: building specifications from the design
// (Auto-Populate, grades, the ribbon's Radius button).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowserForFile } from './harness.mjs';
import { openApp, openPanel, startServer, placeClick, pickCdrop, specRows } from './optim_helpers.mjs';

const file = serverAndBrowserForFile({ before, after }, startServer);

test('Auto-Populate on the Cooke triplet, grades, and the ribbon Radius button', async () => {
  const ctx = await openApp(file.browser, file.server.url);
  const { page } = ctx;
  const studio = await openPanel(ctx, 'tol-studio');
  let rows = await specRows(studio);
  // Six lens surfaces: six radii, six thicknesses, three glasses, 4 × 6 tilts and decenters.
  assert.equal(rows.length, 39);
  const radius = rows.filter((r) => r.param === 'radius');
  // |R| × 0.002 of the prescription's radii.
  assert.deepEqual(radius.map((r) => [r.name, r.delta]), [
    ['S1 Radius', 0.044027], ['S2 Radius', 0.871521], ['S3 Radius', 0.044427],
    ['S4 Radius', 0.040584], ['S5 Radius', 0.159367], ['S6 Radius', 0.036791]]);
  assert.deepEqual(rows.filter((r) => r.param === 'index_n').map((r) => r.surf), ['S1', 'S3', 'S5']);
  assert.ok(rows.every((r) => r.surf !== 'S7' && !r.name.startsWith('S7')));
  assert.deepEqual(rows.filter((r) => r.param === 'thickness').map((r) => r.delta), [0.1, 0.1, 0.1, 0.1, 0.1, 0.1]);
  assert.deepEqual(rows.filter((r) => r.param === 'tilt_x').map((r) => r.delta), [0.001, 0.001, 0.001, 0.001, 0.001, 0.001]);
  for (const [grade, delta] of [['precision', 0.022014], ['high_precision', 0.011007]]) {
    await pickCdrop(studio, 'grade', grade);
    await studio.locator('.tol-autopop').click();
    rows = await specRows(studio);
    assert.deepEqual([rows[0].name, rows[0].delta], ['S1 Radius', delta]);
  }
  await page.evaluate(() => { for (const p of [...window.kestrum._popupPanels]) window.kestrum.closePopupPanel(p); });

  await page.click('.ribbon-tab[data-tab="tolerancing"]');
  await page.locator('#tab-tolerancing .ribbon-btn-sm').filter({ hasText: /^\s*Radius\s*$/ }).click();
  await placeClick(page);
  const filtered = page.locator('.popup-panel[data-analysis-mode="tol-studio"]');
  await filtered.waitFor();
  rows = await specRows(filtered);
  assert.equal(rows.length, 6);
  assert.ok(rows.every((r) => r.param === 'radius' && r.shown));
  assert.equal(await filtered.locator('.cdrop[data-cd="type"] .cdrop-btn').textContent(), 'Radius');
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});
