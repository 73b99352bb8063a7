// The Tolerance Studio's Stop ends a real Monte Carlo run, which answers
// the samples finished.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowserForFile } from './harness.mjs';
import { openApp, openPanel, bodies, S60, haveTolerancing, startServer, eventsConnected } from './optim_helpers.mjs';

const file = serverAndBrowserForFile({ before, after }, startServer);

test('the studio\'s Stop ends a real Monte Carlo run, which answers the samples finished', async (t) => {
  if (!(await haveTolerancing(file.server.url))) { t.skip('the tolerancing commands are not built'); return; }
  const ctx = await openApp(file.browser, file.server.url, { file: S60 });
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
