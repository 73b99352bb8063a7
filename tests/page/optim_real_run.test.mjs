// Real optimisation runs from the page: a DLS run accepted and undone, a
// design in centimetres, and the ribbon's Stop ending a long run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser } from './harness.mjs';
import {
  openApp, openPanel, bodies, idle, S60, waitStatus, haveOptimizer, startServer, eventsConnected, setVariables,
  runAndWait,
} from './optim_helpers.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

// Runs the panel's optimiser and answers the command's answer once the panel has shown it.
async function runForAnswer(ctx, panel) {
  const response = ctx.page.waitForResponse((r) => r.url().endsWith('/api/invoke/optimize'));
  await panel.locator('.opt-run').click();
  const result = await (await response).json();
  await panel.locator('.opt-run:not([disabled])').waitFor();
  return result;
}

// The singlet with a 2 mm longer gap, its gap the one variable (40…80).
async function defocusedSinglet(ctx, scale = 1) {
  await ctx.page.evaluate((sc) => {
    const k = window.kestrum;
    k.surfaceData[2].thick = 59.9557003;
    if (sc !== 1) {
      k.systemState.units = 'cm';
      k.systemState.apertureValue /= sc;
      for (const r of k.surfaceData) for (const key of ['radius', 'thick', 'sd']) if (Number.isFinite(r[key])) r[key] /= sc;
    }
    k.surfaceData[2].thickVar = { enabled: true, min: 40 / sc, max: 80 / sc };
    k.pushHistory();
    k.refreshAll();
  }, scale);
  await idle(ctx);
}

test('a full DLS run on the defocused singlet, accepted and undone', async (t) => {
  if (!(await haveOptimizer(server.url))) { t.skip('the optimiser commands are not built'); return; }
  const ctx = await openApp(browser, server.url, { file: S60 });
  const { page } = ctx;
  await defocusedSinglet(ctx);
  const panel = await openPanel(ctx, 'opt-dls');
  await panel.locator('.opt-iter').evaluate((el) => {
    window.__iters = [];
    new MutationObserver(() => window.__iters.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  });
  await eventsConnected(ctx);
  // The start operand (RMS spot, power 2): the merit is the square of the spot radius.
  await runAndWait(ctx, panel);
  // The square of the independent RMS spot radius of the page's 127-ray
  // hexapolar spot, 2.556966e-2 mm (tests/unit/optim_reference.hpp).
  assert.equal(await panel.locator('.opt-initial').textContent(), '6.538e-4');
  const iters = await page.evaluate(() => window.__iters.map((s) => Number(/Iteration (\d+) \/ 50/.exec(s)?.[1])));
  assert.ok(iters.length >= 2 && iters.every((v, i) => i === 0 || v >= iters[i - 1]), String(iters));
  assert.equal(iters.at(-1), Number(await panel.locator('.opt-iterations').textContent()));
  const gap = () => page.evaluate(() => window.kestrum.surfaceData[2].thick);
  await panel.locator('.opt-reject').click();
  assert.equal(await gap(), 59.9557003);

  // The empty list: the default merit, the RMS radius of the spot.
  const merit = await openPanel(ctx, 'merit-function');
  await merit.locator('.mf-del').click();
  const result = await runForAnswer(ctx, panel);
  // The independent RMS radius at the start and at best focus: 2.556966e-2
  // and 6.955737e-5 mm; the run ends by its own test.
  assert.deepEqual(await panel.locator('.opt-result-grid span').allTextContents(),
    ['Initial', '0.02557', 'Final', '6.956e-5', 'Improvement', '99.7%', 'Iterations', String(result.iterations), 'Ended', 'converged']);
  assert.equal(result.message, 'DLS: 0.02557 → 6.956e-5 mm RMS');
  await panel.locator('.opt-accept').click();
  await waitStatus(page, 'Optimization accepted');
  // RMS best focus of the singlet's hexapolar spot (an independent trace puts it at 57.93961 mm).
  assert.ok(Math.abs((await gap()) - 57.93961) < 1e-4, String(await gap()));
  await waitStatus(page, 'Ready');
  await idle(ctx);
  await page.evaluate(() => window.kestrum.undo());
  await idle(ctx);
  assert.equal(await gap(), 59.9557003);
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

test('a design in centimetres: bounds sent in millimetres, the answer written back in centimetres', async (t) => {
  if (!(await haveOptimizer(server.url))) { t.skip('the optimiser commands are not built'); return; }
  const ctx = await openApp(browser, server.url, { file: S60 });
  const { page } = ctx;
  await defocusedSinglet(ctx, 10);
  await page.evaluate(() => { window.kestrum.optOperands = []; });
  const panel = await openPanel(ctx, 'opt-dls');
  await runAndWait(ctx, panel);
  const [body] = bodies(ctx, 'optimize');
  assert.deepEqual(body.variables, [{ surface_idx: 1, param: 'thickness', min: 40, max: 80 }]);
  assert.ok(Math.abs(body.surfaces[1].thick - 59.9557003) < 1e-9);
  await panel.locator('.opt-accept').click();
  await idle(ctx);
  const gap = await page.evaluate(() => window.kestrum.surfaceData[2].thick);
  assert.ok(Math.abs(gap - 5.793961) < 1e-5, String(gap));
  await ctx.context.close();
});

test('the ribbon Stop ends a long differential-evolution run', async (t) => {
  if (!(await haveOptimizer(server.url))) { t.skip('the optimiser commands are not built'); return; }
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  // Four radii and a large population: the run goes on until it is stopped.
  await setVariables(page, [[1, 'radVar', 10, 40], [2, 'radVar', -100, 400], [3, 'radVar', -40, -10], [4, 'radVar', 10, 40]]);
  const panel = await openPanel(ctx, 'opt-de');
  await panel.locator('.opt-input[data-id="maxIters"]').fill('100000');
  await panel.locator('.opt-input[data-id="popSize"]').fill('400');
  const response = page.waitForResponse((r) => r.url().endsWith('/api/invoke/optimize'));
  await eventsConnected(ctx);
  await panel.locator('.opt-run').click();
  await page.waitForFunction(() => /Iteration ([2-9]|\d\d+) \/ 100000/.test(document.querySelector('.opt-iter')?.textContent ?? ''));
  await page.click('.ribbon-tab[data-tab="optimization"]');
  await page.locator('#tab-optimization .ribbon-btn-lg, #tab-optimization .ribbon-btn-sm').filter({ hasText: /^\s*Stop\s*$/ }).first().click();
  await response;
  await panel.locator('.opt-run:not([disabled])').waitFor();
  assert.ok(bodies(ctx, 'stop_optimization').length >= 1);
  assert.equal(await panel.locator('.opt-stop').isDisabled(), true);
  assert.equal(await panel.locator('.opt-badge').isVisible(), false);
  assert.equal(await panel.locator('.opt-bar').evaluate((b) => b.style.width), '100%');
  assert.equal(await panel.locator('.opt-result').isVisible(), true);
  // A stopped run says so, with the best merit it reached and its count.
  const answer = await (await response).json();
  assert.equal(answer.stopped, true, JSON.stringify({ ...answer, surfaces: [] }));
  assert.match(await panel.locator('.opt-message').textContent(), /^DE stopped: /);
  assert.equal(await panel.locator('.opt-iter').textContent(), `Stopped at iteration ${answer.iterations} / 100000`);
  assert.equal(await panel.locator('.opt-iterations').textContent(), String(answer.iterations));
  assert.equal(await panel.locator('.opt-merit').textContent(), `Best merit: ${await panel.locator('.opt-final').textContent()}`);
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

// Everything the page reads off a run, as a list of the progress line's texts.
async function watchProgress(panel) {
  await panel.locator('.opt-iter').evaluate((el) => {
    window.__progress = [];
    new MutationObserver(() => window.__progress.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  });
  return () => panel.page().evaluate(() => window.__progress);
}

test('at 1280 × 720 the studio shows a merit below 1e-3 in exponent form, and its counts agree', async (t) => {
  if (!(await haveOptimizer(server.url))) { t.skip('the optimiser commands are not built'); return; }
  // On the command socket, as the page runs it: every progress event comes
  // before the answer on the one connection.
  const ctx = await openApp(browser, server.url, { file: S60, viewport: { width: 1280, height: 720 }, socket: true });
  const { page } = ctx;
  await defocusedSinglet(ctx);
  await page.evaluate(() => { window.kestrum.optOperands = []; });
  const studio = await openPanel(ctx, 'opt-studio');
  const progress = await watchProgress(studio);
  await studio.locator('.opt-run').click();
  await studio.locator('.opt-run:not([disabled])').waitFor();
  const run = ctx.invokes.filter((i) => i.name === 'optimize').at(-1);
  assert.ok(run?.id, 'the run went on the socket');
  const answerFrame = ctx.socketFrames.find((f) => f.startsWith(`${run.id} 200\n`));
  const result = JSON.parse(answerFrame.slice(answerFrame.indexOf('\n') + 1));
  // The independent RMS radius at the start and at best focus: 2.556966e-2 and 6.955737e-5 mm.
  assert.equal(await studio.locator('.opt-message').textContent(), 'DLS: 0.02557 → 6.956e-5 mm RMS');
  assert.equal(await studio.locator('.opt-final').textContent(), '6.956e-5');
  assert.equal(await studio.locator('.opt-merit').textContent(), 'Merit: 6.956e-5');
  // The chart runs from the start to the end of the run.
  assert.deepEqual((await studio.locator('.opt-chart text').allTextContents()).sort(), ['0.02557', '6.956e-5']);
  // One report per iteration run: the last progress count is the answer's,
  // and the last line says why the run ended.
  const counts = (await progress()).map((s) => Number(/^Iteration (\d+) \/ 50( — converged)?$/.exec(s)?.[1]));
  assert.ok(counts.length >= 2 && counts.every((v, i) => Number.isInteger(v) && (i === 0 || v >= counts[i - 1])), String(counts));
  assert.equal(await studio.locator('.opt-iterations').textContent(), String(result.iterations));
  assert.equal(counts.at(-1), result.iterations);
  // The last progress event, ahead of the answer on the socket, reported the last iteration.
  const events = ctx.socketFrames.filter((f) => f.startsWith(`${run.id} event opt-progress\n`))
    .map((f) => JSON.parse(f.slice(f.indexOf('\n') + 1)));
  assert.ok(ctx.socketFrames.indexOf(answerFrame) > ctx.socketFrames.findLastIndex((f) => f.startsWith(`${run.id} event `)));
  assert.equal(events.at(-1).iter + 1, result.iterations, JSON.stringify(events));
  // The whole studio within the window, for a look at what it shows.
  await studio.evaluate((el) => { el.style.top = '60px'; });
  await page.screenshot({ path: path.join(os.tmpdir(), 'kestrum-optim-readouts.png') });
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

test('the hybrid counts both halves on one line that names the half and never runs backwards', async (t) => {
  if (!(await haveOptimizer(server.url))) { t.skip('the optimiser commands are not built'); return; }
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  await setVariables(page, [[1, 'radVar', 10, 40], [3, 'radVar', -40, -10]]);
  const panel = await openPanel(ctx, 'opt-hybrid');
  await panel.locator('.opt-input[data-id="maxIters"]').fill('40');
  await panel.locator('.opt-input[data-id="popSize"]').fill('200');
  const progress = await watchProgress(panel);
  await page.evaluate(() => {
    window.__events = [];
    window.nativeBridge.listen('opt-progress', ({ payload }) => window.__events.push(payload));
  });
  await eventsConnected(ctx);
  const result = await runForAnswer(ctx, panel);
  // Every report: one count over both halves, against their joint limit.
  const events = await page.evaluate(() => window.__events);
  assert.deepEqual(events.map((e) => e.iter), events.map((_, i) => i));
  assert.ok(events.every((e) => e.limit === 40));
  const phases = events.map((e) => e.phase);
  const firstLocal = phases.indexOf('DLS');
  assert.ok(firstLocal > 0 && phases.every((p, i) => p === (i < firstLocal ? 'DE' : 'DLS')), String(phases));
  assert.equal(events.length, result.iterations);
  // What the line showed: the half by name, the count never running backwards.
  const shown = await progress();
  const lines = shown.slice(1, -1).map((s) => /^Iteration (\d+) \/ 40 — (DE|DLS)$/.exec(s));
  assert.ok(lines.length >= 2 && lines.every(Boolean), String(shown));
  const counts = lines.map((m) => Number(m[1]));
  assert.ok(counts.every((v, i) => i === 0 || v >= counts[i - 1]), String(counts));
  assert.match(shown.at(-1), new RegExp(`^Iteration ${result.iterations} / 40 — (converged|no further improvement|iteration limit reached)$`));
  assert.equal(await panel.locator('.opt-iterations').textContent(), String(result.iterations));
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});
