// A real optimisation run from the page: a DLS run on the defocused singlet,
// accepted and undone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowserForFile } from './harness.mjs';
import {
  openApp, openPanel, idle, S60, waitStatus, haveOptimizer, startServer, eventsConnected, runAndWait, runForAnswer,
  defocusedSinglet,
} from './optim_helpers.mjs';

const file = serverAndBrowserForFile({ before, after }, startServer);

test('a full DLS run on the defocused singlet, accepted and undone', async (t) => {
  if (!(await haveOptimizer(file.server.url))) { t.skip('the optimiser commands are not built'); return; }
  const ctx = await openApp(file.browser, file.server.url, { file: S60 });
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
