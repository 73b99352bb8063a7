// The optimisation panels' requests and looks: the field mode every
// optimisation and tolerancing request carries, the merit definition in the
// tooltips, and the studio's bounds and dark-themed controls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';
import {
  openApp, openPanel, bodies, idle, cannedCommand, cannedValues, startServer, runAndWait, closePopups, ZERO_ANSWER,
} from './optim_helpers.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

test('optimisation and tolerancing requests carry the design field mode', async () => {
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  await cannedValues(ctx);
  await cannedCommand(ctx, 'optimize', ZERO_ANSWER);
  await cannedCommand(ctx, 'run_sensitivity', { nominal_merit: 0.001, rows: [], rss_budget: 0, linear_budget: 0 });
  await cannedCommand(ctx, 'run_monte_carlo', () => { throw 'not run here'; });
  const NAMES = ['optimize', 'get_operand_values', 'run_sensitivity', 'run_monte_carlo'];
  const lastOf = (name) => bodies(ctx, name).at(-1);

  async function sendAll() {
    await page.evaluate(() => { window.kestrum.surfaceData[1].radVar = { enabled: true, min: 5, max: 500 }; });
    const merit = await openPanel(ctx, 'merit-function');
    await idle(ctx);
    const dls = await openPanel(ctx, 'opt-dls');
    await runAndWait(ctx, dls);
    const tol = await openPanel(ctx, 'tol-studio');
    await tol.locator('.tol-run-sens').click();
    await tol.locator('.tol-run-sens:not([disabled])').waitFor();
    await tol.locator('.tol-run-mc').click();
    await tol.locator('.tol-run-mc:not([disabled])').waitFor();
    await idle(ctx);
    await closePopups(page);
    return merit;
  }

  // Angles (the start-up design): the keys go out empty, as with the analyses.
  await sendAll();
  for (const name of NAMES) {
    const body = lastOf(name);
    assert.deepEqual([body.fieldType, body.objectDist, body.objectNa], [null, null, null], name);
  }

  // Object heights: the UV projection lens at 110.85884 mm with NA 0.133.
  await page.evaluate(() => { window.kestrum._markSaved(); return window.kestrum.loadPreset('uv-projection'); });
  await idle(ctx);
  await sendAll();
  for (const name of NAMES) {
    const body = lastOf(name);
    assert.deepEqual([body.fieldType, body.objectDist, body.objectNa], ['object_height', 110.85884, 0.133], name);
    assert.deepEqual(body.fields, [0, 32, 48], name);
  }
  assert.deepEqual(ctx.errors.filter((e) => !e.includes('status of 400')), []);
  await ctx.context.close();
});

test('the merit panels state what the default merit measures', async () => {
  const ctx = await openApp(browser, server.url);
  await cannedValues(ctx);
  const merit = await openPanel(ctx, 'merit-function');
  const studio = await openPanel(ctx, 'opt-studio');
  for (const tip of [
    await merit.locator('.mf-title').getAttribute('title'),
    await merit.locator('.mf-table tbody tr').first().getAttribute('title'),
    await studio.locator('.os-merit-title').getAttribute('title'),
  ]) {
    assert.match(tip, /^RMS Spot: the spot diagram's RMS radius, sqrt of the mean of dx² \+ dy² over the rays that reach the image, each from its field's centroid/);
    assert.match(tip, /reached the image in the starting design and is lost counts 5 mm;/);
  }
  await ctx.context.close();
});

test('the studio shows every bound whole and its controls in the dark theme', async () => {
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  await cannedValues(ctx);
  await page.evaluate(() => {
    const r = window.kestrum.surfaceData[1];
    r.radVar = { enabled: true, min: -2505.21718, max: 120.051234 };
    r.thickVar = { enabled: false, min: 0.000125, max: 50 };
  });
  const studio = await openPanel(ctx, 'opt-studio');
  const bounds = await studio.locator('.os-var-min, .os-var-max').evaluateAll((els) => els.map((e) => ({
    value: e.value, clipped: e.scrollWidth > e.clientWidth,
  })));
  assert.ok(bounds.some((b) => b.value === '-2505.21718'));
  assert.deepEqual(bounds.filter((b) => b.clipped), []);
  // A long bound typed in widens the inputs to show it whole.
  await studio.locator('.os-var-max[data-row="2"][data-key="radVar"]').fill('-87.15213456789');
  await studio.locator('.os-var-max[data-row="2"][data-key="radVar"]').press('Tab');
  const after = await studio.locator('.os-var-min, .os-var-max').evaluateAll((els) => els.filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.value));
  assert.deepEqual(after, []);

  // Inputs, lists and buttons take the page's input colour and light text.
  const colours = await studio.locator('.os-studio').locator('input[inputmode="decimal"], select, button').evaluateAll((els) => [...new Set(els.map((e) => {
    const cs = getComputedStyle(e);
    return `${cs.backgroundColor} ${cs.color}`;
  }))]);
  const inputBg = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--input').trim());
  assert.equal(inputBg.toLowerCase(), '#2d2d2d');
  for (const c of colours) assert.match(c, /^rgb\(45, 45, 45\) rgb\((224, 224, 224|96, 96, 96)\)$/, c);
  await ctx.context.close();
});
