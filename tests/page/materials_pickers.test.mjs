// The Glass Picker and the Coating Picker: following the selected row, the
// fallback list before a scan, filters, one-click apply with one undo entry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { expectNoErrors } from './harness.mjs';
import { materialsSuite, sectionedRows, openApp, openWindow, settled, selectRow, frames } from './materials_helpers.mjs';

const suite = materialsSuite();
const { skip } = suite;

const pickerList = (win) => sectionedRows(win, '.pk-list', '.pk-row');

const header = async (win) => [await win.locator('.pk-surface').textContent(), await win.locator('.pk-current').textContent()];
const historyLength = (app) => app.page.evaluate(() => window.kestrum.historyStack.length);

test('the glass picker offers its own list before a scan and filters by name, nd and type', { skip }, async () => {
  const app = await openApp(suite.browser, suite.servers, { preset: null, fakes: { glass_catalog_scan: () => { throw 'no catalogue'; } } });
  await app.page.evaluate(() => { window.kestrum._markSaved(); return window.kestrum.newSystem(); });
  await settled(app);
  const win = await openWindow(app, 'glass-picker');
  assert.deepEqual(await pickerList(win), [
    ['COMMON GLASSES', 'N-BK7', '1.5168', '64.17', 'Crown'],
    ['COMMON GLASSES', 'N-SF6', '1.8052', '25.43', 'Flint'],
    ['COMMON GLASSES', 'N-SK16', '1.6204', '60.32', 'Crown'],
    ['COMMON GLASSES', 'N-LAK9', '1.6910', '54.71', 'Crown'],
    ['COMMON GLASSES', 'MIRROR', '—', '—', 'Mirror'],
    ['', 'Type to search 10 more glasses…'],
  ]);
  await win.locator('.pk-filter').fill('1.62');
  assert.deepEqual((await pickerList(win)).map((r) => r.slice(0, 3)), [
    ['COMMON GLASSES', 'N-SK16', '1.6204'], ['ALL GLASSES', 'F2', '1.6200'],
  ]);
  await win.locator('.pk-filter').fill('');
  await win.locator('.pk-type-choice').selectOption('Flint');
  const flints = await pickerList(win);
  assert.ok(flints.length > 0 && flints.every((r) => r[4] === 'Flint'));

  // Nothing to edit: the window says so and clicks change nothing.
  assert.deepEqual(await header(win), ['—', '(air)']);
  assert.equal(await win.locator('.pk-foot').textContent(), 'Select a surface row first.');
  const before = await app.page.evaluate(() => JSON.stringify(window.kestrum.surfaceData));
  await win.locator('.pk-row').first().click();
  await selectRow(app, 0);
  await win.locator('.pk-row').first().click();
  assert.deepEqual(await header(win), ['—', '(air)']);
  assert.equal(await app.page.evaluate(() => JSON.stringify(window.kestrum.surfaceData)), before);
  expectNoErrors(app.errors.filter((e) => !e.includes('400')));
  await app.context.close();
});

test('the glass picker follows the selected row and applies with one undo entry', { skip }, async () => {
  const app = await openApp(suite.browser, suite.servers);
  await selectRow(app, 3);
  const win = await openWindow(app, 'glass-picker');
  assert.deepEqual(await header(win), ['S3', 'F2']);
  assert.equal(await win.locator('.pk-foot').textContent(), 'Click a row to apply immediately.');
  assert.equal(await win.locator('.pk-row.selected .pk-name').textContent(), 'F2');

  const steps = await historyLength(app);
  await win.locator('.pk-row', { hasText: /^N-BK7/ }).first().click();
  await settled(app);
  assert.equal(await app.page.evaluate(() => window.kestrum.surfaceData[3].glass), 'N-BK7');
  assert.equal(await historyLength(app), steps + 1);
  assert.deepEqual(await header(win), ['S3', 'N-BK7']);

  await win.locator('.pk-row', { hasText: /^MIRROR/ }).click();
  await settled(app);
  assert.deepEqual(await app.page.evaluate(() => [window.kestrum.surfaceData[3].glass, window.kestrum.surfaceData[3].type]),
    ['MIRROR', 'Standard']);
  assert.ok(!(await app.page.evaluate(() => window.kestrum._recentGlasses)).includes('MIRROR'));

  // Another row: the pop-up rebuilds for it.
  await selectRow(app, 1);
  assert.deepEqual(await header(win), ['S1', 'N-SK16']);
  expectNoErrors(app.errors);
  await app.context.close();
});

test('a scan that arrives while the picker is open fills it; vd 50 is a crown', { skip }, async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const scan = [
    { name: 'N-BK7', catalog: 'schott', nd: 1.5168, vd: 64.17 },
    { name: 'HALF', catalog: 'hoya', nd: 1.6, vd: 50.0 },
    ...Array.from({ length: 1234 }, (_, i) => ({ name: `Z${String(i).padStart(4, '0')}`, catalog: 'cdgm', nd: 1.7, vd: 30 })),
  ];
  const app = await openApp(suite.browser, suite.servers, { preset: null, fakes: { glass_catalog_scan: async () => { await gate; return scan; } } });
  await app.page.evaluate(() => { window.kestrum._markSaved(); return window.kestrum.newSystem(); });
  await app.page.evaluate(() => window.kestrum.createPopupPanel('glass-picker', 700, 450));
  const win = app.page.locator('.popup-panel[data-analysis-mode="glass-picker"] > .popup-content');
  await frames(app.page, 3);
  assert.deepEqual((await pickerList(win)).at(-1), ['', 'Type to search 10 more glasses…']);
  release();
  await settled(app);
  assert.deepEqual(await pickerList(win), [
    ['COMMON GLASSES', 'N-BK7', '1.5168', '64.17', 'Crown'],
    ['COMMON GLASSES', 'MIRROR', '—', '—', 'Mirror'],
    ['', 'Type to search 1,235 more glasses…'],
  ]);
  await win.locator('.pk-filter').fill('half');
  assert.deepEqual((await pickerList(win)).map((r) => [r[1], r[4]]), [['HALF', 'Crown']]);
  await win.locator('.pk-type-choice').selectOption('Flint');
  assert.deepEqual(await pickerList(win), []);
  assert.equal(app.invokesOf('glass_catalog_scan').length, 1);
  expectNoErrors(app.errors);
  await app.context.close();
});

test('the coating picker sets the coating of the selected row', { skip }, async () => {
  const app = await openApp(suite.browser, suite.servers);
  await selectRow(app, 0);
  const win = await openWindow(app, 'coating-picker');
  assert.deepEqual(await header(win), ['—', '(none)']);
  await win.locator('.pk-row').first().click();
  assert.equal(await app.page.evaluate(() => window.kestrum.surfaceData[0]._coating), undefined);

  await selectRow(app, 2);
  assert.deepEqual(await header(win), ['S2', '(none)']);
  await win.locator('.pk-source-choice').selectOption('Built-in');
  await win.locator('.pk-filter').fill('ar');
  const names = await win.locator('.pk-row .pk-name').allTextContents();
  assert.deepEqual(names, ['Single-Layer AR', 'Broadband AR']);
  const steps = await historyLength(app);
  await win.locator('.pk-row', { hasText: 'Broadband AR' }).click();
  assert.equal(await app.page.evaluate(() => window.kestrum.surfaceData[2]._coating), 'Broadband AR');
  assert.equal(await historyLength(app), steps + 1);
  assert.deepEqual(await header(win), ['S2', 'Broadband AR']);
  assert.equal(await win.locator('.pk-row.selected .pk-name').textContent(), 'Broadband AR');
  assert.equal(await app.page.evaluate(() => window.kestrum._isDirty), true);
  expectNoErrors(app.errors);
  await app.context.close();
});
