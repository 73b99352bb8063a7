// Real optimisation runs from the page: a design in centimetres, and the
// ribbon's Stop ending a long run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowserForFile } from './harness.mjs';
import {
  openApp, openPanel, bodies, idle, S60, haveOptimizer, startServer, eventsConnected, setVariables, runAndWait,
  defocusedSinglet,
} from './optim_helpers.mjs';

const file = serverAndBrowserForFile({ before, after }, startServer);

test('a design in centimetres: bounds sent in millimetres, the answer written back in centimetres', async (t) => {
  if (!(await haveOptimizer(file.server.url))) { t.skip('the optimiser commands are not built'); return; }
  const ctx = await openApp(file.browser, file.server.url, { file: S60 });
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
  if (!(await haveOptimizer(file.server.url))) { t.skip('the optimiser commands are not built'); return; }
  const ctx = await openApp(file.browser, file.server.url);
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
