// The optimiser panels and the studio: request bodies, guards, progress,
// the merit chart, results, accept and reject, stop, and design units.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';
import {
  openApp, openPanel, bodies, idle, closePopups, cannedCommand, status, startServer, cannedValues, ZERO_ANSWER,
  setVariables, runAndWait,
} from './optim_helpers.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

test('request bodies of the four optimiser panels and the studio', async () => {
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  await cannedCommand(ctx, 'optimize', ZERO_ANSWER);
  await cannedValues(ctx);
  await setVariables(page, [[2, 'radVar', -600, -300]]);
  const cases = [
    { mode: 'opt-dls', inputs: { maxIters: '0' }, expect: { method: 'dls', maxIters: 50, tolerance: 1e-8, popSize: null } },
    { mode: 'opt-nelder-mead', inputs: { maxIters: '0', tolerance: '' }, expect: { method: 'nelder-mead', maxIters: 200, tolerance: null, popSize: null } },
    { mode: 'opt-de', inputs: { maxIters: '0', popSize: '0' }, expect: { method: 'de', maxIters: 100, tolerance: 1e-8, popSize: null } },
    { mode: 'opt-de', inputs: { maxIters: '7', popSize: '30' }, expect: { method: 'de', maxIters: 7, popSize: 30 } },
    { mode: 'opt-hybrid', inputs: { maxIters: '0' }, expect: { method: 'hybrid', maxIters: 100, popSize: null } },
  ];
  for (const c of cases) {
    const panel = await openPanel(ctx, c.mode);
    for (const [id, value] of Object.entries(c.inputs)) await panel.locator(`.opt-input[data-id="${id}"]`).fill(value);
    const [body] = await runAndWait(ctx, panel);
    for (const [key, value] of Object.entries(c.expect)) assert.deepEqual(body[key], value, `${c.mode} ${key}`);
    for (const key of ['mutationFactor', 'crossoverRate', 'seed', 'dampingInit']) assert.ok(!(key in body), `${c.mode} sends no ${key}`);
    assert.deepEqual(body.variables, [{ surface_idx: 1, param: 'radius', min: -600, max: -300 }]);
    assert.deepEqual(body.wavelengths, [486.1, 587.6, 656.3].map((w) => w / 1000));
    assert.equal(body.primaryWlIdx, 1);
    assert.equal(body.surfaces.length, 7);
    assert.deepEqual(body.operands, [{ kind: 'rms_spot', weight: 1 }]);
    await closePopups(page);
  }

  // The studio sends every key for every method; fields fall back to [0].
  await page.evaluate(() => { window.kestrum.systemState.fields = []; });
  const studio = await openPanel(ctx, 'opt-studio');
  for (const method of ['dls', 'de']) {
    await studio.locator('.os-method').selectOption(method);
    await studio.locator('.opt-input[data-id="maxIters"]').fill('0');
    const [body] = await runAndWait(ctx, studio);
    assert.equal(body.method, method);
    assert.equal(body.maxIters, 50);
    assert.deepEqual(body.fields, [0]);
    assert.deepEqual([body.popSize, body.seed], [null, null]);
    assert.deepEqual([body.mutationFactor, body.crossoverRate, body.dampingInit, body.tolerance], [0.8, 0.9, 1e-3, 1e-8]);
  }
  await studio.locator('.opt-input[data-id="seed"]').fill('42');
  await studio.locator('.opt-input[data-id="popSize"]').fill('12');
  const [seeded] = await runAndWait(ctx, studio);
  assert.deepEqual([seeded.seed, seeded.popSize], [42, 12]);
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

test('guards: no variables, and one run at a time', async () => {
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  const release = await cannedCommand(ctx, 'optimize', ZERO_ANSWER, { hold: true });
  await cannedValues(ctx);
  const dls = await openPanel(ctx, 'opt-dls');
  await dls.locator('.opt-run').click();
  assert.equal(await status(page), 'No variables — open Variables panel first');
  const studio = await openPanel(ctx, 'opt-studio');
  await studio.locator('.opt-run').click();
  assert.equal(await status(page), 'No variables enabled');
  assert.equal(bodies(ctx, 'optimize').length, 0);

  await setVariables(page, [[1, 'radVar', 5, 100]]);
  await dls.locator('.opt-run').click();
  await page.waitForFunction(() => window.kestrum._isOptimizing === true);
  assert.equal(await dls.locator('.opt-badge').isVisible(), true);
  assert.equal(await dls.locator('.opt-stop').isEnabled(), true);
  await studio.locator('.opt-run').click();
  assert.equal(await status(page), 'Optimization already running');
  release();
  await dls.locator('.opt-run:not([disabled])').waitFor();
  assert.equal(bodies(ctx, 'optimize').length, 1);
  assert.equal(await page.evaluate(() => window.kestrum._isOptimizing), false);
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

test('canned answers: merit chart, a failed run, a rejected request, All Fields', async () => {
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  let answer = { ...ZERO_ANSWER, success: true, iterations: 3, initial_merit: 3, final_merit: 1, merit_history: [3, 2, 1] };
  await cannedCommand(ctx, 'optimize', () => { if (typeof answer === 'string') throw answer; return answer; });
  await cannedValues(ctx);
  await setVariables(page, [[1, 'radVar', 5, 100]]);
  const panel = await openPanel(ctx, 'opt-dls');
  await runAndWait(ctx, panel);
  const chart = await panel.locator('.opt-chart').evaluate((box) => ({
    W: box.clientWidth, H: box.clientHeight,
    lines: [...box.querySelectorAll('polyline')].map((p) => p.getAttribute('points')),
    texts: [...box.querySelectorAll('text')].map((t) => t.textContent),
  }));
  const { W, H } = chart;
  const expected = [3, 2, 1].map((v, i) => `${(4 + (i / 2) * (W - 8)).toFixed(1)},${(14 + (1 - (v - 1) / 2) * (H - 18)).toFixed(1)}`).join(' ');
  assert.deepEqual(chart.lines, [expected]);
  assert.deepEqual(chart.texts.sort(), ['1.000', '3.000']);
  assert.deepEqual(await panel.locator('.opt-result-grid span').allTextContents(),
    ['Initial', '3.000', 'Final', '1.000', 'Improvement', '66.7%', 'Iterations', '3']);
  assert.equal(await panel.locator('.opt-iter').textContent(), 'Iteration 3 / 50');

  answer = ZERO_ANSWER;
  await runAndWait(ctx, panel);
  assert.equal(await panel.locator('.opt-iterations').textContent(), '0');
  const rowsBefore = await page.evaluate(() => JSON.stringify(window.kestrum.surfaceData));
  await panel.locator('.opt-accept').click();
  await idle(ctx);
  assert.equal(await page.evaluate(() => JSON.stringify(window.kestrum.surfaceData)), rowsBefore);

  answer = 'invalid arguments for optimize: boom';
  await runAndWait(ctx, panel);
  assert.equal(await status(page), 'Optimizer error: invalid arguments for optimize: boom');
  assert.equal(await panel.locator('.opt-result').isVisible(), false);

  const studio = await openPanel(ctx, 'opt-studio');
  for (const n of [4, 4]) {
    await studio.locator('.os-allfields').click();
    assert.equal(await page.evaluate(() => window.kestrum.optOperands.length), n);
  }
  assert.deepEqual(await page.evaluate(() => window.kestrum.optOperands.slice(1).map((o) => o.field_idx)), [0, 1, 2]);
  assert.deepEqual(ctx.errors.filter((e) => !e.includes('status of 400')), [], 'only the rejected request');
  await ctx.context.close();
});

// The page writes merits as the native side's messages do.
test('merit texts: four significant digits, exponent form below 1e-3', async () => {
  const ctx = await openApp(browser, server.url);
  const cases = [
    [0.6206, '0.6206'], [0.018567, '0.01857'], [0.0090123, '0.009012'], [0.001, '0.001000'],
    [0.00099996, '0.001000'], [0.00099994, '9.999e-4'], [6.2061e-5, '6.206e-5'], [1.5e-12, '1.500e-12'],
    [1, '1.000'], [9.9996, '10.00'], [12.3449, '12.34'], [999.96, '1000'], [12345.6, '12346'],
    [654321.4, '654321'], [999999.6, '1.000e6'], [1e20, '1.000e20'], [-0.0123456, '-0.01235'],
    [-2.5e-7, '-2.500e-7'], [0, '0'], [-0, '0'], [Infinity, '—'], [NaN, '—'], [null, '—'],
  ];
  const texts = await ctx.page.evaluate(async (values) => {
    const { meritText } = await import('./optim/common.js');
    return values.map((v) => meritText(v));
  }, cases.map(([v]) => v));
  assert.deepEqual(texts, cases.map(([, text]) => text));
  await ctx.context.close();
});
