// Analysis refresh: command order and arguments, aperture, generations,
// status bar and the stored answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openApp, makeBackend, settle, waitForInvokes, until, PARAXIAL,
} from './bridge_helpers.mjs';

let server;
let staticServer;
let browser;
before(async () => {
  server = await startPageServer();
  staticServer = await startPageServer({ root: true });
  browser = await launchBrowser();
});
after(async () => { await browser?.close(); await server?.close(); await staticServer?.close(); });

const WLS = [486.1, 587.6, 656.3].map((w) => w / 1000);
const ANALYSES = ['trace_prescription', 'spot_diagram', 'ray_fan', 'wavefront_map', 'chromatic_aberration',
  'seidel_aberrations', 'distortion_curve', 'vignetting_map'];

async function refreshNow(page) {
  await page.evaluate(() => window.kestrum.requestBackendTrace());
}

test('every analysis goes out with paraxial_analysis; the wavefront maps leave the f-number to the engine', async () => {
  let release;
  const paraxialHeld = new Promise((r) => { release = r; });
  const backend = makeBackend({
    answers: { paraxial_analysis: async () => { await paraxialHeld; return { ...PARAXIAL, fno: 4.2 }; } },
  });
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  // Nothing waits for the paraxial answer: every analysis goes out while it
  // is held back (the engine takes the wavefront maps' f-number from the
  // design itself).
  await until(() => ANALYSES.every((name) => backend.invokesOf(name).length > 0), 'every analysis before the paraxial answer');
  release();
  await settle(page);
  const names = backend.invokes.map((i) => i.name).filter((n) => n !== 'register_custom_glass' && !n.startsWith('update_'));
  assert.equal(names[0], 'paraxial_analysis');
  const paraxial = backend.invokes.find((i) => i.name === 'paraxial_analysis');
  assert.deepEqual([...new Set(names.slice(1))].sort(), [...ANALYSES].sort());
  const arg = (name) => backend.invokesOf(name)[0].args;
  const surfaces = paraxial.args.surfaces;
  assert.equal(surfaces.length, 7, 'object row left out');
  assert.deepEqual(surfaces[0], { type: 'Standard', radius: 22.0136, thick: 3.259, glass: 'N-SK16', sd: 7.5, isImg: false, isSto: false });
  assert.equal(surfaces[6].radius, null);
  const finite = { fieldType: null, objectDist: null, objectNa: null };
  assert.deepEqual(paraxial.args, { surfaces, wavelength: 0.5876, ...finite });
  assert.deepEqual(arg('trace_prescription'), { surfaces, fields: [0, 14, 20], wavelength: 0.5876, nRays: 9, ...finite });
  assert.deepEqual(arg('spot_diagram'), { surfaces, fields: [0, 14, 20], wavelengths: WLS, nRays: 6, sampling: 'hexapolar', ...finite });
  assert.deepEqual(arg('ray_fan'), { surfaces, fields: [0, 14, 20], wavelengths: WLS, nRays: 41, ...finite });
  assert.deepEqual(backend.invokesOf('wavefront_map').map((i) => i.args),
    [0, 14, 20].map((f) => ({ surfaces, fieldAngle: f, wavelength: 0.5876, gridSize: 64, fNumber: null, ...finite })));
  assert.deepEqual(arg('chromatic_aberration'), { surfaces, fields: [0, 14, 20], nRays: 60, ...finite });
  assert.deepEqual(arg('seidel_aberrations'), { surfaces, fieldAngle: 20, wavelength: 0.5876, ...finite });
  assert.deepEqual(arg('distortion_curve'), { surfaces, maxField: 20, wavelength: 0.5876, nPoints: 21, ...finite });
  assert.deepEqual(arg('vignetting_map'), { surfaces, maxField: 20, wavelength: 0.5876, nRays: 200, nFieldSamples: 21, ...finite });

  // The field plots and the Seidel chief ray reach the design's largest
  // field, in either field mode; 1.0 only when every field is on the axis.
  for (const [fields, fieldType, reach] of [[[0], 'angle', 1.0], [[0, 0.15], 'angle', 0.15], [[0, -3, 2], 'angle', 3],
    [[0, 0.5], 'object_height', 0.5], [[0], 'object_height', 1.0]]) {
    backend.invokes.length = 0;
    await page.evaluate(([f, t]) => { window.kestrum.systemState.fields = f; window.kestrum.systemState.fieldType = t; }, [fields, fieldType]);
    await refreshNow(page);
    assert.equal(backend.invokesOf('seidel_aberrations')[0].args.fieldAngle, reach, `${fields} ${fieldType}`);
    assert.equal(backend.invokesOf('distortion_curve')[0].args.maxField, reach, `${fields} ${fieldType}`);
    assert.equal(backend.invokesOf('vignetting_map')[0].args.maxField, reach, `${fields} ${fieldType}`);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

// Each case: settings to apply, the efl of this refresh's paraxial answer,
// expected stop sd in the design and in the commands (null: untouched).
const tan = (na) => Math.tan(Math.asin(Math.min(na, 0.9999999)));
const APERTURE_CASES = [
  { name: 'f/# 4, efl 100', state: { apertureType: 'f/#', apertureValue: 4 }, efl: 100, design: 12.5, sent: 12.5, epd: 25 },
  { name: 'EPD 1 in', state: { apertureType: 'EPD', apertureValue: 1, units: 'in' }, efl: 100, design: 0.5, sent: 12.7, epd: 25.4 },
  { name: 'NA 0.25, efl 50', state: { apertureType: 'NA', apertureValue: 0.25 }, efl: 50, design: 50 * tan(0.25), sent: 12.909944, epd: 100 * tan(0.25) },
  { name: 'NA 1.2 capped', state: { apertureType: 'NA', apertureValue: 1.2 }, efl: 50, design: 50 * 0.9999999 / Math.sqrt(1 - 0.9999999 ** 2), sent: null, epd: null },
  { name: 'Float', state: { apertureType: 'Float', apertureValue: 3 }, efl: 100, design: 5.0, sent: 5.0, epd: null, untouched: true },
  { name: 'f/# without efl', state: { apertureType: 'f/#', apertureValue: 4 }, efl: null, design: 5.0, sent: 5.0, epd: null, untouched: true },
];

test('aperture setting becomes the stop semi-diameter', async () => {
  const backend = makeBackend();
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  await waitForInvokes(backend, 'vignetting_map', 1);
  for (const c of APERTURE_CASES) {
    backend.invokes.length = 0;
    backend.answers.paraxial_analysis = () => ({ ...PARAXIAL, efl: c.efl });
    await page.evaluate(({ state }) => {
      const k = window.kestrum;
      Object.assign(k.systemState, { units: 'mm' }, state);
      k.surfaceData.find((r) => r.isSto).sd = 5.0;
      k._cachedParaxial = null;
    }, c);
    await refreshNow(page);
    const got = await page.evaluate(() => ({ sd: window.kestrum.surfaceData.find((r) => r.isSto).sd, epd: window.kestrum._cachedAptEPD }));
    assert.ok(Math.abs(got.sd - c.design) < 1e-6 * Math.max(1, c.design), `${c.name}: design sd ${got.sd}`);
    const expectedSent = c.sent ?? c.design;
    // The first paraxial request of an f/# or NA refresh goes at the stop as
    // it stood; it answers the focal length the pupil comes from.
    const probe = ['f/#', 'NA'].includes(c.state.apertureType) ? backend.invokesOf('paraxial_analysis')[0] : null;
    for (const i of backend.invokes.filter((x) => x.args.surfaces && x !== probe)) {
      const stop = i.args.surfaces.find((s) => s.isSto);
      assert.ok(Math.abs(stop.sd - expectedSent) < 1e-5 * Math.max(1, expectedSent), `${c.name}: ${i.name} sent ${stop.sd}`);
    }
    if (c.epd === null && c.untouched) assert.equal(got.epd, null, `${c.name}: _cachedAptEPD`);
    else if (c.epd !== null) assert.ok(Math.abs(got.epd - c.epd) < 1e-6 * c.epd, `${c.name}: epd ${got.epd}`);
  }

  // f/# right after a sample design: its own focal length sets the pupil of
  // the first refresh already.
  backend.answers.paraxial_analysis = () => ({ ...PARAXIAL, efl: 50 });
  backend.invokes.length = 0;
  await page.evaluate(() => {
    const k = window.kestrum;
    k.systemState.units = 'mm';
    k.PRESETS['test-fno'] = () => {
      const d = k.PRESETS['cooke-triplet']();
      return { surfaces: d.surfaces, state: { ...d.state, apertureType: 'f/#', apertureValue: 2 } };
    };
    return k.loadPreset('test-fno');
  });
  await waitForInvokes(backend, 'vignetting_map', 1);
  assert.equal(backend.invokesOf('paraxial_analysis')[0].args.surfaces.find((s) => s.isSto).sd, 5.0);
  assert.equal(backend.invokesOf('vignetting_map')[0].args.surfaces.find((s) => s.isSto).sd, 12.5);
  backend.answers.paraxial_analysis = undefined;
  delete backend.answers.paraxial_analysis;

  // Object heights with an object row at infinity.
  backend.invokes.length = 0;
  await page.evaluate(() => Object.assign(window.kestrum.systemState, { fieldType: 'object_height', objectNA: null, apertureType: 'Float' }));
  await refreshNow(page);
  for (const name of ['trace_prescription', 'spot_diagram', 'ray_fan']) {
    const a = backend.invokesOf(name).at(-1).args;
    assert.deepEqual([a.fieldType, a.objectDist, a.objectNa], ['object_height', 100.0, 0.1], name);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('only the newest refresh reaches the caches; a failed wavefront keeps the rest', async () => {
  // The trace answer for a first radius of 30 is held until the test lets it go.
  let release;
  const held = new Promise((r) => { release = r; });
  const backend = makeBackend({
    answers: {
      trace_prescription: async (args) => {
        if (args.surfaces[0].radius === 30) await held;
        return { radius: args.surfaces[0].radius };
      },
    },
  });
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  await waitForInvokes(backend, 'vignetting_map', 1);
  await page.evaluate(() => window.kestrum.requestBackendTrace()); // initial one done
  // The older refresh's answer comes after the newer refresh has finished.
  await page.evaluate(() => {
    const k = window.kestrum;
    k.surfaceData[1].radius = 30; k.pushHistory();
    window.__older = k.requestBackendTrace();
    k.surfaceData[1].radius = 40; k.pushHistory();
    return k.requestBackendTrace();
  });
  assert.deepEqual(await page.evaluate(() => window.kestrum._cachedTraceResult), { radius: 40 });
  release();
  await page.evaluate(() => window.__older);
  assert.deepEqual(await page.evaluate(() => window.kestrum._cachedTraceResult), { radius: 40 });

  backend.answers.wavefront_map = (args) => { if (args.fieldAngle === 14) throw 'pupil missed'; return { field: args.fieldAngle }; };
  await refreshNow(page);
  const cached = await page.evaluate(() => ({ wf: window.kestrum._cachedWavefront, spot: window.kestrum._cachedSpot }));
  assert.deepEqual(cached.wf, [{ field: 0 }, null, { field: 20 }]);
  assert.deepEqual(cached.spot, { command: 'spot_diagram' });

  // A failed newest refresh clears the caches and names the analysis that
  // failed (what the panels show: app_refresh_failures).
  backend.answers.ray_fan = () => { throw 'no rays reached the image'; };
  await refreshNow(page);
  assert.equal(await page.locator('#status-ready-text').textContent(), 'Ray fan failed: no rays reached the image');
  assert.deepEqual(await page.evaluate(() => [window.kestrum._cachedParaxial, window.kestrum._cachedSpot, window.kestrum._cachedWavefront]), [null, null, null]);
  assert.deepEqual(errors.filter((e) => !e.includes('[requestBackendTrace] error:') && !e.includes('status of 400')), []);
  await context.close();
});

test('status bar figures and colours', async () => {
  const backend = makeBackend({ answers: { paraxial_analysis: () => ({ ...PARAXIAL, efl: null, fno: null }) } });
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  await page.evaluate(() => window.kestrum.newSystem());
  await waitForInvokes(backend, 'vignetting_map', 2);
  await settle(page);
  assert.equal(await page.locator('#stat-efl').textContent(), 'EFL: ∞ mm');
  assert.equal(await page.locator('#stat-fnum').textContent(), 'f/∞');
  assert.equal(await page.locator('#stat-waves').textContent(), '3 wavelengths');
  // Another unit: EFL in the design's unit, headers follow, telecentric mark.
  const bar = await page.evaluate(() => {
    const k = window.kestrum;
    k._cachedParaxial = { efl: 254, fno: 2 };
    Object.assign(k.systemState, { units: 'in', telecentric: true });
    k.updateStatusBar();
    const text = (id) => document.getElementById(id).textContent;
    return [text('stat-efl'), text('stat-fnum'), document.querySelector('#surface-table th.col-radius')?.textContent,
      document.getElementById('stat-telecentric').style.display];
  });
  assert.deepEqual(bar, ['EFL: 10.00 in', 'f/2.0', 'Radius (in)', '']);
  await page.evaluate(() => window.kestrum.setStatus('Ready'));
  assert.equal(await page.locator('#status-ready-text').evaluate((e) => e.style.color), 'rgb(102, 187, 106)');
  await page.evaluate(() => window.kestrum.setStatus('Refreshed'));
  assert.equal(await page.locator('#status-ready-text').evaluate((e) => e.style.color), 'rgb(255, 167, 38)');
  assert.deepEqual(errors, []);
  await context.close();

  // Without a native side the thin-lens estimate stands in.
  const offline = await openApp(browser, staticServer.url, { backend: null });
  await offline.page.evaluate(() => window.kestrum.newSystem());
  assert.equal(await offline.page.locator('#stat-efl').textContent(), 'EFL: 100.00 mm');
  assert.equal(await offline.page.locator('#stat-fnum').textContent(), 'f/10.0');
  assert.equal(await offline.page.evaluate(() => window.kestrum.computeEFL()), 100.0);
  assert.deepEqual(offline.errors, []);
  await offline.context.close();
});
