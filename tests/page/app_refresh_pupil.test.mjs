// The pupil of an f/# or NA aperture comes from the design being refreshed,
// the Object Distance dialog edits the object row, and the table and status
// bar show what the refresh sent.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openApp, makeBackend, typePath, answerModal, settle, waitForInvokes, until,
} from './bridge_helpers.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const ANALYSES = ['trace_prescription', 'spot_diagram', 'ray_fan', 'wavefront_map', 'chromatic_aberration',
  'seidel_aberrations', 'distortion_curve', 'vignetting_map'];

// A stand-in engine whose focal length is twice the first radius and whose
// f-number follows from the stop it is sent, as a real paraxial trace's does.
function pupilBackend() {
  return makeBackend({
    answers: {
      paraxial_analysis: ({ surfaces }) => {
        const efl = 2 * surfaces[0].radius;
        const sd = surfaces.find((s) => s.isSto)?.sd ?? 1;
        return { efl, bfl: efl, fno: efl / (2 * sd), na: sd / efl, total_length: 10, entrance_pupil_diam: 2 * sd, unresolved_glasses: [] };
      },
    },
  });
}

const row = (radius, thick, glass, sd, flags = {}) => ({ type: 'Standard', radius, thick, glass, sd, detail: '', ...flags });
const fileAt = (apertureType, apertureValue) => JSON.stringify({
  version: '0.2.0',
  surfaces: [row('__INF__', '__INF__', '', 0, { isObj: true }), row(50, 5, 'N-BK7', 5, { isSto: true }),
    row(-50, 90, '', 5), row('__INF__', 0, '', 10, { isImg: true })],
  system: { apertureType, apertureValue, fields: [0, 5] },
});

// The stop semi-diameter of every analysis request since `from`, and the
// f-number the wavefront requests got (none: the engine takes the design's,
// which follows from the stop sent).
function sentSince(backend, from) {
  const sent = backend.invokes.slice(from).filter((i) => ANALYSES.includes(i.name));
  return {
    stops: [...new Set(sent.map((i) => i.args.surfaces.find((s) => s.isSto).sd.toFixed(6)))],
    fNumbers: [...new Set(sent.filter((i) => i.name === 'wavefront_map').map((i) => i.args.fNumber))],
    count: sent.length,
  };
}

async function refreshDone(page, backend, from) {
  await until(() => backend.invokes.slice(from).some((i) => i.name === 'vignetting_map'), 'the refresh');
  await settle(page);
}

const CASES = [
  // efl 100: f/3.5 -> EPD 28.571 mm; NA 0.2 -> EPD 2 · 100 · tan(asin 0.2).
  { type: 'f/#', value: 3.5, sd: 100 / 3.5 / 2, status: 'f/3.5' },
  { type: 'NA', value: 0.2, sd: 100 * Math.tan(Math.asin(0.2)), status: 'f/2.4' },
];

for (const c of CASES) {
  test(`opening a file at ${c.type} ${c.value}: the first refresh already runs at its pupil`, async () => {
    const backend = pupilBackend();
    backend.files.set('/tmp/p.kst', fileAt(c.type, c.value));
    const { page, context, errors } = await openApp(browser, server.url, { backend });
    await waitForInvokes(backend, 'vignetting_map', 1);
    await settle(page);
    const from = backend.invokes.length;
    const done = page.evaluate(() => window.kestrum.openProject());
    await typePath(page, '/tmp/p.kst');
    await done;
    await refreshDone(page, backend, from);
    const sent = sentSince(backend, from);
    assert.deepEqual(sent.stops, [c.sd.toFixed(6)]);
    assert.deepEqual(sent.fNumbers, [null]);
    assert.equal(sent.count, 8 + 1, 'one refresh: seven analyses and two wavefront maps');
    const paraxials = backend.invokes.slice(from).filter((i) => i.name === 'paraxial_analysis');
    assert.ok(paraxials.length <= 2, 'at most one extra paraxial request');
    assert.equal(paraxials.at(-1).args.surfaces.find((s) => s.isSto).sd.toFixed(6), c.sd.toFixed(6));
    assert.equal(await page.locator('#stat-fnum').textContent(), c.status);
    // The table shows the stop as it was sent.
    const cell = await page.locator('#surface-tbody tr[data-row-index="1"] td[data-field="sd"]').textContent();
    assert.equal(cell, c.sd.toFixed(4));
    assert.deepEqual(errors, []);
    await context.close();
  });
}

test('an edit that halves the focal length keeps the f-number in the next requests', async () => {
  const backend = pupilBackend();
  backend.files.set('/tmp/f5.kst', fileAt('f/#', 5));
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  const done = page.evaluate(() => window.kestrum.openProject());
  await typePath(page, '/tmp/f5.kst');
  await done;
  await settle(page);
  let from = backend.invokes.length;
  await page.evaluate(() => { const k = window.kestrum; k.surfaceData[1].radius = 25; k.pushHistory(); k.refreshAll(); });
  await refreshDone(page, backend, from);
  assert.deepEqual(sentSince(backend, from).stops, [(50 / 5 / 2).toFixed(6)]);
  assert.deepEqual(sentSince(backend, from).fNumbers, [null]);

  // A refresh that leaves the focal length alone asks the paraxial answer once.
  from = backend.invokes.length;
  await page.evaluate(() => window.kestrum.requestBackendTrace());
  await refreshDone(page, backend, from);
  assert.equal(backend.invokes.slice(from).filter((i) => i.name === 'paraxial_analysis').length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test('EPD and Float ask the paraxial answer once; the table shows the stop sent', async () => {
  const backend = pupilBackend();
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  await waitForInvokes(backend, 'vignetting_map', 1);
  await settle(page);
  for (const [type, value, sd] of [['EPD', 12, 6], ['Float', 3, 1.5]]) {
    const from = backend.invokes.length;
    await page.evaluate(([t, v]) => window.kestrum._aptSave(t, v), [type, value]);
    await refreshDone(page, backend, from);
    assert.equal(backend.invokes.slice(from).filter((i) => i.name === 'paraxial_analysis').length, 1, type);
    assert.deepEqual(sentSince(backend, from).stops, [sd.toFixed(6)], type);
    const cell = await page.locator('#surface-tbody tr[data-row-index="4"] td[data-field="sd"]').textContent();
    assert.equal(cell, sd.toFixed(4), type);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('Object Distance edits the object row: one undo step, sent as objectDist', async () => {
  const backend = pupilBackend();
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  await waitForInvokes(backend, 'vignetting_map', 1);
  await page.evaluate(() => { window.kestrum.systemState.fieldType = 'object_height'; });
  const depth = await page.evaluate(() => window.kestrum.historyStack.length);

  let dialog = page.evaluate(() => window.kestrum.showObjectDistanceDialog());
  await page.locator('#objdist-input').waitFor({ state: 'visible' });
  assert.equal(await page.inputValue('#objdist-input'), 'Infinity');
  await page.fill('#objdist-input', '200');
  const from = backend.invokes.length;
  await answerModal(page, 'ok');
  await dialog;
  await refreshDone(page, backend, from);
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData[0].thick), 200);
  assert.equal(await page.evaluate(() => window.kestrum.historyStack.length), depth + 1);
  for (const name of ['trace_prescription', 'spot_diagram', 'ray_fan']) {
    const a = backend.invokesOf(name).at(-1).args;
    assert.deepEqual([a.fieldType, a.objectDist], ['object_height', 200], name);
  }

  dialog = page.evaluate(() => window.kestrum.showObjectDistanceDialog());
  await page.locator('#objdist-input').waitFor({ state: 'visible' });
  assert.equal(await page.inputValue('#objdist-input'), '200');
  await answerModal(page, 'cancel');
  await dialog;
  await page.evaluate(() => window.kestrum.undo());
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData[0].thick), Infinity);
  await settle(page);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the status bar counts one wavelength in the singular', async () => {
  const backend = pupilBackend();
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  for (const [list, text] of [[[550], '1 wavelength'], [[486.1, 587.6], '2 wavelengths']]) {
    await page.evaluate((wl) => { const k = window.kestrum; k.systemState.wavelengths = wl; k.systemState.primaryWavelength = 0; k.updateStatusBar(); }, list);
    assert.equal(await page.locator('#stat-waves').textContent(), text);
  }
  await settle(page);
  assert.deepEqual(errors, []);
  await context.close();
});
