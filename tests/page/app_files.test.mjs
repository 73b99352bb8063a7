// Design files: New, Save, Save As, Open, the title and the recent list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openApp, makeBackend, typePath, recordStatus, statusDuration, answerModal, settle,
  pauseClock, resumeClock,
} from './bridge_helpers.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const call = (page, name) => page.evaluate((n) => { window.__done = window.kestrum[n](); }, name);
const finished = (page) => page.evaluate(() => window.__done);

test('New gives the three-row design without asking when saved', async () => {
  const { page, context, errors } = await openApp(browser, server.url, { backend: makeBackend() });
  await recordStatus(page);
  // The status messages' timers run on the test's clock.
  await pauseClock(page);
  await call(page, 'newSystem');
  await finished(page);
  assert.equal(await page.locator('#modal-backdrop').isVisible(), false);
  const d = await page.evaluate(() => ({ rows: window.kestrum.surfaceData, state: window.kestrum.systemState, title: document.title }));
  assert.deepEqual(d.rows.map((r) => [r.radius, r.thick, r.sd, !!r.isObj, !!r.isSto, !!r.isImg, r.detail]), [
    [Infinity, Infinity, 0, true, false, false, 'Collimated'],
    [Infinity, 10, 5, false, true, false, ''],
    [Infinity, 0, 10, false, false, true, ''],
  ]);
  assert.deepEqual(d.state.fields, [0]);
  assert.equal(d.title, 'Kestrum');
  assert.equal(await statusDuration(page, 'New system'), 1500);
  await resumeClock(page);
  assert.deepEqual(errors, []);
  await context.close();
});

test('Save As, file text, reopen and title', async () => {
  const backend = makeBackend();
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  await recordStatus(page);
  await pauseClock(page);
  await page.evaluate(() => { const k = window.kestrum; k.surfaceData[2].radius = -Infinity; k.pushHistory(); });
  for (const [typed, saved] of [['/tmp/d/lens', '/tmp/d/lens.kst'], ['/tmp/d/lens.KST', '/tmp/d/lens.KST.kst']]) {
    await call(page, 'saveProjectAs');
    await typePath(page, typed);
    assert.equal(await finished(page), true);
    assert.ok(backend.files.has(saved), saved);
  }
  const text = backend.files.get('/tmp/d/lens.kst');
  assert.ok(text.startsWith('{\n  "version": "0.2.0",\n  "surfaces": [\n    {\n      "type": "Standard",'), text.slice(0, 80));
  assert.ok(!text.endsWith('\n'));
  assert.deepEqual(Object.keys(JSON.parse(text)), ['version', 'surfaces', 'system']);
  assert.ok(text.includes('"radius": "__INF__"') && text.includes('"radius": "__NEGINF__"'));
  assert.ok(text.includes('"objectDistance": "__INF__"'));
  assert.equal(await page.evaluate(() => document.title), 'Kestrum — lens.KST.kst');
  assert.equal(await page.evaluate(() => window.kestrum.getRecentFiles()).then((l) => l.length), 0, 'saving adds no recent file');

  // Plain Save writes to the same path, no dialog (after the last message has gone).
  assert.equal(await statusDuration(page, 'Saved: /tmp/d/lens.KST.kst'), 1500);
  await page.evaluate(() => { window.__statusLog = []; });
  await call(page, 'saveProject');
  assert.equal(await finished(page), true);
  // A repeat Save names where it went too.
  assert.equal(await statusDuration(page, 'Saved: /tmp/d/lens.KST.kst'), 1200);

  const before = await page.evaluate(() => window.kestrum.serializeProject());
  await page.evaluate(() => window.kestrum.newSystem());
  await statusDuration(page, 'New system');
  await call(page, 'openProject');
  await typePath(page, '/tmp/d/lens.kst');
  await finished(page);
  const after = await page.evaluate(() => window.kestrum.serializeProject());
  assert.deepEqual(JSON.parse(after), JSON.parse(before));
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData[2].radius === -Infinity), true);
  assert.equal(await page.evaluate(() => document.title), 'Kestrum — lens.kst');
  assert.equal(await statusDuration(page, 'Opened: lens.kst'), 2000);
  await resumeClock(page);
  await settle(page);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a file\'s settings go over the defaults, never over the previous design', async () => {
  const backend = makeBackend();
  backend.files.set('/tmp/s.kst', JSON.stringify({
    surfaces: [{ type: 'Standard', radius: 'x', thick: 1, glass: '', sd: 1, isObj: true }],
    system: { fields: [0, 5], __proto__: { polluted: true }, constructor: { prototype: { polluted: true } } },
  }).replace('"x"', '"__INF__"'));
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  await page.evaluate(() => { const k = window.kestrum; k.systemState.pickups = [{ from: 1, to: 2 }]; k.systemState.units = 'in'; k._markSaved(); });
  await call(page, 'openProject');
  await typePath(page, '/tmp/s.kst');
  await finished(page);
  const state = await page.evaluate(() => ({ s: window.kestrum.systemState, polluted: ({}).polluted, proto: Object.getPrototypeOf(window.kestrum.systemState) === Object.prototype }));
  assert.deepEqual(state.s.fields, [0, 5]);
  assert.deepEqual(state.s.pickups, []);
  assert.equal(state.s.units, 'mm');
  assert.equal(state.polluted, undefined);
  assert.equal(state.proto, true);
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData[0].radius === Infinity), true);
  await settle(page);
  assert.deepEqual(errors, []);
  await context.close();
});

test('Open asks about unsaved changes; recent list keeps ten, newest first', async () => {
  const backend = makeBackend();
  for (let i = 0; i < 12; i++) backend.files.set(`/tmp/r${i}.kst`, '{"version": "0.2.0"}');
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  await page.evaluate(() => { const k = window.kestrum; k.surfaceData[1].radius = 30; k.pushHistory(); });
  await call(page, 'openProject');
  await page.locator('#modal-title:text-is("Unsaved Changes")').waitFor();
  await answerModal(page, 'cancel');
  await finished(page);
  assert.equal(backend.dialogs.length + (await page.locator('#bridge-path-input').count()), 0);
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData[1].radius), 30);

  await page.evaluate(() => window.kestrum._markSaved());
  for (let i = 0; i < 11; i++) {
    await call(page, 'openProject');
    await typePath(page, `/tmp/r${i}.kst`);
    await finished(page);
  }
  let recent = await page.evaluate(() => window.kestrum.getRecentFiles());
  assert.equal(recent.length, 10);
  assert.equal(recent[0], '/tmp/r10.kst');
  assert.ok(!recent.includes('/tmp/r0.kst'));
  await call(page, 'openProject');
  await typePath(page, '/tmp/r5.kst');
  await finished(page);
  recent = await page.evaluate(() => window.kestrum.getRecentFiles());
  assert.equal(recent.length, 10);
  assert.equal(recent[0], '/tmp/r5.kst');
  assert.equal(recent.filter((p) => p === '/tmp/r5.kst').length, 1);
  // The list is kept natively.
  assert.equal(backend.storage.get('recentFiles'), JSON.stringify(recent));
  await settle(page);
  assert.deepEqual(errors, []);
  await context.close();
});

test('windowed: native dialogs with the KST filter and the window title', async () => {
  const backend = makeBackend({ shellInfo: { windowed: true } });
  backend.dialogAnswers.push('/home/u/w.kst');
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  await call(page, 'saveProjectAs');
  assert.equal(await finished(page), true);
  assert.deepEqual(backend.dialogs, [{ kind: 'save', body: { filters: [{ name: 'KST Files', extensions: ['kst'] }], defaultPath: 'system.kst' } }]);
  assert.ok(backend.files.has('/home/u/w.kst'));
  await settle(page);
  assert.deepEqual(backend.windowOps.filter((o) => o.op === 'set-title'), [{ op: 'set-title', body: { title: 'Kestrum — w.kst' } }]);
  // A cancelled dialog writes nothing.
  await call(page, 'saveProjectAs');
  assert.equal(await finished(page), false);
  assert.equal(backend.invokesOf('write_file').length, 1);
  await settle(page);
  assert.deepEqual(errors, []);
  await context.close();
});
