// Variables (flags on the rows, the variable dialog, the Variables panel,
// the list sent to the optimiser) and the Merit Function panel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';
import {
  openApp, openPanel, idle, startServer,
} from './optim_helpers.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

test('variable dialog: bounds around the radius, kept bounds, badge and one undo step', async () => {
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  page.evaluate(() => window.kestrum.openVariableDialog(6)).catch(() => {});
  await page.locator('#modal-backdrop').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#modal-title'), 'Variables — Surface 6');
  const body = await page.textContent('#modal-body');
  assert.ok(body.includes('Current: -18.3953') && body.includes('Current: 42.4150'), body);
  // |r|·5 + 10 = 101.9765 and r·0.2 = -3.67906; 5 × 42.415 = 212.075.
  const values = await page.$$eval('#modal-body input[inputmode="decimal"]', (els) => els.map((e) => e.value));
  assert.deepEqual(values, ['-101.9765', '-3.6791', '0.1', '212.075']);
  await page.fill('#optv-r-min', '0');
  await page.fill('#optv-t-max', '150');
  await page.check('#optv-r-on');
  const stack = await page.evaluate(() => window.kestrum.historyStack.length);
  await page.click('#modal-ok');
  const row = await page.evaluate(() => window.kestrum.surfaceData[6]);
  assert.deepEqual(row.radVar, { enabled: true, min: -101.9765, max: -3.6791 });
  assert.deepEqual(row.thickVar, { enabled: false, min: 0.1, max: 150 });
  const badge = page.locator('#surface-tbody tr[data-row-index="6"] td[data-field="radius"] [data-badge="var"]');
  assert.equal(await badge.count(), 1);
  assert.equal(await page.evaluate(() => window.kestrum.historyStack.length), stack + 1);
  await page.evaluate(() => window.kestrum.undo());
  await idle(ctx);
  assert.equal(await badge.count(), 0);
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

test('flags created for new rows: bounds keep the start value inside', async () => {
  const ctx = await openApp(browser, server.url);
  const flags = await ctx.page.evaluate(() => {
    const rows = window.kestrum.surfaceData;
    const cases = [[-100, 4], [Infinity, 30], [50, Infinity], [-0.5, 0]];
    cases.forEach(([r, t], i) => { Object.assign(rows[i + 1], { radius: r, thick: t }); delete rows[i + 1].radVar; delete rows[i + 1].thickVar; });
    window.kestrum.renderVariablesInEl(document.createElement('div'));
    return cases.map((_, i) => [rows[i + 1].radVar, rows[i + 1].thickVar]);
  });
  assert.deepEqual(flags, [
    [{ enabled: false, min: -510, max: -20 }, { enabled: false, min: 0.1, max: 50 }],
    [{ enabled: false, min: 20, max: 510 }, { enabled: false, min: 0.1, max: 150 }],
    [{ enabled: false, min: 10, max: 260 }, { enabled: false, min: 0.1, max: 50 }],
    [{ enabled: false, min: -12.5, max: -0.1 }, { enabled: false, min: 0.1, max: 50 }],
  ]);
  await ctx.context.close();
});

test('Variables panel: rows, stop, active count and fallback bounds', async () => {
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  const panel = await openPanel(ctx, 'variables');
  const lines = await panel.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [tr.children[0].textContent, tr.children[1].textContent]));
  assert.deepEqual(lines, [['1', 'N-SK16'], ['2', 'Air'], ['3', 'F2'], ['4', '⬤ Stop'], ['5', 'N-SK16'], ['6', 'Air']]);
  assert.equal(await panel.locator('.optv-count').textContent(), '0 active');
  const line = panel.locator('tbody tr[data-row="2"]');
  await line.locator('.optv-on[data-key="radVar"]').check();
  assert.equal(await panel.locator('.optv-count').textContent(), '1 active');
  await line.locator('.optv-on[data-key="thickVar"]').check();
  assert.equal(await panel.locator('.optv-count').textContent(), '1 active');
  for (const side of ['min', 'max']) {
    for (const key of ['radVar', 'thickVar']) {
      const input = line.locator(`.optv-bound[data-key="${key}"][data-side="${side}"]`);
      await input.fill('0');
      await input.blur();
    }
  }
  const row = await page.evaluate(() => window.kestrum.surfaceData[2]);
  assert.deepEqual([row.radVar, row.thickVar], [{ enabled: true, min: -5000, max: 5000 }, { enabled: true, min: 0.1, max: 100 }]);
  assert.equal(await page.locator('#surface-tbody tr[data-row-index="2"] [data-badge="var"]').count(), 2);
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

test('collectOptVars: radius, thickness, conic and aspheric terms in row order', async () => {
  const ctx = await openApp(browser, server.url);
  const cases = await ctx.page.evaluate(() => {
    const on = (min, max) => ({ enabled: true, min, max });
    const off = { enabled: false, min: 0, max: 1 };
    const conic = {
      type: 'Conic', radius: 30, thick: 2, asphereCoeffs: [1e-5, 0, 2e-9], radVar: on(1, 2), thickVar: off,
      conicVar: off, asphereVars: [on(-1e-4, 1e-4), off, on(-1e-10, 1e-10)],
    };
    const rows = [
      { isObj: true, radVar: on(0, 1), thickVar: on(0, 1) },
      conic,
      { type: 'Standard', radius: 10, thick: 5, thickVar: on(0.1, 9) },
      { isImg: true, radVar: on(0, 1), thickVar: on(0, 1) },
    ];
    const asConic = window.kestrum.collectOptVars(rows).map((v) => [v.surface_idx, v.param]);
    conic.type = 'Standard';
    const asStandard = window.kestrum.collectOptVars(rows).map((v) => [v.surface_idx, v.param]);
    return { asConic, asStandard };
  });
  assert.deepEqual(cases.asConic, [[1, 'radius'], [1, 'asphere_0'], [1, 'asphere_2'], [2, 'thickness']]);
  assert.deepEqual(cases.asStandard, [[1, 'radius'], [2, 'thickness']]);
  await ctx.context.close();
});
