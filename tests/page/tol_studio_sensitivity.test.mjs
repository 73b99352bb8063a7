// The Tolerance Studio's sensitivity run on the singlet: its request, table
// and bar colours.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowserForFile } from './harness.mjs';
import { openApp, openPanel, bodies, S60, haveTolerancing, startServer, specRows } from './optim_helpers.mjs';

const file = serverAndBrowserForFile({ before, after }, startServer);

test('sensitivity on the singlet: request, table and bar colours', async (t) => {
  const ctx = await openApp(file.browser, file.server.url, { file: S60 });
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

  if (!(await haveTolerancing(file.server.url))) { t.skip('the tolerancing commands are not built'); await ctx.context.close(); return; }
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
