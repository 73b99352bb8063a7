// Undo history, the unsaved-changes flag and the prompt that guards New.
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

const CASES = [
  { name: 'start: undo and redo do nothing', steps: ['undo', 'redo'], radii: [22.0136, 22.0136], dirty: false },
  { name: 'A, B, undo twice, redo twice', steps: [['edit', 30], ['edit', 40], 'undo', 'undo', 'redo', 'redo'], radii: [30, 40, 30, 22.0136, 30, 40], dirty: true },
  { name: 'undo then edit drops redo', steps: [['edit', 30], ['edit', 40], 'undo', ['edit', 50], 'redo'], radii: [30, 40, 30, 50, 50], dirty: true },
];

test('undo and redo (table)', async () => {
  for (const c of CASES) {
    const { page, context, errors } = await openApp(browser, server.url, { backend: makeBackend() });
    assert.deepEqual(await run(page, c.steps), c.radii, c.name);
    assert.equal(await page.evaluate(() => window.kestrum._isDirty), c.dirty, c.name);
    assert.deepEqual(errors, [], c.name);
    await context.close();
  }
});

test('history keeps 50 states; infinities survive, NaN becomes null', async () => {
  const { page, context, errors } = await openApp(browser, server.url, { backend: makeBackend() });
  const result = await page.evaluate(() => {
    const k = window.kestrum;
    for (let i = 1; i <= 60; i++) { k.surfaceData[1].radius = 100 + i; k.pushHistory(); }
    const length = k.historyStack.length;
    let undos = 0;
    while (k.historyIndex > 0) { k.undo(); undos++; }
    const oldest = k.surfaceData[1].radius;
    k.surfaceData[2].radius = -Infinity;
    k.surfaceData[3].radius = NaN;
    k.pushHistory();
    k.restoreData(k.cloneData());
    return { length, undos, oldest, neg: k.surfaceData[2].radius, nan: k.surfaceData[3].radius, obj: k.surfaceData[0].thick };
  });
  assert.deepEqual(result, { length: 50, undos: 49, oldest: 111, neg: -Infinity, nan: null, obj: Infinity });
  assert.deepEqual(errors, []);
  await context.close();
});

test('undo after New stays in the new design; undo after save marks unsaved', async () => {
  const backend = makeBackend();
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  await run(page, [['edit', 30]]);
  const newDone = page.evaluate(() => window.kestrum.newSystem());
  await answerModal(page, 'Discard');
  await newDone;
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData.length), 3);
  await page.evaluate(() => window.kestrum.undo());
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData.length), 3);
  await run(page, [['edit', 30], 'undo']);

  // Save, then Undo: the design no longer matches the file.
  const saved = page.evaluate(() => window.kestrum.saveProject());
  await typePath(page, '/tmp/u.kst');
  assert.equal(await saved, true);
  assert.equal(await page.evaluate(() => window.kestrum._isDirty), false);
  await page.evaluate(() => window.kestrum.redo());
  assert.equal(await page.evaluate(() => window.kestrum._isDirty), true);
  await settle(page);
  assert.deepEqual(errors, []);
  await context.close();
});

