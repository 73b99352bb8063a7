// The bug report: body, answers, addresses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import {
  startPageServer, launchBrowser, openApp, makeBackend, TOKEN,
} from './bridge_helpers.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const modalText = (page) => page.locator('#modal-body').innerText();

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
    const backend = makeBackend({ shellInfo: { reportUrl: report.url } });
    const { page, context, errors } = await openApp(browser, server.url, { backend });
    for (const c of REPORT_CASES) {
      report.posts.length = 0;
      report.answer(...c.reply);
      await page.evaluate(() => { window.__bug = window.kestrum.showBugReportDialog(); });
      assert.equal(await page.locator('#modal-title').textContent(), 'Report a Bug');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'bug-desc-ta');
      if (c.typed) await page.fill('#bug-desc-ta', c.typed);
      const sentFrom = Date.now();
      await page.click('#modal-ok');
      await page.locator(`#modal-title:text-is("${c.title}")`).waitFor();
      if (c.text) assert.equal((await modalText(page)).trim(), c.text, c.name);
      await page.click('#modal-ok');
      await page.evaluate(() => window.__bug);
      assert.equal(report.posts.length, 1, c.name);
      const post = report.posts[0];
      assert.equal(post.url, '/report.php');
      assert.equal(post.headers['content-type'], 'application/json');
      assert.equal(post.headers.referer, undefined, 'no referrer');
      assert.equal(post.headers.cookie, undefined);
      assert.ok(!post.body.includes(TOKEN) && !JSON.stringify(post.headers).includes(TOKEN), 'the token stays home');
      const body = JSON.parse(post.body);
      assert.deepEqual(Object.keys(body), ['description', 'version', 'ts', 'state']);
      assert.equal(body.description, c.description);
      assert.equal(body.version, '0.2.0');
      assert.match(body.ts, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      // Stamped between the press and the arrival (a few ms of clock rounding).
      const ts = Date.parse(body.ts);
      assert.ok(ts >= sentFrom - 50 && ts <= post.at + 50, `${body.ts} between ${sentFrom} and ${post.at}`);
      assert.equal(body.state.surfaces[0].radius, null);
      assert.equal(body.state.system.objectDistance, null);
      assert.equal(body.state.surfaces.length, 8);
    }
    // The browser itself logs a failed status; nothing else may appear.
    assert.deepEqual(errors.filter((e) => !e.startsWith('Failed to load resource')), []);
    // Cancel and Escape send nothing.
    report.posts.length = 0;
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

