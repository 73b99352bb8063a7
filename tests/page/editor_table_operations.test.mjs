// Design editor: the six surface operations and their guards, the system
// tree and the text-only rule.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowserForFile } from './harness.mjs';
import {
  startServer, openEditor, idle, run, tableTexts, select, lastInvoke,
} from './editor_helpers.mjs';

const file = serverAndBrowserForFile({ before, after }, startServer);

test('surface operations, their guards and the bodies the commands receive', async () => {
  const ctx = await openEditor(file.browser, file.server.url);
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
  const ctx = await openEditor(file.browser, file.server.url, { card: 'new' });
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
