// Shortcuts, About, Properties, the bug report and the close prompt.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import {
  startPageServer, launchBrowser, openApp, makeBackend, answerModal, settle,
} from './bridge_helpers.mjs';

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
  for (const c of PROPERTY_CASES) {
    const backend = makeBackend();
    backend.hold(); // no paraxial answer unless the case provides one
    const { page, context, errors } = await openApp(browser, server.url, { backend });
    await page.evaluate(c.setup);
    await page.evaluate(() => { window.kestrum.showPropertiesDialog(); });
    assert.equal(await page.locator('#modal-title').textContent(), 'System Properties');
    const items = await page.locator('.properties-grid .prop-item').evaluateAll((els) =>
      Object.fromEntries(els.map((e) => [e.querySelector('.prop-label').textContent, e.querySelector('.prop-value').textContent])));
    assert.deepEqual(Object.keys(items), ['EFL', 'BFL', 'f/#', 'NA (image)', 'Total Length', 'Entrance Pupil Dia.',
      'Image Diameter', 'Surfaces', 'Elements', 'Wavelengths', 'Fields', 'Units'], c.name);
    for (const [label, value] of Object.entries(c.expect)) assert.equal(items[label], value, `${c.name}: ${label}`);
    assert.deepEqual(errors, [], c.name);
    backend.release();
    await context.close();
  }
});

// A report server on 127.0.0.1 that answers the CORS preflight.
async function startReportServer() {
  const posts = [];
  let reply = { status: 200, body: '{"ok":true}' };
  const srv = createServer((req, res) => {
    const cors = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'Content-Type', 'Access-Control-Allow-Methods': 'POST' };
    if (req.method === 'OPTIONS') { res.writeHead(204, cors).end(); return; }
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      posts.push({ url: req.url, headers: req.headers, body, at: Date.now() });
      res.writeHead(reply.status, { ...cors, 'Content-Type': 'application/json' }).end(reply.body);
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${srv.address().port}/`,
    posts,
    answer(status, body) { reply = { status, body }; },
    close: () => new Promise((r) => srv.close(r)),
  };
}

const REPORT_CASES = [
  { name: 'sent', reply: [200, '{"ok":true}'], typed: '  it broke  ', title: 'Report Sent', text: 'Thanks — your bug report was sent successfully.', description: 'it broke' },
  { name: 'refused, no error text', reply: [500, '{"ok":false}'], typed: '', title: 'Send Failed', text: 'Could not send report: server error', description: '(no description)' },
  { name: 'refused with error text', reply: [200, '{"ok":false,"error":"<b>full</b>"}'], typed: 'x', title: 'Send Failed', text: 'Could not send report: <b>full</b>', description: 'x' },
  { name: 'answer not JSON', reply: [200, 'oops'], typed: 'x', title: 'Send Failed', description: 'x' },
];

test('bug report against a local server (table)', async () => {
  const report = await startReportServer();
  try {
    for (const c of REPORT_CASES) {
      report.posts.length = 0;
      report.answer(...c.reply);
      const backend = makeBackend({ shellInfo: { reportUrl: report.url } });
      const { page, context, errors } = await openApp(browser, server.url, { backend });
      await page.evaluate(() => { window.__bug = window.kestrum.showBugReportDialog(); });
      assert.equal(await page.locator('#modal-title').textContent(), 'Report a Bug');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'bug-desc-ta');
      if (c.typed) await page.fill('#bug-desc-ta', c.typed);
      await page.click('#modal-ok');
      await page.locator(`#modal-title:text-is("${c.title}")`).waitFor();
      if (c.text) assert.equal((await modalText(page)).trim(), c.text, c.name);
      assert.equal(report.posts.length, 1, c.name);
      const post = report.posts[0];
      assert.equal(post.url, '/report.php');
      assert.equal(post.headers['content-type'], 'application/json');
      assert.equal(post.headers.referer, undefined, 'no referrer');
      assert.equal(post.headers.cookie, undefined);
      const body = JSON.parse(post.body);
      assert.deepEqual(Object.keys(body), ['description', 'version', 'ts', 'state']);
      assert.equal(body.description, c.description);
      assert.equal(body.version, '0.2.0');
      assert.match(body.ts, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      assert.ok(Math.abs(Date.parse(body.ts) - post.at) < 5000);
      assert.equal(body.state.surfaces[0].radius, null);
      assert.equal(body.state.system.objectDistance, null);
      assert.equal(body.state.surfaces.length, 8);
      // The browser itself logs a failed status; nothing else may appear.
      assert.deepEqual(errors.filter((e) => !e.startsWith('Failed to load resource')), [], c.name);
      await context.close();
    }
    // Cancel and Escape send nothing.
    report.posts.length = 0;
    const backend = makeBackend({ shellInfo: { reportUrl: report.url } });
    const { page, context } = await openApp(browser, server.url, { backend });
    for (const how of ['cancel', 'Escape']) {
      await page.evaluate(() => { window.__bug = window.kestrum.showBugReportDialog(); });
      if (how === 'cancel') await page.click('#modal-cancel'); else await page.keyboard.press('Escape');
      await page.evaluate(() => window.__bug);
    }
    assert.equal(report.posts.length, 0);
    await context.close();
  } finally {
    await report.close();
  }
});

// Addresses the page must refuse, or cannot reach.
const ADDRESS_CASES = [
  { name: 'none configured', reportUrl: null, text: 'Could not send report: no report server configured' },
  { name: 'plain http to another host', reportUrl: 'http://example.com/', text: 'Could not send report: invalid report server address' },
  { name: 'connection refused', reportUrl: 'closed-port', title: 'Send Failed' },
];

async function closedPortUrl() {
  const srv = createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return `http://127.0.0.1:${port}/`;
}

test('bug report addresses (table)', async () => {
  for (const c of ADDRESS_CASES) {
    const reportUrl = c.reportUrl === 'closed-port' ? await closedPortUrl() : c.reportUrl;
    const backend = makeBackend({ shellInfo: { reportUrl } });
    const { page, context, errors } = await openApp(browser, server.url, { backend });
    await page.evaluate(() => { window.__bug = window.kestrum.showBugReportDialog(); });
    await page.click('#modal-ok');
    await page.locator('#modal-title:text-is("Send Failed")').waitFor();
    if (c.text) assert.equal((await modalText(page)).trim(), c.text, c.name);
    assert.deepEqual(errors.filter((e) => !e.startsWith('Failed to load resource')), [], c.name);
    await context.close();
  }
});

test('closing the window: prompt when dirty, at once when clean', async () => {
  const backend = makeBackend({ shellInfo: { windowed: true } });
  backend.events.push({ event: 'close-requested', data: null });
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  // The request that arrived with the event stream found a clean design.
  await page.waitForFunction(() => true);
  await settle(page, 300);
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
