// Accepting an optimisation result: a second look when the result crosses
// surfaces or loses rays that reached the image, Undo back to the design with
// its variable flags, the run's own message, and the field mode every
// optimisation and tolerancing request carries.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';
import {
  openApp, openPanel, bodies, idle, cannedCommand, cannedValues, startServer, runAndWait, waitStatus, closePopups,
  ZERO_ANSWER,
} from './optim_helpers.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const sag = (h, R) => (Number.isFinite(R) && R !== 0 ? R - Math.sign(R) * Math.sqrt(R * R - h * h) : 0);

// An answer that is the sent design with some surfaces changed.
const answerWith = (change, extra = {}) => (body) => {
  const surfaces = body.surfaces.map((s) => ({ ...s }));
  change(surfaces);
  return { ...ZERO_ANSWER, success: true, message: 'DLS: done', iterations: 4, initial_merit: 2, final_merit: 1.5, surfaces, merit_history: [2, 1.5], ...extra };
};

const modalShown = (page) => page.locator('#modal-backdrop').isVisible();

// Rays reaching the image over all fields and wavelengths, summed here from
// the spot diagram's answer for the given surfaces.
async function raysAtImage(page, surfaces) {
  return page.evaluate(async (list) => {
    const st = window.kestrum.systemState;
    const answer = await window.nativeBridge.invoke('spot_diagram', {
      surfaces: list, fields: st.fields, wavelengths: st.wavelengths.map((w) => w / 1000), nRays: 6, sampling: 'hexapolar',
    });
    return answer.fields.reduce((a, f) => a + f.per_wavelength.reduce((b, w) => b + w.n_valid, 0), 0);
  }, surfaces);
}

test('Accept asks first when the result crosses surfaces or loses rays', async () => {
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  await cannedValues(ctx);
  let answer = answerWith((s) => { s[0].thick = 0.2; });
  await cannedCommand(ctx, 'optimize', (b) => answer(b));
  await page.evaluate(() => { window.kestrum.surfaceData[1].radVar = { enabled: true, min: 5, max: 100 }; });
  const panel = await openPanel(ctx, 'opt-dls');

  // The first element thinned to 0.2 mm: its faces meet inside its height.
  const [r1, r2] = await page.evaluate(() => [1, 2].map((i) => window.kestrum.surfaceData[i]));
  const h = Math.max(r1.sd, r2.sd);
  assert.ok(0.2 + sag(h, r2.radius) - sag(h, r1.radius) < 0, 'the thinned element crosses at its rim');
  assert.ok(r1.thick + sag(h, r2.radius) - sag(h, r1.radius) > 0, 'the design itself does not');
  const [sent] = await runAndWait(ctx, panel);
  const before = await page.evaluate(() => JSON.stringify(window.kestrum.surfaceData));
  await panel.locator('.opt-accept').click();
  await page.locator('#modal-backdrop').waitFor({ state: 'visible' });
  assert.match(await page.locator('#modal-body').textContent(), /Surfaces cross in L1\./);
  await page.locator('#modal-cancel').click();
  await idle(ctx);
  assert.equal(await page.evaluate(() => JSON.stringify(window.kestrum.surfaceData)), before, 'Cancel keeps the design');
  assert.equal(await panel.locator('.opt-result').isVisible(), true, 'the result stays to be accepted or rejected');

  // The gap after the first element lengthened: the field beams walk off the
  // later apertures, and no element crosses.
  answer = answerWith((s) => { s[1].thick += 30; });
  await runAndWait(ctx, panel);
  const longer = sent.surfaces.map((s, i) => (i === 1 ? { ...s, thick: s.thick + 30 } : s));
  const lost = (await raysAtImage(page, sent.surfaces)) - (await raysAtImage(page, longer));
  assert.ok(lost > 0, `${lost} rays lost`);
  await panel.locator('.opt-accept').click();
  await page.locator('#modal-backdrop').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#modal-body .opt-accept-warning div').first().textContent(),
    `${lost} rays that reached the image no longer do.`);
  await page.locator('#modal-ok').click();
  await waitStatus(page, 'Optimization accepted');
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData[2].thick), r2.thick + 30);

  // A result that neither crosses nor loses a ray is taken at once.
  answer = answerWith(() => {});
  await runAndWait(ctx, panel);
  await panel.locator('.opt-accept').click();
  await waitStatus(page, 'Optimization accepted');
  assert.equal(await modalShown(page), false);
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

test('Undo after Accept brings back the design with its variable flags', async () => {
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  await cannedValues(ctx);
  await cannedCommand(ctx, 'optimize', answerWith((s) => { s[0].radius *= 1.001; }));
  const studio = await openPanel(ctx, 'opt-studio');
  // Flags set in the studio make no undo entry of their own.
  const entries = await page.evaluate(() => window.kestrum.historyStack.length);
  await studio.locator('.os-var-on[data-row="1"][data-key="radVar"]').check();
  assert.equal(await page.evaluate(() => window.kestrum.historyStack.length), entries);
  const r0 = await page.evaluate(() => window.kestrum.surfaceData[1].radius);
  await runAndWait(ctx, studio);
  await studio.locator('.opt-accept').click();
  await waitStatus(page, 'Optimization accepted');
  const row = () => page.evaluate(() => { const r = window.kestrum.surfaceData[1]; return { radius: r.radius, on: r.radVar.enabled }; });
  assert.deepEqual(await row(), { radius: r0 * 1.001, on: true });
  await page.evaluate(() => window.kestrum.undo());
  await idle(ctx);
  assert.deepEqual(await row(), { radius: r0, on: true });
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

test('the result shows the run message and the improvement over the start', async () => {
  const ctx = await openApp(browser, server.url);
  const { page } = ctx;
  await cannedValues(ctx);
  const cases = [
    { initial: 0.25, final: 0.25, message: 'DE: no improvement found', improvement: '0.0%' },
    { initial: 0.25, final: 0.2, message: 'DE: 0.2500 → 0.2000 merit', improvement: `${(((0.25 - 0.2) / 0.25) * 100).toFixed(1)}%` },
  ];
  let current = cases[0];
  await cannedCommand(ctx, 'optimize', (b) => answerWith(() => {}, {
    message: current.message, initial_merit: current.initial, final_merit: current.final,
  })(b));
  await page.evaluate(() => { window.kestrum.surfaceData[1].radVar = { enabled: true, min: 5, max: 100 }; });
  for (const mode of ['opt-de', 'opt-studio']) {
    const panel = await openPanel(ctx, mode);
    for (const c of cases) {
      current = c;
      await runAndWait(ctx, panel);
      assert.equal(await panel.locator('.opt-message').textContent(), c.message);
      assert.equal(await panel.locator('.opt-improvement').textContent(), c.improvement);
      assert.equal(await panel.locator('.opt-initial').textContent(), c.initial.toFixed(5));
    }
    await closePopups(page);
  }
  await ctx.context.close();
});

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
    await merit.locator('.mf-table tbody td').first().getAttribute('title'),
    await studio.locator('.os-merit-title').getAttribute('title'),
  ]) {
    assert.match(tip, /^RMS Spot: RMS over the image coordinates of the rays that reach the image in the starting design/);
    assert.match(tip, /lost during a run counts 5 mm per coordinate/);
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
  const colours = await studio.locator('.os-studio').locator('input[type="number"], select, button').evaluateAll((els) => [...new Set(els.map((e) => {
    const cs = getComputedStyle(e);
    return `${cs.backgroundColor} ${cs.color}`;
  }))]);
  const inputBg = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--input').trim());
  assert.equal(inputBg.toLowerCase(), '#2d2d2d');
  for (const c of colours) assert.match(c, /^rgb\(45, 45, 45\) rgb\((224, 224, 224|96, 96, 96)\)$/, c);
  await ctx.context.close();
});
