// The bridge: invoke, events, storage, dialogs and window calls in served mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer, launchBrowser, openApp, makeBackend, until, TOKEN } from './bridge_helpers.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

// name -> [backend answer, expected outcome in the page]
const INVOKE_CASES = [
  { name: 'answer', answer: () => ({ a: [1, 2] }), expect: { ok: { a: [1, 2] } } },
  { name: 'null answer', answer: () => null, expect: { ok: null } },
  { name: 'rejection text', answer: () => { throw 'invalid arguments for command x: key y'; }, expect: { err: 'invalid arguments for command x: key y', type: 'string' } },
];

test('invoke resolves with the answer and rejects with the error text', async () => {
  const backend = makeBackend();
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  for (const c of INVOKE_CASES) {
    backend.answers.probe = c.answer;
    const got = await page.evaluate(() => window.nativeBridge.invoke('probe', { x: 1 })
      .then((ok) => ({ ok }), (err) => ({ err, type: typeof err })));
    assert.deepEqual(got, c.expect, c.name);
    assert.deepEqual(backend.invokesOf('probe').at(-1).args, { x: 1 });
  }
  // A raw error body that is not JSON still rejects with a text.
  await page.route(/api\/invoke\/broken/, (r) => r.fulfill({ status: 500, body: 'boom' }));
  assert.equal(await page.evaluate(() => window.nativeBridge.invoke('broken', {}).catch((e) => e)), 'boom');
  assert.deepEqual(errors.filter((e) => !e.startsWith('Failed to load resource')), []);
  await context.close();
});

test('events reach their listeners until unlistened', async () => {
  const backend = makeBackend();
  backend.events.push({ event: 'opt-progress', data: { iter: 3, bestMerit: 0.5 } }, { event: 'tol-progress', data: { done: 50, total: 100 } });
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  const got = await page.evaluate(() => new Promise((resolve) => {
    const seen = [];
    const off = window.nativeBridge.listen('opt-progress', (e) => seen.push(e));
    window.nativeBridge.listen('tol-progress', (e) => { seen.push(e); off(); resolve(seen); });
  }));
  assert.deepEqual(got, [{ event: 'opt-progress', payload: { iter: 3, bestMerit: 0.5 } }, { event: 'tol-progress', payload: { done: 50, total: 100 } }]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('storage: read before start-up, written through, quota and keys enforced', async () => {
  const backend = makeBackend({ storage: { customGlasses: '[{"name":"G1"}]' } });
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  const paths = backend.requests.map((r) => r.path);
  assert.ok(paths.indexOf('storage') < paths.findIndex((p) => p.startsWith('invoke/')), 'storage read before any command');
  const result = await page.evaluate(async () => {
    const s = window.nativeBridge.storage;
    const out = { initial: s.getItem('customGlasses') };
    s.setItem('savedCoatings', '[1]');
    s.removeItem('customGlasses');
    try { s.setItem('bad key!', 'x'); } catch (e) { out.badKey = e.name; }
    try { s.setItem('huge', 'x'.repeat(9 * 1024 * 1024)); } catch (e) { out.quota = e.name; }
    out.huge = s.getItem('huge');
    await s.flush();
    return out;
  });
  assert.deepEqual(result, { initial: '[{"name":"G1"}]', badKey: 'TypeError', quota: 'QuotaExceededError', huge: null });
  const posts = backend.storagePosts.filter((p) => p.key !== 'sablon_trace_cache_v3');
  assert.deepEqual(posts, [{ key: 'savedCoatings', value: '[1]' }, { key: 'customGlasses', value: null }]);
  // The trace cache went through the same road (once the design rested); the
  // token never did.
  await until(() => backend.storage.has('sablon_trace_cache_v3'), 'the trace cache in storage');
  for (const p of backend.storagePosts) assert.ok(!String(p.value).includes(TOKEN));
  assert.deepEqual(errors, []);
  await context.close();
});

test('served to a browser: prompts for paths, title and full screen stay in the page', async () => {
  const backend = makeBackend();
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  await page.evaluate(() => { window.__p = window.nativeBridge.open({ filters: [{ name: 'KST Files', extensions: ['kst'] }] }); });
  assert.equal(await page.locator('#modal-title').textContent(), 'Open File');
  assert.equal(await page.locator('.bridge-path-filter').textContent(), 'KST Files (*.kst)');
  await page.click('#modal-cancel');
  assert.equal(await page.evaluate(() => window.__p), null);
  await page.evaluate(() => { window.__p = window.nativeBridge.save({ filters: [], defaultPath: 'a<b>.kst' }); });
  assert.equal(await page.inputValue('#bridge-path-input'), 'a<b>.kst');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => window.__p), 'a<b>.kst');
  await page.evaluate(() => window.nativeBridge.window.setTitle('T1'));
  assert.equal(await page.title(), 'T1');
  assert.equal(await page.evaluate(() => window.nativeBridge.window.isFullscreen()), false);
  assert.deepEqual(backend.dialogs, []);
  assert.deepEqual(backend.windowOps, []);
  assert.deepEqual(errors, []);
  await context.close();
});
