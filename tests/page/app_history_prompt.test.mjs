// The unsaved-changes prompt that guards New.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer, launchBrowser, openApp, makeBackend, answerModal, typePath, settle } from './bridge_helpers.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

// Each step runs in the page and answers the radius of row 1 (and the flag).
const STEP = {
  edit: (r) => `(() => { const k = window.kestrum; k.surfaceData[1].radius = ${r}; k.pushHistory(); k.refreshAll(); })()`,
  undo: 'window.kestrum.undo()',
  redo: 'window.kestrum.redo()',
};

async function run(page, steps) {
  const out = [];
  for (const s of steps) {
    const [kind, arg] = Array.isArray(s) ? s : [s];
    await page.evaluate(kind === 'edit' ? STEP.edit(arg) : STEP[kind]);
    out.push(await page.evaluate(() => window.kestrum.surfaceData[1].radius));
  }
  return out;
}

// The prompt that guards New: which answer lets it proceed.
const PROMPT_CASES = [
  { name: 'Cancel keeps the design', answer: 'cancel', rows: 8, writes: 0 },
  { name: 'Discard proceeds', answer: 'ok', rows: 3, writes: 0 },
  { name: 'Save, dialog cancelled: design kept', answer: 'Save', path: null, rows: 8, writes: 0 },
  { name: 'Save, written: proceeds', answer: 'Save', path: '/tmp/p.kst', rows: 3, writes: 1 },
  { name: 'Save, write fails: design kept', answer: 'Save', path: '/tmp/p.kst', fail: true, rows: 8, writes: 1 },
];

test('New with unsaved changes asks first (table)', async () => {
  for (const c of PROMPT_CASES) {
    const backend = makeBackend();
    if (c.fail) backend.answers.write_file = () => { throw 'Permission denied (os error 13)'; };
    const { page, context, errors } = await openApp(browser, server.url, { backend });
    await run(page, [['edit', 30]]);
    const done = page.evaluate(() => window.kestrum.newSystem());
    await page.locator('#modal-title:text-is("Unsaved Changes")').waitFor();
    const labels = await page.locator('#modal-footer button:visible').allTextContents();
    assert.deepEqual(labels.map((l) => l.trim()), ['Cancel', 'Save', 'Discard'], c.name);
    await answerModal(page, c.answer);
    if (c.answer === 'Save') {
      await page.locator('#bridge-path-input').waitFor();
      if (c.path) await typePath(page, c.path); else await page.click('#modal-cancel');
    }
    await done;
    assert.equal(await page.evaluate(() => window.kestrum.surfaceData.length), c.rows, c.name);
    assert.equal(backend.invokesOf('write_file').length, c.writes, c.name);
    assert.deepEqual(errors.filter((e) => !e.includes('status of 400')), [], c.name);
    await context.close();
  }
});
