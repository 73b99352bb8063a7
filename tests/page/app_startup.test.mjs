// Start-up and the start card.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openApp, makeBackend, typePath, recordStatus, statusDuration, settle, pauseClock,
  resumeClock,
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

const card = (page) => page.locator('#splash-overlay');

test('the card: texts, samples, recent files', async () => {
  for (const [recent, listed] of [[[], 0], [Array.from({ length: 8 }, (_, i) => `/home/u/proj/d${i}.kst`), 6]]) {
    // The update check stays unanswered: the card keeps its start-up texts.
    const backend = makeBackend({ storage: { recentFiles: JSON.stringify(recent) }, answers: { update_check: () => new Promise(() => {}) } });
    const { page, context, errors } = await openApp(browser, server.url, { backend, keepSplash: true });
    const text = await card(page).textContent();
    for (const t of ['v0.2.0', 'Checking…', 'New File', 'New Empty System', 'Open File…', 'Recent Files']) assert.ok(text.includes(t), t);
    assert.deepEqual(await page.locator('#splash-page-main .splash-row-name').evaluateAll((els) => els.slice(0, 6).map((e) => e.textContent)),
      ['Cooke Triplet', 'Tessar', 'Double Gauss', 'Petzval', 'Triplet Telescope', 'Heliar']);
    const rows = page.locator('.splash-recent');
    assert.equal(await rows.count(), listed);
    if (listed === 0) assert.ok(text.includes('No recent files'));
    else {
      assert.equal(await rows.first().locator('.splash-row-name').textContent(), 'd0.kst');
      assert.equal(await rows.first().locator('.splash-recent-dir').textContent(), '/home/u/proj');
    }
    assert.equal(await page.locator('#initial-cover').count(), 0, 'cover removed once the images loaded');
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('nothing but a row closes the card; shortcuts act behind it', async () => {
  const backend = makeBackend();
  const { page, context, errors } = await openApp(browser, server.url, { backend, keepSplash: true });
  await page.keyboard.press('Escape');
  await page.mouse.click(20, 450);
  assert.equal(await card(page).isVisible(), true);
  await page.keyboard.press('Control+o');
  await page.locator('#bridge-path-input').waitFor();
  assert.equal(await page.locator('#modal-title').textContent(), 'Open File');
  assert.ok(await page.locator('#bridge-path-input').isVisible(), 'the file prompt stands above the card');
  await page.click('#modal-cancel');
  assert.equal(await card(page).isVisible(), true);

  // Open File… closes the card even when the dialog is cancelled.
  await page.locator('.splash-row-name:text-is("Open File…")').click();
  assert.equal(await card(page).count(), 0);
  await page.click('#modal-cancel');
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData.length), 8);
  assert.deepEqual(errors, []);
  await context.close();
});

test('recent files: a deleted one reports, a good one opens with a history of its own', async () => {
  const backend = makeBackend({ storage: { recentFiles: JSON.stringify(['/tmp/gone.kst', '/tmp/good.kst']) } });
  backend.files.set('/tmp/good.kst', JSON.stringify({ version: '0.2.0', surfaces: [{ type: 'Standard', radius: '__INF__', thick: '__INF__', glass: '', sd: 0, isObj: true }, { type: 'Standard', radius: 50, thick: 5, glass: 'N-BK7', sd: 10, isSto: true }, { type: 'Standard', radius: '__INF__', thick: 0, glass: '', sd: 10, isImg: true }], system: { fields: [0, 3] } }));
  const { page, context, errors } = await openApp(browser, server.url, { backend, keepSplash: true });
  await recordStatus(page);
  // The message's timer runs on the test's clock.
  await pauseClock(page);
  await page.locator('.splash-recent').first().click();
  assert.equal(await card(page).count(), 0);
  assert.equal(await statusDuration(page, 'Open error: No such file or directory (os error 2)'), 3000);
  await resumeClock(page);
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData.length), 8);

  await page.evaluate(() => window.kestrum._openFilePath('/tmp/good.kst'));
  assert.deepEqual(await page.evaluate(() => [window.kestrum.surfaceData.length, window.kestrum._isDirty, document.title]), [3, false, 'Kestrum — good.kst']);
  assert.equal((await page.evaluate(() => window.kestrum.getRecentFiles()))[0], '/tmp/good.kst');
  await page.evaluate(() => window.kestrum.undo());
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData.length), 3);
  await settle(page);
  assert.deepEqual(errors.filter((e) => !e.includes('openFilePath error:') && !e.includes('status of 400')), []);
  await context.close();
});

test('a plain static server: the card works, samples load, nothing asks the native side', async () => {
  const { page, context, errors } = await openApp(browser, staticServer.url, { backend: null, keepSplash: true });
  assert.equal(await page.evaluate(() => window.nativeBridge), undefined);
  await page.locator('.splash-row-name:text-is("Cooke Triplet")').click();
  assert.equal(await card(page).count(), 0);
  await page.waitForFunction(() => window.kestrum.systemState.wavelengths[0] === 480);
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData.length), 8);
  await page.evaluate(() => window.kestrum.loadPreset('tessar'));
  assert.equal(await page.evaluate(() => window.kestrum.systemState.apertureType), 'f/#');
  await settle(page);
  assert.deepEqual(errors, [], 'no api/ request and no error');
  await context.close();
});
