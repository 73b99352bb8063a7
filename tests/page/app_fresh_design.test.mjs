// New, Open and the sample designs each start a design of their own: a
// sample or New is untitled (Save asks for a path), and each starts a fresh
// undo history.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openApp, makeBackend, typePath, answerModal, settle,
} from './bridge_helpers.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const row = (radius, thick, glass, sd, flags = {}) => ({ type: 'Standard', radius, thick, glass, sd, detail: '', ...flags });
const FILE_DESIGN = {
  version: '0.2.0',
  surfaces: [
    row('__INF__', '__INF__', '', 0, { isObj: true }),
    row(60, 6, 'N-BK7', 12, { isSto: true }),
    row(-60, 55, '', 12),
    row('__INF__', 0, '', 10, { isImg: true }),
  ],
  system: { wavelengths: [550], primaryWavelength: 0, fields: [0, 2], apertureType: 'EPD', apertureValue: 20, pickups: [] },
};
const FILE_TEXT = JSON.stringify(FILE_DESIGN, null, 2);

async function openFile(page, path) {
  const done = page.evaluate(() => window.kestrum.openProject());
  if (await page.evaluate(() => window.kestrum._isDirty)) await answerModal(page, 'Discard');
  await typePath(page, path);
  await done;
}

async function editRadiusCell(page, rowIndex, text) {
  await page.dblclick(`#surface-tbody tr[data-row-index="${rowIndex}"]:not([data-sub]) td[data-field="radius"]`);
  await page.fill('.cell-edit-input', text);
  await page.press('.cell-edit-input', 'Enter');
}

for (const start of ['a sample', 'New']) {
  test(`Save after ${start} asks for a path and leaves the opened file as it was`, async () => {
    const backend = makeBackend();
    backend.files.set('/tmp/a.kst', FILE_TEXT);
    const { page, context, errors } = await openApp(browser, server.url, { backend });
    await openFile(page, '/tmp/a.kst');
    assert.equal(await page.evaluate(() => document.title), 'Kestrum — a.kst');

    if (start === 'New') await page.evaluate(() => window.kestrum.newSystem());
    else await page.evaluate(() => window.kestrum.loadPreset('double-gauss'));
    assert.deepEqual(await page.evaluate(() => [window.kestrum.currentFilePath, document.title]), [null, 'Kestrum']);

    await editRadiusCell(page, 1, '33');
    await page.keyboard.press('Control+s');
    await page.locator('#bridge-path-input').waitFor({ state: 'visible' });
    await page.click('#modal-cancel');
    await settle(page);
    assert.equal(backend.files.get('/tmp/a.kst'), FILE_TEXT, 'a.kst byte for byte');
    assert.equal(backend.invokesOf('write_file').length, 0);
    assert.equal(await page.evaluate(() => window.kestrum._isDirty), true);

    // Save As names the design; from then on Save writes there.
    const saved = page.evaluate(() => window.kestrum.saveProject());
    await typePath(page, '/tmp/b.kst');
    assert.equal(await saved, true);
    assert.equal(await page.evaluate(() => document.title), 'Kestrum — b.kst');
    assert.equal(backend.files.get('/tmp/a.kst'), FILE_TEXT);
    assert.equal(JSON.parse(backend.files.get('/tmp/b.kst')).surfaces[1].radius, 33);
    assert.deepEqual(errors, []);
    await context.close();
  });
}

// The design as the undo history restores it, without the stop's size (the
// refresh writes it back from the aperture setting).
const designOf = (page) => page.evaluate(() => {
  const k = window.kestrum;
  const s = k.systemState;
  return {
    rows: k.surfaceData.map((r) => [r.radius, r.thick, r.glass, r.isSto ? 'stop' : r.sd]),
    state: [s.wavelengths, s.primaryWavelength, s.fields, s.apertureType, s.apertureValue, s.pickups, s.solves],
  };
});

async function expectFreshHistory(page, loaded, label) {
  assert.deepEqual(await page.evaluate(() => [window.kestrum.historyStack.length, window.kestrum.historyIndex]), [1, 0], label);
  await editRadiusCell(page, 1, '77');
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData[1].radius), 77, label);
  await page.evaluate(() => window.kestrum.undo());
  assert.deepEqual(await designOf(page), loaded, `${label}: the first undo returns the loaded design`);
  await page.evaluate(() => window.kestrum.undo());
  assert.deepEqual(await designOf(page), loaded, `${label}: nothing before it`);
  await page.evaluate(() => window.kestrum.redo());
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData[1].radius), 77, `${label}: redo`);
}

test('New, Open and each sample start a fresh history', async () => {
  const backend = makeBackend();
  backend.files.set('/tmp/h.kst', FILE_TEXT);
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  await page.evaluate(() => {
    const k = window.kestrum;
    k.surfaceData[1].radius = 30;
    k.systemState.pickups = [{ sourceSurf: 1, sourceParam: 'radius', targetSurf: 5, targetParam: 'radius', scale: -1, offset: 0 }];
    k.pushHistory();
    k.refreshAll();
  });

  for (const key of ['tessar', 'double-gauss']) {
    const expected = await page.evaluate((name) => {
      const d = window.kestrum.PRESETS[name]();
      const st = d.state;
      return {
        rows: d.surfaces.map((r) => [r.radius, r.thick, r.glass, r.isSto ? 'stop' : r.sd]),
        state: [st.wavelengths, st.primaryWavelength, st.fields, st.apertureType, st.apertureValue, [], []],
      };
    }, key);
    const loading = page.evaluate((name) => window.kestrum.loadPreset(name), key);
    await answerModal(page, 'Discard');
    await loading;
    assert.deepEqual(await designOf(page), expected, key);
    await expectFreshHistory(page, expected, key);
  }

  await openFile(page, '/tmp/h.kst');
  const fromFile = {
    rows: [[Infinity, Infinity, '', 0], [60, 6, 'N-BK7', 'stop'], [-60, 55, '', 12], [Infinity, 0, '', 10]],
    state: [[550], 0, [0, 2], 'EPD', 20, [], undefined],
  };
  const got = await designOf(page);
  fromFile.state[6] = got.state[6]; // solves: whatever the file's settings leave
  assert.deepEqual(got, fromFile);
  await expectFreshHistory(page, fromFile, 'file');

  const done = page.evaluate(() => window.kestrum.newSystem());
  await answerModal(page, 'Discard');
  await done;
  assert.deepEqual(await page.evaluate(() => [window.kestrum.historyStack.length, window.kestrum.historyIndex]), [1, 0]);
  await page.evaluate(() => window.kestrum.undo());
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData.length), 3);
  await settle(page);
  assert.deepEqual(errors, []);
  await context.close();
});
