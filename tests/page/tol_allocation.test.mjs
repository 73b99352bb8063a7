// Inverse sensitivity and budget panels, and open options dropped with a
// cancelled placement.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';
import {
  openApp, openPanel, bodies, idle, closePopups, cannedCommand, frames, startServer, placeClick, sensRow, answerOf,
} from './optim_helpers.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

test('inverse sensitivity: allocation to the target RSS, once by itself', async () => {
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  let answer = answerOf([1, 2, 3, 4].map((i) => sensRow(`R${i}`, 'radius', 0.01, 0.01)), 2e-4);
  await cannedCommand(ctx, 'run_sensitivity', () => answer);
  const panel = await openPanel(ctx, 'inv-sensitivity');
  await idle(ctx);
  await frames(page, 3);
  assert.equal(bodies(ctx, 'run_sensitivity').length, 1);
  assert.equal(bodies(ctx, 'run_sensitivity')[0].specs.length, 15, 'radius, thickness and index kinds');
  const lines = () => panel.locator('.tol-alloc-table tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
  // S = 0.01 mm/mm = 10 µm/mm; δ = 1 µm / (10 × √4) = 0.05 mm.
  assert.deepEqual((await lines())[0], ['R1', '10.0000', '0.010000', '5.0000e-2', 'mm']);
  assert.equal(await panel.locator('.tol-alloc').first().evaluate((e) => getComputedStyle(e).color), 'rgb(170, 170, 170)');
  assert.equal(await panel.locator('.tol-inv-stats').textContent(), 'Target RSS: 1.000 µm   Current RSS: 0.200 µm   Check: 1.000 µm');

  answer = answerOf([sensRow('A', 'radius', 0.01, 0.04), sensRow('B', 'index_n', 0.002, 0)]);
  await panel.locator('.tol-run-inv').click();
  await panel.locator('.tol-run-inv:not([disabled])').waitFor();
  // A: 1 / (40 × √2) = 0.0176777 mm, above its 0.01; B keeps its delta.
  assert.deepEqual(await lines(), [['A', '40.0000', '0.010000', '1.7678e-2', 'mm'], ['B', '0.0000', '0.002000', '2.0000e-3', 'Δn']]);

  answer = answerOf([]);
  await panel.locator('.tol-run-inv').click();
  await panel.locator('.tol-run-inv:not([disabled])').waitFor();
  assert.equal((await lines()).length, 2, 'an answer without rows keeps the table');
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

test('budget: shares of the RSS, colours, once by itself', async () => {
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  const rows = [sensRow('C', 'radius', 0.01, 0.01, 0.0001), sensRow('A', 'radius', 0.01, 0.01, 0.0004), sensRow('B', 'thickness', 0.1, 0.01, 0.0003), sensRow('D', 'index_n', 0.001, 0, 0.00001)];
  await cannedCommand(ctx, 'run_sensitivity', answerOf(rows));
  const panel = await openPanel(ctx, 'tol-budget');
  await idle(ctx);
  await frames(page, 3);
  assert.equal(bodies(ctx, 'run_sensitivity').length, 1);
  const lines = await panel.locator('.tol-budget-table tbody tr').evaluateAll((trs) => trs.map((tr) => ({
    cells: [...tr.children].map((td) => td.textContent), colour: getComputedStyle(tr.children[2]).color,
  })));
  assert.deepEqual(lines.map((l) => l.cells[0]), ['A', 'B', 'C', 'D']);
  const total = lines.reduce((a, l) => a + Number(l.cells[3].replace('%', '')), 0);
  assert.ok(Math.abs(total - 100) <= 0.1 + 1e-9, String(total));
  assert.deepEqual(lines.map((l) => l.colour), ['rgb(239, 83, 80)', 'rgb(239, 83, 80)', 'rgb(255, 167, 38)', 'rgb(170, 170, 170)']);
  assert.deepEqual(lines[0].cells, ['A', '0.010000', '0.4000', '61.5%']);
  assert.equal(await panel.locator('.tol-budget-stats').textContent(), 'Nominal: 1.000 µm   RSS total: 0.510 µm   Linear worst-case: 0.810 µm');
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

test('a cancelled placement leaves no type filter for the next tolerance panel', async () => {
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  await cannedCommand(ctx, 'run_sensitivity', answerOf([]));
  await page.click('.ribbon-tab[data-tab="tolerancing"]');
  await page.locator('#tab-tolerancing .ribbon-btn-sm').filter({ hasText: /^\s*Tilt\s*$/ }).click();
  assert.deepEqual(await page.evaluate(() => window.kestrum._tolStudioOpenOpts), { typeFilter: 'tilt' });
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.kestrum._tolStudioOpenOpts), null);
  const budget = await openPanel(ctx, 'tol-budget');
  assert.equal(await budget.locator('.tol-spec').count(), 15);
  await closePopups(page);
  // A placed panel still receives its options.
  await page.locator('#tab-tolerancing .ribbon-btn-sm').filter({ hasText: /^\s*Tilt\s*$/ }).click();
  await placeClick(page);
  const table = page.locator('.popup-panel[data-analysis-mode="tol-table"]');
  await table.waitFor();
  const params = await table.locator('.tol-spec').evaluateAll((trs) => trs.map((tr) => tr.dataset.param));
  assert.ok(params.length === 12 && params.every((p) => p.startsWith('tilt_')), String(params));
  await ctx.context.close();
});
