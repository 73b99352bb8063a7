// What the page reads off real optimisation runs: the studio's merit and
// counts, and the hybrid's progress line through both halves.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import os from 'node:os';
import path from 'node:path';
import { serverAndBrowserForFile } from './harness.mjs';
import {
  openApp, openPanel, S60, haveOptimizer, startServer, eventsConnected, setVariables, runForAnswer, defocusedSinglet,
  watchProgress,
} from './optim_helpers.mjs';

const file = serverAndBrowserForFile({ before, after }, startServer);

test('at 1280 × 720 the studio shows a merit below 1e-3 in exponent form, and its counts agree', async (t) => {
  if (!(await haveOptimizer(file.server.url))) { t.skip('the optimiser commands are not built'); return; }
  // On the command socket, as the page runs it: every progress event comes
  // before the answer on the one connection.
  const ctx = await openApp(file.browser, file.server.url, { file: S60, viewport: { width: 1280, height: 720 }, socket: true });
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
  if (!(await haveOptimizer(file.server.url))) { t.skip('the optimiser commands are not built'); return; }
  const ctx = await openApp(file.browser, file.server.url);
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
