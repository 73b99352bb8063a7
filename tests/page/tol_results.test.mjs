// The tolerance result panels: what the sensitivity and Monte Carlo panels
// send, their progress and charts, the inverse allocation and the budget.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';
import {
  openApp, openPanel, bodies, cannedCommand, cannedEvents, frames, startServer, sensRow, answerOf,
} from './optim_helpers.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

test('sensitivity panel: its own grade and type, else the Tolerance Table list; flags always off', async () => {
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  await cannedCommand(ctx, 'run_sensitivity', (b) => answerOf(b.specs.filter((s) => s.enabled).map((s, i) => sensRow(s.name, s.param, s.delta, 0.01 * (i + 1)))));
  const panel = await openPanel(ctx, 'tol-sensitivity');
  await panel.locator('.tol-grade').selectOption('precision');
  await panel.locator('.tol-type').selectOption('radius');
  await panel.locator('.tol-run-sens').click();
  await panel.locator('.tol-run-sens:not([disabled])').waitFor();
  let body = bodies(ctx, 'run_sensitivity').at(-1);
  assert.deepEqual(body.specs.map((s) => [s.name, s.delta]), [
    ['S1 Radius', 0.022014], ['S2 Radius', 0.43576], ['S3 Radius', 0.022213],
    ['S4 Radius', 0.020292], ['S5 Radius', 0.079684], ['S6 Radius', 0.018395]]);
  assert.deepEqual([body.polychromatic, body.focusCompensator], [false, false]);
  const cells = await panel.locator('.tol-sens-table tbody tr').first().locator('td').allTextContents();
  assert.deepEqual(cells, ['S1 Radius', '1.000', '0.02201', '0.220', '0.000']);
  assert.equal(await panel.locator('.tol-bar').count(), 6);

  const table = await openPanel(ctx, 'tol-table');
  await table.locator('.tol-focus').check();
  await table.locator('.tol-spec').nth(0).locator('.tol-en').uncheck();
  await panel.locator('.tol-run-sens').click();
  await panel.locator('.tol-run-sens:not([disabled])').waitFor();
  body = bodies(ctx, 'run_sensitivity').at(-1);
  assert.equal(body.specs.length, 38);
  assert.ok(body.specs.every((s) => s.enabled) && body.specs[0].name === 'S1 Thickness');
  assert.deepEqual([body.polychromatic, body.focusCompensator], [false, false]);
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

test('Monte Carlo panel: sample count, progress, yield by left edges, empty answer', async () => {
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  let answer = { n_samples: 0, nominal_merit: 0.001, mean: 0, std_dev: 0, p80: 0, p90: 0, p95: 0, p99: 0, hist_bins: [], hist_counts: [], n_bins: 0 };
  await cannedEvents(ctx, [{ event: 'tol-progress', data: { done: 250, total: 500 } }], () => bodies(ctx, 'run_monte_carlo').length > 0);
  const release = await cannedCommand(ctx, 'run_monte_carlo', () => answer, { hold: true });
  const panel = await openPanel(ctx, 'tol-monte-carlo');
  await panel.locator('.tol-run-mc').click();
  await page.waitForFunction(() => document.querySelector('.tol-mc-panel .tol-mc-bar')?.style.width === '50%');
  release();
  await panel.locator('.tol-run-mc:not([disabled])').waitFor();
  await frames(page, 2);
  assert.equal(await panel.locator('.tol-mc-box .tol-caption').textContent(), 'RMS Spot Radius (µm)');
  assert.equal(await panel.locator('.tol-mc-box rect').count(), 0);
  // The field shows the count that runs; an empty field keeps the last one
  // and says so.
  for (const [typed, sent] of [['20', 50], ['9000', 5000], ['', 5000]]) {
    await panel.locator('.tol-n').fill(typed);
    await panel.locator('.tol-run-mc').click();
    await panel.locator('.tol-run-mc:not([disabled])').waitFor();
    assert.equal(bodies(ctx, 'run_monte_carlo').at(-1).nSamples, sent, `typed ${typed}`);
    assert.equal(await panel.locator('.tol-n').inputValue(), String(sent), `typed ${typed}: the field`);
  }
  assert.equal(await page.locator('#status-ready-text').textContent(), 'Monte Carlo N "" is empty: kept 5000');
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
