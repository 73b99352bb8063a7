// The page against the real program: bridge, storage kept across launches,
// design files on disk.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { haveKestrum } from './harness.mjs';
import { launchBrowser, openApp, startProgram, typePath, recordStatus } from './bridge_helpers.mjs';

const skip = haveKestrum() ? false : 'kestrum is not built';
let browser;
before(async () => { if (!skip) browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('bridge, refresh, files and storage against kestrum --serve', { skip }, async () => {
  let program = await startProgram();
  try {
    const { page, context, errors } = await openApp(browser, program.url, { backend: 'real' });
    assert.deepEqual(await page.evaluate(() => [window.nativeBridge.version, window.nativeBridge.windowed]), ['0.2.0', false]);
    await page.waitForFunction(() => window.kestrum._cachedParaxial !== null);
    const efl = await page.evaluate(() => window.kestrum._cachedParaxial.efl);
    assert.ok(Number.isFinite(efl) && efl > 0, String(efl));
    assert.equal(await page.locator('#stat-efl').textContent(), `EFL: ${efl.toFixed(2)} mm`);

    const file = path.join(program.home, 'lens');
    await page.evaluate(() => { window.__s = window.kestrum.saveProjectAs(); });
    await typePath(page, file);
    assert.equal(await page.evaluate(() => window.__s), true);
    const target = `${file}.kst`;
    assert.equal(JSON.parse(await readFile(target, 'utf8')).version, '0.2.0');
    await page.evaluate(() => window.kestrum._openFilePath(window.kestrum.currentFilePath));
    assert.equal((await page.evaluate(() => window.kestrum.getRecentFiles()))[0], target);

    // A failed save names the system's error and leaves the file as it was.
    const before = await readFile(target, 'utf8');
    await recordStatus(page);
    await page.evaluate(() => { window.kestrum.surfaceData[1].radius = 31; window.kestrum.pushHistory(); window.__s = window.kestrum.saveProjectAs(); });
    await typePath(page, path.join(program.home, 'missing-folder', 'x'));
    assert.equal(await page.evaluate(() => window.__s), false);
    assert.ok(await page.evaluate(() => window.__statusLog.some((e) => /^Save error: ./.test(e.text))));
    assert.equal(await readFile(target, 'utf8'), before);

    // Every storage write (the recent files among them) has reached the program.
    await page.evaluate(() => window.nativeBridge.storage.flush());
    const storeFile = path.join(program.home, '.config', 'kestrum', 'page-storage.json');
    assert.equal((await stat(storeFile)).mode & 0o777, 0o600);
    assert.ok(!(await readFile(storeFile, 'utf8')).includes(new URL(program.url).pathname.split('/')[1]), 'no token in storage');
    // Only the refused write of the failed save shows in the console.
    assert.deepEqual(errors.filter((e) => !e.includes('status of 400')), []);
    await context.close();
    await program.stop();

    // A new launch (new port, new token) still knows the recent files.
    program = await startProgram({ home: program.home });
    const again = await openApp(browser, program.url, { backend: 'real', keepSplash: true });
    assert.equal(await again.page.locator('.splash-recent .splash-row-name').first().textContent(), 'lens.kst');
    assert.deepEqual(again.errors, []);
    await again.context.close();
  } finally {
    await program.stop();
    await program.removeHome();
  }
});
