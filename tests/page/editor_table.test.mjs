// Design editor: start-up design, surface table and its cell editing, the six
// surface operations, units, the system tree and the text-only rule.
// First-order numbers are worked out by hand (y-nu trace, lensmaker formula).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, startServer, openEditor, idle, run, tableTexts, select, editCell, foValue, statusText,
  lastInvoke,
} from './editor_helpers.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const colorOf = (page, selector) => page.$eval(selector, (el) => getComputedStyle(el).color);

test('start-up design behind the card: table, tree, first-order data and status bar', async () => {
  const ctx = await openEditor(browser, server.url, { card: 'keep' });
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
  const ctx = await openEditor(browser, server.url, { card: 'new' });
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
  const ctx = await openEditor(browser, server.url, { viewport: { width: 1280, height: 720 } });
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

test('surface operations, their guards and the bodies the commands receive', async () => {
  const ctx = await openEditor(browser, server.url);
  const { page } = ctx;
  const nums = async () => (await tableTexts(page)).map((r) => r[0]);
  const sel = () => page.evaluate(() => window.kestrum.selectedRowIndex);

  await select(ctx, 0);
  await run(ctx, () => window.kestrum.addSurface());
  assert.equal(await sel(), 1);
  assert.equal((await tableTexts(page))[1][2], 'Flat');
  await run(ctx, () => window.kestrum.deleteSurface());
  await select(ctx, 7);
  await run(ctx, () => window.kestrum.addSurface());
  assert.equal(await sel(), 7);
  assert.deepEqual(await nums(), ['OBJ', '1', '2', '3', 'STO', '5', '6', '7', 'IMG']);
  await run(ctx, () => window.kestrum.deleteSurface());

  // Guards: moveDown on the row above the image, moveUp on row 1, deleting the object.
  const snapshot = () => page.evaluate(() => JSON.stringify(window.kestrum.surfaceData));
  for (const [row, op] of [[6, 'moveDown'], [1, 'moveUp'], [0, 'deleteSurface'], [7, 'duplicateSurface'], [0, 'setStop']]) {
    await select(ctx, row);
    const s0 = await snapshot();
    await run(ctx, (name) => window.kestrum[name](), op);
    assert.equal(await snapshot(), s0, `${op} on row ${row}`);
  }
  await select(ctx, 4);
  await run(ctx, () => window.kestrum.duplicateSurface());
  assert.deepEqual(await nums(), ['OBJ', '1', '2', '3', 'STO', '5', '6', '7', 'IMG']);
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData.filter((r) => r.isSto).length), 1);
  await run(ctx, () => window.kestrum.moveUp());
  assert.equal(await sel(), 4);
  await select(ctx, 2);
  await run(ctx, () => window.kestrum.setStop());
  assert.deepEqual((await nums()).slice(1, 4), ['1', 'STO', '3']);

  // Types: Mirror <-> Conic glass rules, defaults kept.
  await run(ctx, () => window.kestrum.setSurfaceType('Mirror'));
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData[2].glass), 'MIRROR');
  await run(ctx, () => window.kestrum.setSurfaceType('Conic'));
  assert.deepEqual(await page.evaluate(() => { const r = window.kestrum.surfaceData[2]; return [r.glass, r.k, r.asphereCoeffs]; }), ['', 0, []]);

  // Bodies: no object row; inches convert lengths, never the coefficients.
  await page.evaluate(() => {
    const k = window.kestrum;
    k.systemState.units = 'in';
    Object.assign(k.surfaceData[2], { radius: 2, thick: Infinity, k: -1, asphereCoeffs: [1e-6, -2e-9] });
    k.surfaceData[3].type = 'Conic';
    delete k.surfaceData[3].asphereCoeffs;
    k.refreshAll();
  });
  await idle(ctx);
  const body = lastInvoke(ctx, 'trace_prescription');
  assert.equal(body.surfaces.length, 8);
  assert.ok(!body.surfaces.some((s) => 'isObj' in s));
  assert.deepEqual(body.surfaces[1], { type: 'Conic', radius: 50.8, thick: 0, glass: '', sd: 127, isImg: false, isSto: true, k: -1, asphereCoeffs: [1e-6, -2e-9] });
  assert.equal('asphereCoeffs' in body.surfaces[2], false);
  assert.equal(body.surfaces[2].k, 0);
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

test('system tree groups, Conic sub-line and glass names shown as text', async () => {
  const ctx = await openEditor(browser, server.url, { card: 'new' });
  const { page } = ctx;
  await run(ctx, () => {
    const k = window.kestrum;
    const S = (radius, thick, glass, extra = {}) => ({ type: 'Standard', radius, thick, glass, sd: 5, detail: '', ...extra });
    k.surfaceData.splice(1, 1,
      S(50, 4, 'N-BK7', { isSto: true }), S(-40, 2, 'F2'), S(-120, 5, ''), S(30, 3, '<img src=x onerror=window.__x=1>'),
      S(Infinity, 20, ''), { ...S(80, 3, ''), type: 'Conic', k: -1, asphereCoeffs: [1e-6] }, { ...S(-80, 30, 'N-BK7'), type: 'Conic', k: 0, asphereCoeffs: [] });
    k.pushHistory();
    k.refreshAll();
  });
  const tree = await page.$$eval('#system-tree > .tree-item > .tree-children > *', (els) => els.map((e) => (e.classList.contains('tree-item')
    ? { group: e.querySelector('.tree-label').textContent, leaves: [...e.querySelectorAll('.tree-leaf-label')].map((l) => l.textContent) }
    : e.querySelector('.tree-leaf-label')?.textContent)).filter((x) => x !== undefined));
  assert.deepEqual(tree.slice(0, 3), ['Object', { group: 'Lens 1 (N-BK7)', leaves: ['STO: R=50.00, t=4.00', '2: R=-40.00, t=2.00'] }, '3: R=-120.00, t=5.00']);
  assert.deepEqual(tree[3].leaves, ['4: R=30.00, t=3.00']);
  assert.equal(tree.at(-1), 'Image');
  assert.equal(tree.at(-2), '7: R=-80.00, t=30.00', 'glass row before the image: a single leaf');

  const subs = await page.$$eval('#surface-tbody tr.asph-subline', (trs) => trs.map((t) => [t.dataset.rowIndex, t.textContent]));
  assert.deepEqual(subs, [['6', 'K = -1.000e+0A4 = 1.000e-6']]);
  assert.equal((await tableTexts(page))[6][1], 'Conic*');
  assert.equal((await tableTexts(page))[7][1], 'Conic');

  // The odd glass name is plain text in table, tree and tooltips.
  assert.equal((await tableTexts(page))[4][4], '<img src=x onerror=window.__x=1>');
  assert.equal(await page.locator('#surface-tbody img, #system-tree img, #layout-svg img').count(), 0);
  assert.equal(await page.evaluate(() => window.__x), undefined);
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});
