// The Tolerance Studio's Monte Carlo: yield and the cumulative chart from an
// answer, and a real run's progress and statistics.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pauseClock, resumeClock, runClockUntil, serverAndBrowserForFile } from './harness.mjs';
import { openApp, openPanel, bodies, cannedCommand, S60, haveTolerancing, startServer } from './optim_helpers.mjs';

const file = serverAndBrowserForFile({ before, after }, startServer);

const HIST = {
  n_samples: 200, nominal_merit: 0.001, mean: 0.0012, std_dev: 0.0003, p80: 0.0022, p90: 0.0025, p95: 0.0029, p99: 0.00295,
  hist_bins: Array.from({ length: 20 }, (_, k) => 0.001 + k * 0.0001),
  hist_counts: Array.from({ length: 20 }, (_, k) => ([0, 1, 2, 19].includes(k) ? 50 : 0)),
  n_bins: 20,
};

test('Monte Carlo in the studio: yield by bin centres and the cumulative form', async () => {
  const ctx = await openApp(file.browser, file.server.url, { file: S60 });
  await cannedCommand(ctx, 'run_monte_carlo', HIST);
  const studio = await openPanel(ctx, 'tol-studio');
  await studio.locator('.tol-n').fill('20');
  await studio.locator('.tol-run-mc').click();
  await studio.locator('.tol-run-mc:not([disabled])').waitFor();
  assert.equal(bodies(ctx, 'run_monte_carlo')[0].nSamples, 50, 'held to 50 … 5000');
  assert.equal(await studio.locator('.tol-n').inputValue(), '50', 'the field shows the count that ran');
  assert.equal(await studio.locator('.tol-mc-stats').textContent(), 'N=200  Nom=1.000  Mean=1.200  σ=0.300  P90=2.500 µm');
  await studio.locator('.tol-pass').fill('1.12');
  // Bin centres 1.05, 1.15, … µm: only the first bin passes, 50 of 200.
  assert.equal(await studio.locator('.tol-yield').textContent(), 'Yield 25.0%');
  assert.equal(await studio.locator('.tol-mc-box .tol-hist-bar').count(), 4);
  await studio.locator('.tol-cdf').check();
  assert.equal(await studio.locator('.tol-mc-box .tol-cdf').count(), 1);
  assert.equal(await studio.locator('.tol-mc-box .tol-ycaption').textContent(), 'Cumulative');
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

// Progress comes on the command socket ahead of the answer: the bar shows
// every step the run reported, in order, before the statistics appear.

test('Monte Carlo in the studio, a real run of 100 samples on the command socket', async (t) => {
  if (!(await haveTolerancing(file.server.url))) { t.skip('the tolerancing commands are not built'); return; }
  const ctx = await openApp(file.browser, file.server.url, { file: S60, socket: true });
  const { page } = ctx;
  const studio = await openPanel(ctx, 'tol-studio');
  await studio.locator('.tol-mc-bar').evaluate((bar) => {
    window.__widths = [];
    const stats = bar.closest('.popup-panel').querySelector('.tol-mc-stats');
    new MutationObserver(() => window.__widths.push({ w: bar.style.width, shown: bar.parentElement.style.display !== 'none', t: performance.now() }))
      .observe(bar, { attributes: true, attributeFilter: ['style'] });
    new MutationObserver(() => window.__widths.push({ w: bar.style.width, shown: bar.parentElement.style.display !== 'none', t: performance.now() }))
      .observe(bar.parentElement, { attributes: true, attributeFilter: ['style'] });
    new MutationObserver(() => window.__widths.push({ w: 'stats', t: performance.now() }))
      .observe(stats, { childList: true, characterData: true, subtree: true });
  });
  await studio.locator('.tol-n').fill('100');
  const framesBefore = ctx.socketFrames.length;
  // The page's clock stands from the click on; it is moved on until the bar
  // has gone again after the run, so the bar's time is the page's own.
  await pauseClock(page);
  await studio.locator('.tol-run-mc').click();
  await runClockUntil(page, () => document.querySelector('.tol-studio .tol-mc-track')?.style.display === 'none', null,
    { limitMs: 600000, what: 'the progress bar gone after the run' });
  await resumeClock(page);
  assert.equal(await studio.locator('.tol-run-mc').isDisabled(), false);
  const run = ctx.invokes.filter((i) => i.name === 'run_monte_carlo').at(-1);
  assert.ok(run?.id, 'the run went on the socket');
  const mine = ctx.socketFrames.slice(framesBefore).filter((f) => f.startsWith(`${run.id} `));
  assert.ok(mine.at(-1).startsWith(`${run.id} 200\n`), mine.at(-1));
  const steps = mine.slice(0, -1).map((f) => {
    assert.ok(f.startsWith(`${run.id} event tol-progress\n`), f);
    return JSON.parse(f.slice(f.indexOf('\n') + 1));
  });
  assert.ok(steps.length >= 2 && steps.at(-1).done === steps.at(-1).total, JSON.stringify(steps));
  const answer = JSON.parse(mine.at(-1).slice(mine.at(-1).indexOf('\n') + 1));
  // Every step reached the bar, in order, before the answer's statistics.
  const log = await page.evaluate(() => window.__widths);
  const statsAt = log.findIndex((e) => e.w === 'stats');
  const shown = log.slice(0, statsAt).map((e) => e.w).filter((w, i, all) => w !== '0%' && w !== all[i - 1]);
  const expected = steps.map((p) => `${Math.round(Math.min(1, p.done / p.total) * 100)}%`)
    .filter((w, i, all) => w !== '0%' && w !== all[i - 1]);
  assert.deepEqual(shown, expected, JSON.stringify(log));
  const full = log.findIndex((e) => e.w === '100%');
  const hidden = log.findIndex((e, i) => i > full && e.w !== 'stats' && !e.shown);
  assert.ok(hidden > full, JSON.stringify(log));
  // Full from the last progress step (or the answer, a frame later) on.
  assert.ok(log[hidden].t - log[full].t >= 800, `the full bar stands 800 ms: ${JSON.stringify(log)}`);
  const k = (v) => (v * 1000).toFixed(3);
  assert.equal(await studio.locator('.tol-mc-stats').textContent(),
    `N=100  Nom=${k(answer.nominal_merit)}  Mean=${k(answer.mean)}  σ=${k(answer.std_dev)}  P90=${k(answer.p90)} µm`);
  assert.equal(answer.n_samples, 100);
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

// The studio's largest run (5,000 focus-compensated polychromatic samples)
// stopped with the studio's own Stop: the run answers the samples it has.
