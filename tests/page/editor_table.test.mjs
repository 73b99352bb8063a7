// Design editor: the start-up design, a thick singlet typed by hand, and
// units with and without conversion. First-order numbers are worked out by
// hand (y-nu trace, lensmaker formula).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowserForFile } from './harness.mjs';
import {
  startServer, openEditor, idle, run, tableTexts, select, editCell, foValue,
} from './editor_helpers.mjs';

const file = serverAndBrowserForFile({ before, after }, startServer);

const colorOf = (page, selector) => page.$eval(selector, (el) => getComputedStyle(el).color);

test('start-up design behind the card: table, tree, first-order data and status bar', async () => {
  const ctx = await openEditor(file.browser, file.server.url, { card: 'keep' });
  const { page } = ctx;
  const rows = await tableTexts(page);
  assert.deepEqual(rows.map((r) => r[0]), ['OBJ', '1', '2', '3', 'STO', '5', '6', 'IMG']);
  assert.equal(rows[0][2], 'N/A');
  assert.equal(rows[0][3], 'Infinity');
  assert.equal(rows[0][6], 'Collimated');
  assert.equal(rows[7][2], 'Flat');
  assert.equal(await colorOf(page, '#surface-tbody tr[data-row-index="1"] td[data-field="glass"] span'), 'rgb(79, 195, 247)');
  assert.equal(await colorOf(page, '#surface-tbody tr[data-row-index="3"] td[data-field="glass"] span'), 'rgb(255, 167, 38)');

  const labels = await page.$$eval('#system-tree .tree-label', (els) => els.map((e) => e.textContent));
  assert.deepEqual(labels, ['Optical System', 'Lens 1 (N-SK16)', 'Lens 2 (F2)', 'Lens 3 (N-SK16)']);
  const stopLeaf = await page.$eval('#system-tree .tree-leaf[data-row-index="4"]', (el) => ({
    text: el.querySelector('.tree-leaf-label').textContent, tag: el.querySelector('.tree-stop-tag')?.textContent,
  }));
  assert.deepEqual(stopLeaf, { text: 'STO: R=20.29, t=4.75', tag: 'STO' });

  // y-nu trace of the start-up prescription at 587.6 nm (N-SK16 1.620408,
  // F2 1.620040): EFL 50.022, BFL 42.436; EPD 10 gives f/5.00, NA 0.1000.
  const expected = {
    EFL: '50.022 mm', BFL: '42.436 mm', 'f/#': 'f/5.00', 'NA (image)': '0.1000', EPD: '10.000 mm',
    'Total Length': '60.384 mm', Magnification: '—', 'Petzval Radius': '—', 'EP Position': '—',
  };
  for (const [label, value] of Object.entries(expected)) assert.equal(await foValue(page, label), value, label);
  assert.equal(await page.$eval('#stat-efl', (e) => e.textContent), 'EFL: 50.02 mm');
  assert.equal(await page.$eval('#stat-fnum', (e) => e.textContent), 'f/5.0');
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

test('thick singlet by hand, then units with and without conversion', async () => {
  const ctx = await openEditor(file.browser, file.server.url, { card: 'new' });
  const { page } = ctx;
  await editCell(ctx, 1, 'radius', '50');
  await editCell(ctx, 1, 'thick', '5');
  await editCell(ctx, 1, 'glass', 'N-BK7');
  await select(ctx, 1);
  await run(ctx, () => window.kestrum.addSurface());
  await editCell(ctx, 2, 'radius', '-50');
  await editCell(ctx, 2, 'thick', '47.5');
  // Lensmaker with n = 1.5168: 1/f = n' (2/50 + n' 5 / (n 2500)), n' = n - 1
  // -> f = 49.213; BFL = f (1 - n' t / (n R1)) = 47.536; f/# = 49.213 / 10.
  assert.equal(await foValue(page, 'EFL'), '49.213 mm');
  assert.equal(await foValue(page, 'BFL'), '47.536 mm');
  assert.equal(await foValue(page, 'f/#'), 'f/4.92');

  const setUnits = async (unit, convert) => {
    await page.evaluate(() => { window.kestrum.showUnitsDialog(); });
    await page.locator('#units-select .cdrop-btn').click();
    await page.locator(`#units-select .cdrop-item[data-v="${unit}"]`).click();
    if (!convert) await page.locator('#units-convert').uncheck();
    await page.click('#modal-ok');
    await idle(ctx);
  };
  const before = await page.evaluate(() => window.kestrum.historyStack.length);
  await setUnits('cm', false);
  assert.equal(await foValue(page, 'EFL'), '492.131 mm', 'the same numbers read as centimetres');
  await run(ctx, () => window.kestrum.undo());
  assert.equal(await page.evaluate(() => window.kestrum.systemState.units), 'mm');
  assert.ok(await page.evaluate((n) => window.kestrum.historyStack.length >= n, before));

  await setUnits('cm', true);
  const rows = await tableTexts(page);
  assert.deepEqual(rows.slice(1, 3).map((r) => [r[2], r[3]]), [['5.0000', '0.5000'], ['-5.0000', '4.7500']]);
  assert.equal(await foValue(page, 'EFL'), '49.213 mm');
  assert.equal(await foValue(page, 'f/#'), 'f/4.92', 'the EPD converts with the surfaces');
  assert.equal(await page.evaluate(() => window.kestrum.systemState.apertureValue), 1);
  assert.equal(await page.$eval('#surface-table thead th.col-radius', (e) => e.textContent), 'Radius (cm)');
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

// [field, row, typed text, expected row value ('same': unchanged), the
// status line after it (null: not written)]. A text that is not a number is
// refused aloud and the cell shows the value kept.
