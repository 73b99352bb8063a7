// The stored answers that paint the first screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openApp, makeBackend, settle, waitForInvokes, PARAXIAL,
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

test('stored answers paint the first screen when the fingerprint matches', async () => {
  const probe = await openApp(browser, server.url, { backend: makeBackend() });
  const fp = await probe.page.evaluate(() => window.kestrum._traceFingerprint());
  const fpChanged = await probe.page.evaluate(() => {
    const k = window.kestrum;
    const keep = k.fpBase = k._traceFingerprint();
    k.systemState.units = 'in';
    k.surfaceData[1].k = -1;
    const same = k._traceFingerprint() === keep;
    k.surfaceData[1].radius = 23;
    return { same, radius: k._traceFingerprint() };
  });
  await probe.context.close();
  assert.ok(fp.startsWith('Standard|Inf|Inf||0|true|false|false;'), fp);
  assert.ok(fp.includes('__wl:486.1,587.6,656.3__pw:1__f:0,14,20__apt:EPD:10__n:6__pat:hexapolar'), fp);
  assert.equal(fpChanged.same, true, 'units and conic keep the fingerprint');

  const stored = (f) => JSON.stringify({ fp: f, trace: null, paraxial: { efl: 123.45, fno: 3.3 }, spot: { s: 1 }, rayFan: null, wavefront: [], chromatic: null, seidel: null, distortion: null, vignetting: null });
  for (const [f, expectEfl] of [[fp, 'EFL: 123.45 mm'], [fpChanged.radius, null]]) {
    const backend = makeBackend({ storage: { sablon_trace_cache_v3: stored(f) } });
    backend.hold();
    const { page, context, errors } = await openApp(browser, server.url, { backend });
    const efl = await page.locator('#stat-efl').textContent();
    if (expectEfl) {
      assert.equal(efl, expectEfl);
      assert.deepEqual(await page.evaluate(() => window.kestrum._cachedSpot), { s: 1 });
    } else {
      assert.notEqual(efl, 'EFL: 123.45 mm');
      assert.equal(await page.evaluate(() => window.kestrum._cachedSpot), null);
    }
    backend.release();
    await settle(page);
    assert.deepEqual(errors, []);
    await context.close();
  }
});
