// Shortcuts, About, Properties and the close prompt.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openApp, makeBackend, answerModal, settle,
} from './bridge_helpers.mjs';
import { until } from './harness.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const modalText = (page) => page.locator('#modal-body').innerText();

test('shortcut list, Ctrl or ⌘', async () => {
  for (const [mac, mod] of [[false, 'Ctrl'], [true, '⌘']]) {
    const init = mac ? () => Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' }) : undefined;
    const { page, context, errors } = await openApp(browser, server.url, { init });
    await page.evaluate(() => { window.kestrum.showShortcutsDialog(); });
    assert.equal(await page.locator('#modal-title').textContent(), 'Keyboard Shortcuts');
    const keys = await page.locator('.shortcuts-grid .shortcut-key').allTextContents();
    assert.equal(keys.length, 17);
    assert.equal(keys[0], `${mod}+N`);
    assert.equal(keys[8], `Insert / ${mod}+I`);
    assert.equal((await page.locator('#modal-ok').textContent()).trim(), 'Close');
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('About names the program and its version', async () => {
  const { page, context, errors } = await openApp(browser, server.url);
  await page.evaluate(() => { window.kestrum.showAboutDialog(); });
  assert.equal(await page.locator('#modal-title').textContent(), 'About Kestrum');
  const text = await modalText(page);
  for (const t of ['Kestrum', 'Optical Design Software', 'Version 0.2.0']) assert.ok(text.includes(t), t);
  assert.deepEqual(errors, []);
  await context.close();
});

// Each case: design change before opening Properties, then expected values.
const PROPERTY_CASES = [
  { name: 'thin-lens estimate of the start design', setup: () => {}, expect: { 'Entrance Pupil Dia.': '10.000 mm', Elements: '3', Surfaces: '6', Units: 'mm' } },
  { name: 'mirror-only design', setup: () => { const k = window.kestrum; k.surfaceData.forEach((r) => { if (!r.isObj && !r.isImg) r.glass = ''; }); k.surfaceData[2].glass = 'Mirror'; }, expect: { Elements: '0' } },
  { name: 'afocal answer', setup: () => { window.kestrum._cachedParaxial = { efl: null, bfl: 5, fno: null, na: 0, total_length: 20, entrance_pupil_diam: 8 }; }, expect: { EFL: '—', 'f/#': '—', BFL: '5.000 mm', 'Entrance Pupil Dia.': '8.000 mm' } },
  { name: 'inches, estimate in mm', setup: () => { window.kestrum.systemState.units = 'in'; }, expect: { 'Entrance Pupil Dia.': '254.000 mm', 'Image Diameter': `${(44 * 25.4).toFixed(3)} mm`, Units: 'in' } },
];

test('system properties (table)', async () => {
  const backend = makeBackend();
  backend.hold(); // no paraxial answer unless a case provides one
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  const start = await page.evaluate(() => window.kestrum.cloneData());
  for (const c of PROPERTY_CASES) {
    await page.evaluate((snap) => { window.kestrum.restoreData(snap); window.kestrum._cachedParaxial = null; }, start);
    await page.evaluate(c.setup);
    await page.evaluate(() => { window.__m = window.kestrum.showPropertiesDialog(); });
    assert.equal(await page.locator('#modal-title').textContent(), 'System Properties');
    const items = await page.locator('.properties-grid .prop-item').evaluateAll((els) =>
      Object.fromEntries(els.map((e) => [e.querySelector('.prop-label').textContent, e.querySelector('.prop-value').textContent])));
    assert.deepEqual(Object.keys(items), ['EFL', 'BFL', 'f/#', 'NA (image)', 'Total Length', 'Entrance Pupil Dia.',
      'Image Diameter', 'Surfaces', 'Elements', 'Wavelengths', 'Fields', 'Units'], c.name);
    for (const [label, value] of Object.entries(c.expect)) assert.equal(items[label], value, `${c.name}: ${label}`);
    await page.click('#modal-ok');
    await page.evaluate(() => window.__m);
  }
  assert.deepEqual(errors, []);
  backend.release();
  await context.close();
});

test('closing the window: prompt when dirty, at once when clean', async () => {
  const backend = makeBackend({ shellInfo: { windowed: true } });
  backend.events.push({ event: 'close-requested', data: null });
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  // The request that arrived with the event stream found a clean design.
  await until(() => backend.windowOps.some((o) => o.op === 'destroy'), 'the window destroyed');
  await settle(page);
  assert.ok(backend.windowOps.some((o) => o.op === 'close-hook'));
  assert.equal(backend.windowOps.filter((o) => o.op === 'destroy').length, 1);

  await page.evaluate(() => { const k = window.kestrum; k.surfaceData[1].radius = 30; k.pushHistory(); });
  for (const [answer, destroys] of [['cancel', 1], ['ok', 2]]) {
    await page.evaluate(() => { window.__close = window.kestrum._onCloseRequested(); });
    assert.equal(await page.locator('#modal-title').textContent(), 'Unsaved Changes');
    assert.equal((await modalText(page)).trim(), 'You have unsaved changes.\nClose without saving?');
    assert.deepEqual((await page.locator('#modal-footer button:visible').allTextContents()).map((t) => t.trim()), ['Cancel', 'Close']);
    await answerModal(page, answer);
    await page.evaluate(() => window.__close);
    await settle(page);
    assert.equal(backend.windowOps.filter((o) => o.op === 'destroy').length, destroys, answer);
  }
  assert.deepEqual(errors, []);
  await context.close();
});
