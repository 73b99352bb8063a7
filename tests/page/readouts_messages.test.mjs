// What the page says after a save, against the real program: where a design
// went every time, and for a save that failed, the path and the reason in
// plain words. And the page's table of shell functions: a name it does not
// hold throws, and no panel calls one. At 1280 × 720.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { expectNoErrors } from './harness.mjs';
import { recordStatus } from './bridge_helpers.mjs';
import { readoutsForFile, loadSample, closePopups } from './readouts_helpers.mjs';

const held = readoutsForFile({ before, after });
let folder;
before(async () => { folder = await mkdtemp(path.join(tmpdir(), 'kestrum-messages-')); });
after(async () => { if (folder) await rm(folder, { recursive: true, force: true }); });

// Saves to `file` as the current path and answers the first status the
// save shows.
async function saveTo(page, file) {
  await page.evaluate((p) => { window.kestrum._setCurrentPath(p); window.__statusLog = []; }, file);
  const saved = await page.evaluate(() => window.kestrum.saveProject());
  const shown = await page.waitForFunction(() => window.__statusLog.find((e) => /^Save/.test(e.text))?.text);
  return { saved, status: await shown.jsonValue() };
}

test('every Save names the path it wrote; a failed one names the path and the reason, plainly', async () => {
  const { page, context, errors } = await held.open();
  await recordStatus(page);
  const file = path.join(folder, 'lens.kst');
  // The first and a repeat Save of the same design say the same.
  for (const time of ['first', 'repeat']) {
    assert.deepEqual(await saveTo(page, file), { saved: true, status: `Saved: ${file}` }, time);
  }
  assert.equal(JSON.parse(await readFile(file, 'utf8')).version, '0.2.0');

  await mkdir(path.join(folder, 'a-folder.kst'));
  // [what, path, the reason shown after the path]
  const FAILURES = [
    ['a missing folder', path.join(folder, 'missing', 'lens.kst'), 'No such file or directory'],
    ['a folder', path.join(folder, 'a-folder.kst'), 'Is a directory'],
    ['a NUL in the name', path.join(folder, 'le\0ns.kst'), 'a file name cannot contain a NUL character'],
  ];
  for (const [what, target, reason] of FAILURES) {
    const shownPath = target.replace('\0', '\u2400');
    assert.deepEqual(await saveTo(page, target), { saved: false, status: `Save error: ${shownPath}: ${reason}` }, what);
  }
  // The page's own request for each refused save is all the console shows.
  expectNoErrors(errors.filter((e) => !e.includes('status of 400')));
  await context.close();
});

test('a shell function the page does not hold throws, naming it', async () => {
  const { page, context } = await held.open();
  const thrown = await page.evaluate(async () => {
    const { callShell } = await import(new URL('app/shell_link.js', document.baseURI).href);
    try { callShell('noSuchShellFunction', 1); return null; } catch (err) { return String(err.message); }
  });
  assert.equal(thrown, 'callShell: the page has no function "noSuchShellFunction"');
  await context.close();
});

// Every panel the page can show, drawn as a pop-up on a sample with
// answers: a call to a missing shell function would throw into the console.
test('no panel calls a shell function the page does not hold', async () => {
  const { page, context, errors } = await held.open();
  await loadSample(page, 'cooke-triplet');
  const modes = await page.evaluate(() => Object.keys(window.kestrum.ANALYSIS_LABELS));
  assert.ok(modes.length >= 40, String(modes));
  for (const mode of modes) {
    await page.evaluate((m) => window.kestrum.createPopupPanel(m, 640, 400), mode);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await closePopups(page);
    expectNoErrors(errors, mode);
  }
  expectNoErrors(errors);
  await context.close();
});
