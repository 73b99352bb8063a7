// The Tolerance Studio and Tolerance Table: building specifications from the
// design, the request and table of a sensitivity run, and Monte Carlo
// progress, statistics and charts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, pauseClock, resumeClock, runClockUntil } from './harness.mjs';
import {
  openApp, openPanel, bodies, cannedCommand, S60, haveTolerancing, startServer, placeClick,
  pickCdrop, specRows, eventsConnected,
} from './optim_helpers.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

test('Auto-Populate on the Cooke triplet, grades, and the ribbon Radius button', async () => {
  const ctx = await openApp(browser, server.url);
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

test('sensitivity on the singlet: request, table and bar colours', async (t) => {
  const ctx = await openApp(browser, server.url, { file: S60 });
  const { page } = ctx;
  const studio = await openPanel(ctx, 'tol-studio');
  assert.equal((await specRows(studio)).length, 13);
  await studio.locator('.tol-spec').nth(3).locator('.tol-en').uncheck();
  await studio.locator('.tol-poly').check();
  await studio.locator('.tol-run-sens').click();
  await studio.locator('.tol-run-sens:not([disabled])').waitFor();
  const [body] = bodies(ctx, 'run_sensitivity');
  assert.deepEqual(body.surfaces, [
    { radius: 50, thick: 5, glass: 'N-BK7', sd: 1, isImg: false, isSto: true },
    { radius: -78.85232614, thick: 57.9557003, glass: '', sd: 2, isImg: false, isSto: false },
    { radius: null, thick: 0, glass: '', sd: 2, isImg: true, isSto: false },
  ]);
  assert.equal(body.specs.length, 13);
  assert.equal(body.specs[3].enabled, false);
  assert.deepEqual(Object.keys(body.specs[0]), ['surface_idx', 'param', 'delta', 'name', 'enabled']);
  assert.deepEqual([body.polychromatic, body.focusCompensator, body.primaryWlIdx], [true, false, 0]);
  assert.deepEqual(body.fields, [0]);

  if (!(await haveTolerancing(server.url))) { t.skip('the tolerancing commands are not built'); await ctx.context.close(); return; }
  await studio.locator('.tol-spec').nth(3).locator('.tol-en').check();
  await studio.locator('.tol-poly').uncheck();
  await studio.locator('.tol-run-sens').click();
  await studio.locator('.tol-run-sens:not([disabled])').waitFor();
  const first = await studio.locator('.tol-sens-table tbody tr').first().locator('td').allTextContents();
  assert.deepEqual(first, ['S1 Index n', '0.233', '0.0020', '2.952', '2.509']);
  const colours = Object.fromEntries(await studio.locator('.tol-bar').evaluateAll((bars) => bars.map((b) => [b.dataset.name, b.getAttribute('fill')])));
  assert.equal(colours['S1 Index n'], '#c04030');
  assert.equal(colours['S2 Thickness'], '#c07030');
  assert.equal(colours['S1 Radius'], '#c07030');
  assert.equal(colours['S2 Radius'], '#4a9d6a');
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

const HIST = {
  n_samples: 200, nominal_merit: 0.001, mean: 0.0012, std_dev: 0.0003, p80: 0.0022, p90: 0.0025, p95: 0.0029, p99: 0.00295,
  hist_bins: Array.from({ length: 20 }, (_, k) => 0.001 + k * 0.0001),
  hist_counts: Array.from({ length: 20 }, (_, k) => ([0, 1, 2, 19].includes(k) ? 50 : 0)),
  n_bins: 20,
};

test('Monte Carlo in the studio: yield by bin centres and the cumulative form', async () => {
  const ctx = await openApp(browser, server.url, { file: S60 });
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
  if (!(await haveTolerancing(server.url))) { t.skip('the tolerancing commands are not built'); return; }
  const ctx = await openApp(browser, server.url, { file: S60, socket: true });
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
test('the studio\'s Stop ends a real Monte Carlo run, which answers the samples finished', async (t) => {
  if (!(await haveTolerancing(server.url))) { t.skip('the tolerancing commands are not built'); return; }
  const ctx = await openApp(browser, server.url, { file: S60 });
  const { page } = ctx;
  const studio = await openPanel(ctx, 'tol-studio');
  assert.equal(await studio.locator('.tol-stop').isDisabled(), true, 'nothing to stop yet');
  await studio.locator('.tol-n').fill('5000');
  await studio.locator('.tol-poly').check();
  await studio.locator('.tol-focus').check();
  await eventsConnected(ctx);
  const response = page.waitForResponse((r) => r.url().endsWith('/api/invoke/run_monte_carlo'));
  await studio.locator('.tol-run-mc').click();
  await page.waitForFunction(() => {
    const bar = document.querySelector('.tol-studio .tol-mc-bar');
    return bar && parseFloat(bar.style.width) > 0;
  });
  await studio.locator('.tol-stop').click();
  const answer = await (await response).json();
  assert.equal(bodies(ctx, 'stop_optimization').length, 1);
  assert.ok(answer.n_samples > 0 && answer.n_samples < 5000, JSON.stringify(answer.n_samples));
  await studio.locator('.tol-stop[disabled]').waitFor();
  // The statistics say the run was stopped, and after how many of how many samples.
  assert.equal(answer.stopped, true);
  assert.equal(answer.n_requested, 5000);
  assert.match(await studio.locator('.tol-mc-stats').textContent(), new RegExp(`^Stopped after ${answer.n_run} of 5000 `));
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});
