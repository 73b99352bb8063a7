// Accepting an optimisation result: a second look when the result crosses
// surfaces or loses rays that reached the image, Undo back to the design with
// its variable flags, and the run's own message beside the improvement.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';
import {
  openApp, openPanel, idle, cannedCommand, cannedValues, startServer, runAndWait, waitStatus, closePopups,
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
    { initial: 0.25, final: 0.25, message: 'DE: no improvement found', improvement: '0.0%', finalText: '0.2500' },
    { initial: 0.25, final: 0.2, message: 'DE: 0.2500 → 0.2000 merit', improvement: `${(((0.25 - 0.2) / 0.25) * 100).toFixed(1)}%`, finalText: '0.2000' },
    { initial: 0.25, final: 6.2061e-5, message: 'DE: 0.2500 → 6.206e-5 merit', improvement: `${(((0.25 - 6.2061e-5) / 0.25) * 100).toFixed(1)}%`, finalText: '6.206e-5' },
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
      assert.equal(await panel.locator('.opt-initial').textContent(), '0.2500');
      assert.equal(await panel.locator('.opt-final').textContent(), c.finalText);
    }
    await closePopups(page);
  }
  await ctx.context.close();
});
