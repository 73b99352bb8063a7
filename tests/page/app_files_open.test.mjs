// Opening design files: good, bad and odd ones.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openApp, makeBackend, typePath, recordStatus, statusDuration, settle, pauseClock,
  resumeClock,
} from './bridge_helpers.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const call = (page, name) => page.evaluate((n) => { window.__done = window.kestrum[n](); }, name);
const finished = (page) => page.evaluate(() => window.__done);

// Files that open (or not): content, expected status, whether the design changes.
const OPEN_CASES = [
  { name: 'not JSON', content: 'hello', status: /^Open error: Unexpected token/, ms: 8000, changed: false },
  { name: 'surfaces not a list', content: '{"surfaces": {"a": 1}}', status: /^Open error: not a design file$/, changed: false },
  { name: 'row not an object', content: '{"surfaces": [1, 2]}', status: /^Open error: not a design file$/, changed: false },
  { name: 'system not an object', content: '{"system": [1]}', status: /^Open error: not a design file$/, changed: false },
  { name: 'only version', content: '{"version": "0.2.0"}', status: /^Opened: x\.kst$/, changed: false, recent: true },
  { name: 'no object or image row', content: '{"surfaces": [{"type": "Standard", "radius": 10, "thick": 2, "glass": "", "sd": 4}]}', status: /^Opened: x\.kst$/, changed: true, recent: true },
];

test('opening files (table)', async () => {
  for (const c of OPEN_CASES) {
    const backend = makeBackend();
    backend.files.set('/tmp/x.kst', c.content);
    const { page, context, errors } = await openApp(browser, server.url, { backend });
    await recordStatus(page);
    // The status message's timer runs on the test's clock.
    await pauseClock(page);
    const before = await page.evaluate(() => window.kestrum.serializeProject());
    await call(page, 'openProject');
    await typePath(page, '/tmp/x.kst');
    await finished(page);
    await page.waitForFunction(() => window.__statusLog.length > 0);
    const shown = await page.evaluate(() => window.__statusLog[0].text);
    assert.match(shown, c.status, c.name);
    if (c.ms) assert.equal(await statusDuration(page, shown), c.ms, c.name);
    await resumeClock(page);
    const after = await page.evaluate(() => window.kestrum.serializeProject());
    assert.equal(after !== before, c.changed, c.name);
    assert.equal((await page.evaluate(() => window.kestrum.getRecentFiles()))[0] === '/tmp/x.kst', !!c.recent, c.name);
    await settle(page);
    assert.deepEqual(errors.filter((e) => !e.includes('openProject error:') && !e.includes('status of 400')), [], c.name);
    await context.close();
  }
});

