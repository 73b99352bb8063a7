// Design editor: cell edits of the surface table (numbers, infinities,
// refusals, stop size and the mirror warning).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowserForFile } from './harness.mjs';
import {
  startServer, openEditor, tableTexts, editCell, statusText, lastInvoke,
} from './editor_helpers.mjs';

const file = serverAndBrowserForFile({ before, after }, startServer);

const CELL_CASES = [
  ['radius', 1, 'inf', 'same', 'S1 Radius "inf" is not a number (Infinity for a flat surface): kept 22.0136'],
  ['radius', 1, 'abc', 'same', 'S1 Radius "abc" is not a number (Infinity for a flat surface): kept 22.0136'],
  ['radius', 1, '', Infinity, null],
  ['radius', 1, 'infinity', Infinity, null],
  ['radius', 1, '12.5', 12.5, null],
  ['radius', 2, '0', Infinity, 'Radius 0 is a flat surface: set to Infinity'],
  ['radius', 2, '\u2212435.7604', -435.7604, null],
  ['thick', 2, 'INFINITY', Infinity, null],
  ['thick', 3, 'x1', 'same', 'S3 Thickness "x1" is not a number: kept 1.0000'],
  ['sd', 1, '-1', 'same', 'S1 Semi-diameter "-1" cannot be negative: kept 7.5000'],
  ['sd', 1, '\u22123', 'same', 'S1 Semi-diameter "\u22123" cannot be negative: kept 7.5000'],
  ['sd', 1, 'abc', 'same', 'S1 Semi-diameter "abc" is not a number: kept 7.5000'],
  ['glass', 1, 'F2', 'F2', null],
  ['glass', 1, '', '', null],
];

test('cell edits: numbers, infinities, refusals, stop size and the mirror warning', async () => {
  const ctx = await openEditor(file.browser, file.server.url, { viewport: { width: 1280, height: 720 } });
  const { page } = ctx;
  for (const [field, row, text, want, status] of CELL_CASES) {
    await page.evaluate(() => window.kestrum.setStatus('Ready'));
    const old = await page.evaluate(([r, f]) => window.kestrum.surfaceData[r][f], [row, field]);
    const shown = (await tableTexts(page))[row];
    const entries = await page.evaluate(() => window.kestrum.historyIndex);
    await editCell(ctx, row, field, text);
    const now = await page.evaluate(([r, f]) => window.kestrum.surfaceData[r][f], [row, field]);
    assert.equal(now, want === 'same' ? old : want, `${field} "${text}"`);
    assert.equal(await statusText(page), status ?? 'Ready', `${field} "${text}" status`);
    if (want === 'same') assert.deepEqual((await tableTexts(page))[row], shown, `${field} "${text}" shows the value kept`);
    assert.equal(await page.evaluate(() => window.kestrum.historyIndex), Math.min(entries + 1, 49), `${field} "${text}" records an entry`);
  }
  assert.equal((await tableTexts(page))[2][2], '-435.7604');
  const rows = await tableTexts(page);
  assert.equal(rows[1][2], '12.5000');
  await editCell(ctx, 1, 'radius', '');
  assert.equal((await tableTexts(page))[1][2], 'Flat');

  // The object row's radius is not editable.
  await page.locator('#surface-tbody tr[data-row-index="0"] td[data-field="radius"]').dblclick();
  assert.equal(await page.locator('.cell-edit-input').count(), 0);
  // Escape restores the cell.
  await page.locator('#surface-tbody tr[data-row-index="5"] td[data-field="thick"]').dblclick();
  await page.locator('.cell-edit-input').fill('99');
  await page.locator('.cell-edit-input').press('Escape');
  assert.equal((await tableTexts(page))[5][3], '2.9521');
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData[5].thick), 2.95208);

  // Stop size: 0 keeps EPD, 4 switches to Float (diameter 8).
  await editCell(ctx, 4, 'sd', '0');
  assert.equal(await page.evaluate(() => window.kestrum.systemState.apertureType), 'EPD');
  await editCell(ctx, 4, 'sd', '4');
  assert.deepEqual(await page.evaluate(() => [window.kestrum.systemState.apertureType, window.kestrum.surfaceData[4].sd]), ['Float', 4]);
  assert.equal(lastInvoke(ctx, 'spot_diagram').surfaces[3].sd, 4);

  // Mirror thickness warning: exact "MIRROR" only.
  await editCell(ctx, 2, 'glass', 'MIRROR');
  await editCell(ctx, 2, 'thick', '10');
  assert.equal(await statusText(page), 'Warning: mirror thickness should be negative to reverse ray direction in sequential tracing');
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData[2].thick), 10);
  await page.evaluate(() => window.kestrum.setStatus('Ready'));
  await editCell(ctx, 2, 'glass', 'mirror');
  await editCell(ctx, 2, 'thick', '11');
  assert.equal(await statusText(page), 'Ready');
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});
