// The tolerance result panels: what the sensitivity and Monte Carlo panels
// send, their progress and charts, the inverse allocation and the budget.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';
import {
  openApp, openPanel, bodies, idle, cannedCommand, cannedEvents, closePopups, pickCdrop, frames,
  startServer, placeClick,
} from './optim_helpers.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const row = (name, param, delta, sensitivity, worst = sensitivity * delta) => ({
  name, surface_idx: 0, param, delta, merit_nominal: 0.001, merit_plus: 0.001 + worst, merit_minus: 0.001,
  delta_merit_plus: worst, delta_merit_minus: 0, worst_case: worst, sensitivity,
});
const answerOf = (rows, rss = Math.sqrt(rows.reduce((a, r) => a + r.worst_case ** 2, 0))) => ({
  nominal_merit: 0.001, rows, rss_budget: rss, linear_budget: rows.reduce((a, r) => a + r.worst_case, 0),
});

test('sensitivity panel: its own grade and type, else the Tolerance Table list; flags always off', async () => {
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  await cannedCommand(ctx, 'run_sensitivity', (b) => answerOf(b.specs.filter((s) => s.enabled).map((s, i) => row(s.name, s.param, s.delta, 0.01 * (i + 1)))));
  const panel = await openPanel(ctx, 'tol-sensitivity');
  await panel.locator('.tol-grade').selectOption('precision');
  await panel.locator('.tol-type').selectOption('radius');
  await panel.locator('.tol-run-sens').click();
  await panel.locator('.tol-run-sens:not([disabled])').waitFor();
  let body = bodies(ctx, 'run_sensitivity').at(-1);
  assert.deepEqual(body.specs.map((s) => [s.name, s.delta]), [
    ['S2 Radius', 0.022014], ['S3 Radius', 0.43576], ['S4 Radius', 0.022213],
    ['S5 Radius', 0.020292], ['S6 Radius', 0.079684], ['S7 Radius', 0.018395]]);
  assert.deepEqual([body.polychromatic, body.focusCompensator], [false, false]);
  const cells = await panel.locator('.tol-sens-table tbody tr').first().locator('td').allTextContents();
  assert.deepEqual(cells, ['S2 Radius', '1.000', '0.02201', '0.220', '0.000']);
  assert.equal(await panel.locator('.tol-bar').count(), 6);

  const table = await openPanel(ctx, 'tol-table');
  await table.locator('.tol-focus').check();
  await table.locator('.tol-spec').nth(0).locator('.tol-en').uncheck();
  await panel.locator('.tol-run-sens').click();
  await panel.locator('.tol-run-sens:not([disabled])').waitFor();
  body = bodies(ctx, 'run_sensitivity').at(-1);
  assert.equal(body.specs.length, 38);
  assert.ok(body.specs.every((s) => s.enabled) && body.specs[0].name === 'S2 Thickness');
  assert.deepEqual([body.polychromatic, body.focusCompensator], [false, false]);
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

test('Monte Carlo panel: sample count, progress, yield by left edges, empty answer', async () => {
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  let answer = { n_samples: 0, nominal_merit: 0.001, mean: 0, std_dev: 0, p80: 0, p90: 0, p95: 0, p99: 0, hist_bins: [], hist_counts: [], n_bins: 0 };
  await cannedEvents(ctx, [{ event: 'tol-progress', data: { done: 250, total: 500 } }]);
  const release = await cannedCommand(ctx, 'run_monte_carlo', () => answer, { hold: true });
  const panel = await openPanel(ctx, 'tol-monte-carlo');
  await panel.locator('.tol-run-mc').click();
  await page.waitForFunction(() => document.querySelector('.tol-mc-panel .tol-mc-bar')?.style.width === '50%');
  release();
  await panel.locator('.tol-run-mc:not([disabled])').waitFor();
  await frames(page, 2);
  assert.equal(await panel.locator('.tol-mc-box .tol-caption').textContent(), 'RMS Spot Radius (µm)');
  assert.equal(await panel.locator('.tol-mc-box rect').count(), 0);
  for (const [typed, sent] of [['20', 50], ['9000', 5000], ['', 500]]) {
    await panel.locator('.tol-n').fill(typed);
    await panel.locator('.tol-run-mc').click();
    await panel.locator('.tol-run-mc:not([disabled])').waitFor();
    assert.equal(bodies(ctx, 'run_monte_carlo').at(-1).nSamples, sent, `typed ${typed}`);
  }
  assert.equal(bodies(ctx, 'run_monte_carlo').at(-1).specs.length, 39);

  answer = {
    n_samples: 200, nominal_merit: 0.001, mean: 0.0012, std_dev: 0.0003, p80: 0.0022, p90: 0.0025, p95: 0.0029, p99: 0.00295,
    hist_bins: Array.from({ length: 20 }, (_, k) => 0.001 + k * 0.0001),
    hist_counts: Array.from({ length: 20 }, (_, k) => ([0, 1, 2, 19].includes(k) ? 50 : 0)), n_bins: 20,
  };
  await panel.locator('.tol-run-mc').click();
  await panel.locator('.tol-run-mc:not([disabled])').waitFor();
  await frames(page, 2);
  assert.equal(await panel.locator('.tol-mc-stats').textContent(), 'N=200  Nom=1.000µm  Mean=1.200µm  σ=0.300µm  P90=2.500µm');
  await panel.locator('.tol-pass').fill('1.12');
  // Left edges 1.0 and 1.1 µm pass: 100 of 200.
  assert.equal(await panel.locator('.tol-yield').textContent(), '50%');
  assert.equal(await panel.locator('.tol-p90').count(), 1);
  await panel.locator('.tol-cdf').check();
  assert.equal(await panel.locator('.tol-mc-box path.tol-cdf').getAttribute('fill'), 'none');
  assert.equal(await panel.locator('.tol-p90').count(), 0);
  await ctx.context.close();
});

test('inverse sensitivity: allocation to the target RSS, once by itself', async () => {
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  let answer = answerOf([1, 2, 3, 4].map((i) => row(`R${i}`, 'radius', 0.01, 0.01)), 2e-4);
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

  answer = answerOf([row('A', 'radius', 0.01, 0.04), row('B', 'index_n', 0.002, 0)]);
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
  const rows = [row('C', 'radius', 0.01, 0.01, 0.0001), row('A', 'radius', 0.01, 0.01, 0.0004), row('B', 'thickness', 0.1, 0.01, 0.0003), row('D', 'index_n', 0.001, 0, 0.00001)];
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
