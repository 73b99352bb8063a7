// Number entry: one rule reads every numeric cell of the page. A text that
// does not read whole as a finite number is refused with a status message
// naming the cell, and the cell keeps its value. At 1280 × 720.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startKestrum, launchBrowser, openPage, dismissStartCard, expectNoErrors, pageIdle } from './harness.mjs';
import { recordStatus } from './bridge_helpers.mjs';

const VIEWPORT = { width: 1280, height: 720 };
let server;
let browser;
let app;

before(async () => {
  server = await startKestrum();
  browser = await launchBrowser();
  app = await openPage(browser, server.url, { viewport: VIEWPORT });
  await dismissStartCard(app.page);
  await app.page.waitForFunction(() => !!window.kestrum._cachedParaxial);
});
after(async () => { await browser?.close(); await server?.close(); });

// [typed text, rule, expected value or the refusal's problem]
const RULE_CASES = [
  ['22,5', {}, { problem: 'is not a number' }],
  ['1e400', {}, { problem: 'is too large to be a number' }],
  ['-1e400', { infinity: true }, { problem: 'is too large to be a number' }],
  ['12.5mm', {}, { problem: 'is not a number' }],
  ['0x10', {}, { problem: 'is not a number' }],
  ['1,000', {}, { problem: 'is not a number' }],
  ['NaN', {}, { problem: 'is not a number' }],
  ['Infinity', {}, { problem: 'is not a number' }],
  ['inf', { infinity: true }, { problem: 'is not a number' }],
  ['', {}, { problem: 'is empty' }],
  ['2.5', { integer: true }, { problem: 'is not a whole number' }],
  ['-1', { min: 0 }, { problem: 'cannot be negative' }],
  ['0', { above: 0 }, { problem: 'must be above 0' }],
  ['7', { max: 5 }, { problem: 'must be at most 5' }],
  ['INFINITY', { infinity: true }, { value: Infinity }],
  ['-infinity', { infinity: true }, { value: -Infinity }],
  ['', { blank: 7 }, { value: 7 }],
  [' 4.5 ', {}, { value: 4.5 }],
  ['\u22123', {}, { value: -3 }],
  ['+2', {}, { value: 2 }],
  ['1.5e3', {}, { value: 1500 }],
  ['.5', {}, { value: 0.5 }],
  ['5.', {}, { value: 5 }],
  ['0', { min: 0 }, { value: 0 }],
];

test('the entry rule: what reads and what is refused', async () => {
  const answers = await app.page.evaluate(async (cases) => {
    const { readNumber } = await import(new URL('shell/entry.js', document.baseURI).href);
    return cases.map(([text, rule]) => {
      const r = readNumber(text, rule);
      // JSON has no infinity: say it in words.
      return r.ok ? { value: Number.isFinite(r.value) ? r.value : String(r.value) } : { problem: r.problem };
    });
  }, RULE_CASES);
  RULE_CASES.forEach(([text, rule, want], i) => {
    const expected = 'value' in want && !Number.isFinite(want.value) ? { value: String(want.value) } : want;
    assert.deepEqual(answers[i], expected, `${JSON.stringify(text)} with ${JSON.stringify(rule)}`);
  });
});

const k = (page, fn, arg) => page.evaluate(fn, arg);
const closeAll = (page) => k(page, () => { for (const p of [...window.kestrum._popupPanels]) window.kestrum.closePopupPanel(p); });
const popup = (mode) => async (page) => {
  await k(page, (m) => window.kestrum.createPopupPanel(m, 640, 400), mode);
  await pageIdle(page);
};

// Each numeric cell of the page: how to reach it, the field, how the typed
// text is committed, the state that must stay as it was, and the cell's
// name in the refusal. Every case types a text that does not read.
const CELLS = [
  { name: 'table radius', typed: '22,5', cell: 'S1 Radius',
    open: async (page) => page.locator('#surface-tbody tr[data-row-index="1"] td[data-field="radius"]').dblclick(),
    field: '#surface-tbody .cell-edit-input', commit: 'Enter', state: () => window.kestrum.surfaceData[1].radius },
  { name: 'table thickness', typed: '1e400', cell: 'S2 Thickness',
    open: async (page) => page.locator('#surface-tbody tr[data-row-index="2"] td[data-field="thick"]').dblclick(),
    field: '#surface-tbody .cell-edit-input', commit: 'Enter', state: () => window.kestrum.surfaceData[2].thick },
  { name: 'table semi-diameter', typed: '7,5', cell: 'S1 Semi-diameter',
    open: async (page) => page.locator('#surface-tbody tr[data-row-index="1"] td[data-field="sd"]').dblclick(),
    field: '#surface-tbody .cell-edit-input', commit: 'Enter', state: () => window.kestrum.surfaceData[1].sd },
  { name: 'wavelength', typed: '550nm', cell: 'Wavelength 1 (nm)', open: popup('wavelengths'),
    field: '.wl-input >> nth=0', commit: 'Tab', state: () => window.kestrum.systemState.wavelengths },
  { name: 'field angle', typed: '1e400', cell: 'Field 2 (°)', open: popup('fields'),
    field: '.field-input >> nth=1', commit: 'Tab', state: () => window.kestrum.systemState.fields },
  { name: 'aperture value', typed: '10,5', cell: 'Entrance Pupil Diameter', open: popup('aperture'),
    field: '.apt-value', commit: 'Tab', state: () => [window.kestrum.systemState.apertureType, window.kestrum.systemState.apertureValue] },
  { name: 'object distance', typed: '1e400', cell: 'Object distance',
    open: async (page) => { k(page, () => window.kestrum.showObjectDistanceDialog()); await page.locator('#objdist-input').waitFor(); },
    field: '#objdist-input', commit: { click: '#modal-ok' }, state: () => window.kestrum.surfaceData[0].thick },
  { name: 'conic constant', typed: '-1,5', cell: 'S1 Conic k',
    open: async (page) => {
      await k(page, () => { const r = window.kestrum.surfaceData[1]; r.type = 'Conic'; r.k = -0.5; window.kestrum.refreshAll(); window.kestrum.openSurfaceProperties(1); });
      await page.locator('.sp-k').waitFor();
    },
    field: '.sp-k', commit: { click: '.sp-apply' }, state: () => window.kestrum.surfaceData[1].k },
  { name: 'pickup scale', typed: '2x', cell: 'Pickup scale',
    open: async (page) => { await k(page, () => window.kestrum.openPickupManager(1, 'radius')); await page.locator('.pickup-scale').waitFor(); },
    field: '.pickup-scale', commit: { click: '.pickup-window button:has-text("Add Pickup")' }, state: () => window.kestrum.systemState.pickups },
  { name: 'sampling rings', typed: '2.5', cell: 'Sampling Rings',
    open: async (page) => { await k(page, () => window.kestrum.showSamplingWindow()); await page.locator('.sampling-n').waitFor(); },
    field: '.sampling-n', commit: 'Tab', state: () => window.kestrum._samplingState.n },
  { name: 'variable dialog bound', typed: '4,4', cell: 'S1 Radius Min',
    open: async (page) => { k(page, () => window.kestrum.openVariableDialog(1)); await page.locator('#optv-r-min').waitFor(); },
    field: '#optv-r-min', commit: { click: '#modal-ok' }, state: () => window.kestrum.surfaceData[1].radVar.min },
  { name: 'variables panel bound', typed: '0x5', cell: 'S3 T Max',
    open: async (page) => {
      await popup('variables')(page);
      await page.locator('.optv-on[data-row="3"][data-key="thickVar"]').check();
    },
    field: '.optv-bound[data-row="3"][data-key="thickVar"][data-side="max"]', commit: 'Tab', state: () => window.kestrum.surfaceData[3].thickVar.max },
  { name: 'studio operand weight', typed: '1e400', cell: 'Weight',
    open: async (page) => { await popup('opt-studio')(page); await page.locator('.os-add').click(); },
    field: '.osf-weight', commit: { click: '.osf-save' }, state: () => window.kestrum.optOperands.length },
  { name: 'merit operand target', typed: '0,1', cell: 'Target',
    open: async (page) => { await popup('merit-function')(page); await page.locator('.mf-add').click(); },
    field: '.opf-target', commit: { click: '.mf-save' }, state: () => window.kestrum.optOperands.length },
  { name: 'optimiser iterations', typed: '2.5', cell: 'Max Iterations',
    open: async (page) => { await k(page, () => { window.kestrum.surfaceData[1].radVar.enabled = true; }); await popup('opt-dls')(page); },
    field: '.opt-input[data-id="maxIters"]', commit: { click: '.opt-run' }, state: () => document.querySelector('.opt-iter')?.textContent ?? '' },
  { name: 'tolerance delta', typed: '0,01', cell: 'S1 Radius ±δ', open: popup('tol-table'),
    field: '.tol-delta >> nth=0', commit: 'Tab', state: () => document.querySelector('.tol-delta').value },
  { name: 'Monte Carlo N', typed: '1e400', cell: 'Monte Carlo N', open: popup('tol-monte-carlo'),
    field: '.tol-n', commit: 'Tab', state: () => document.querySelector('.tol-n').dataset.count ?? '500' },
  { name: 'through-focus range', typed: '0,2', cell: 'Through-focus range (mm)',
    open: async (page) => {
      await popup('through-focus-mtf')(page);
      // The panel computes once by itself: the refused run comes after it.
      await page.waitForFunction(() => !['', 'Computing…'].includes(document.querySelector('[data-role="tf-status"]')?.textContent ?? ''));
    },
    field: '[data-role="tf-range"]', commit: { click: 'button:has-text("Compute")' }, state: () => document.querySelector('[data-role="tf-status"]').textContent },
  { name: 'coating layer thickness', typed: '99,6', cell: 'Layer 1 thickness (nm)',
    open: async (page) => { await popup('custom-coating')(page); await page.locator('.ce-add').click(); },
    field: '.ce-thick', commit: 'Tab', state: () => document.querySelector('.ce-thick').value },
];

test('every numeric cell refuses a text that does not read, names itself and keeps its value', async () => {
  const { page, errors } = app;
  await recordStatus(page);
  for (const c of CELLS) {
    await closeAll(page);
    await k(page, () => window.kestrum.setStatus('Ready'));
    await c.open(page);
    // Typing through a refresh's redraw is the next test's business: here
    // the window is settled before the text goes in.
    await pageIdle(page);
    const field = page.locator(c.field).first();
    await field.waitFor();
    const before = JSON.stringify(await page.evaluate(c.state));
    await field.fill(c.typed);
    await k(page, () => { window.__statusLog = []; });
    if (typeof c.commit === 'string') await field.press(c.commit);
    else await page.locator(c.commit.click).first().click();
    // The first text the commit shows (Ready may be back by the time it is
    // read).
    const status = await page.waitForFunction(() => window.__statusLog.find((e) => e.text !== 'Ready')?.text)
      .then((found) => found.jsonValue(), (e) => { throw new Error(`${c.name}: no status after the commit (${e.message})`); });
    assert.match(status, new RegExp(`^${c.cell.replace(/[()±]/g, '\\$&')} "${c.typed}" (is not|is too large|is not a whole)`), `${c.name}: ${status}`);
    assert.equal(JSON.stringify(await page.evaluate(c.state)), before, `${c.name}: the value is kept`);
  }
  await closeAll(page);
  expectNoErrors(errors);
});

test('a refused thickness leaves the design as it was: same focal length, no crossing', async () => {
  const { page } = app;
  const efl = await k(page, () => window.kestrum._cachedParaxial.efl);
  await page.locator('#surface-tbody tr[data-row-index="4"] td[data-field="thick"]').dblclick();
  await page.locator('#surface-tbody .cell-edit-input').fill('1e400');
  await page.locator('#surface-tbody .cell-edit-input').press('Enter');
  assert.match(await page.locator('#status-ready-text').textContent(), /^S4 Thickness "1e400" is too large to be a number: kept /);
  assert.equal(await k(page, () => window.kestrum._cachedParaxial.efl), efl);
  assert.equal(await page.locator('#stat-lens-errors').isVisible(), false);
});

// Marks the drawn window stale, runs `fn` in the page and waits until the
// window is drawn anew and the page's commands are answered.
async function redrawn(page, view, fn, arg) {
  await k(page, (sel) => { document.querySelector(sel).dataset.stale = '1'; }, view);
  await k(page, fn, arg);
  await page.waitForFunction((sel) => { const v = document.querySelector(sel); return v && !v.dataset.stale; }, view);
  await pageIdle(page);
}

const refreshElsewhere = () => { window.kestrum.surfaceData[4].thick += 0.25; return window.kestrum.refreshAll(); };

// A window drawn from the design, redrawn by the refresh's answers while a
// text is typed and not yet applied: the text, the focus and the caret stay,
// and applying writes what was typed.
const KEPT = [
  { name: 'Surface Properties conic', view: '.sp-view', field: '.sp-k', typed: '-1.25',
    open: async (page) => {
      await k(page, () => { const r = window.kestrum.surfaceData[1]; r.type = 'Conic'; r.k = -0.5; window.kestrum.selectSurfaceRow(1); window.kestrum.openSurfaceProperties(1); });
    },
    commit: { click: '.sp-apply' }, state: () => window.kestrum.surfaceData[1].k, want: -1.25 },
  { name: 'variables panel bound', view: '.optv-panel', field: '.optv-bound[data-row="3"][data-key="thickVar"][data-side="max"]', typed: '31.5',
    open: async (page) => {
      await popup('variables')(page);
      const on = page.locator('.optv-on[data-row="3"][data-key="thickVar"]');
      if (!(await on.isChecked())) await on.check();
    },
    commit: 'Tab', state: () => window.kestrum.surfaceData[3].thickVar.max, want: 31.5 },
  { name: 'studio operand form', view: '.os-var', field: '.osf-weight', typed: '2.5',
    open: async (page) => { await popup('opt-studio')(page); await page.locator('.os-add').click(); },
    commit: { click: '.osf-save' }, state: () => window.kestrum.optOperands.at(-1).weight, want: 2.5 },
];

test('a refresh that redraws a window keeps what is typed and not yet applied', async () => {
  const { page, errors } = app;
  for (const c of KEPT) {
    await closeAll(page);
    await c.open(page);
    await pageIdle(page);
    const field = page.locator(c.field).first();
    await field.fill(c.typed);
    await field.press('Home');
    await redrawn(page, c.view, refreshElsewhere);
    assert.equal(await field.inputValue(), c.typed, `${c.name}: the typed text stays`);
    const focus = await k(page, (sel) => {
      const el = document.activeElement;
      return { here: el === document.querySelector(sel.split(' >> ')[0]), caret: el.selectionStart };
    }, c.field);
    assert.deepEqual(focus, { here: true, caret: 0 }, `${c.name}: the focus and caret stay`);
    if (typeof c.commit === 'string') await field.press(c.commit);
    else await page.locator(c.commit.click).first().click();
    await pageIdle(page);
    assert.equal(await page.evaluate(c.state), c.want, `${c.name}: the design has the typed value`);
  }
  await closeAll(page);
  expectNoErrors(errors);
});

// A redraw for another row or type, or after the design changed under the
// field, starts fresh: the window shows the design.
const FRESH = [
  ['another row', () => window.kestrum.selectSurfaceRow(2), '-0.3'],
  ['another type on the same row', () => { window.kestrum.surfaceData[1].type = 'OddAsphere'; return window.kestrum.refreshAll(); }, '-0.5'],
  ['the same row changed under the field', () => { window.kestrum.surfaceData[1].k = -2; return window.kestrum.refreshAll(); }, '-2'],
];

test('a Surface Properties redraw for another row, type or value starts fresh', async () => {
  const { page, errors } = app;
  for (const [name, change, shown] of FRESH) {
    await closeAll(page);
    await k(page, () => {
      const rows = window.kestrum.surfaceData;
      Object.assign(rows[1], { type: 'Conic', k: -0.5 });
      Object.assign(rows[2], { type: 'Conic', k: -0.3 });
      window.kestrum.selectSurfaceRow(1);
      window.kestrum.openSurfaceProperties(1);
    });
    await pageIdle(page);
    await page.locator('.sp-k').fill('-1.25');
    await redrawn(page, '.sp-view', change);
    assert.equal(await page.locator('.sp-k').inputValue(), shown, name);
  }
  await closeAll(page);
  await k(page, () => { for (const i of [1, 2]) Object.assign(window.kestrum.surfaceData[i], { type: 'Standard', k: 0 }); window.kestrum.selectSurfaceRow(-1); });
  expectNoErrors(errors);
});

const openSampling = async (page) => { await k(page, () => window.kestrum.showSamplingWindow()); await page.locator('.sampling-n').waitFor(); };
const openCoating = async (page) => {
  await popup('custom-coating')(page);
  await page.locator('.ce-add').click();
  await pageIdle(page);
  coatingRuns.length = 0;
};
const samplingCount = (page) => k(page, () => window.kestrum._samplingState.n);
// The first layer's thickness of each R/T curve the coating editor asked
// for since it opened (the editor keeps its layers from one opening to the
// next; the typed cell is the first).
const coatingRuns = [];
const firstLayers = async () => coatingRuns.map((t) => t[0]);

// Texts typed key by key, then committed with Tab: what the cell holds after
// every key, and after the commit. A text on its way ("22", "1e40", "99,")
// is never taken; only a whole text that reads is.
const KEYED = [
  { name: 'sampling rings', open: openSampling, field: '.sampling-n', typed: '22,5', state: samplingCount,
    refused: 'Sampling Rings "22,5" is not a number: kept 6', after: 6 },
  { name: 'sampling rings', open: openSampling, field: '.sampling-n', typed: '8', state: samplingCount, after: 8 },
  { name: 'coating thickness', open: openCoating, field: '.ce-thick', typed: '1e400', state: firstLayers,
    refused: 'Layer 1 thickness (nm) "1e400" is too large to be a number: kept 100', after: [] },
  { name: 'coating thickness', open: openCoating, field: '.ce-thick', typed: '99,6', state: firstLayers,
    refused: 'Layer 1 thickness (nm) "99,6" is not a number: kept 100', after: [] },
  { name: 'coating thickness', open: openCoating, field: '.ce-thick', typed: '99.6', state: firstLayers, after: [99.6] },
];

test('a text typed key by key is read whole on commit, never part way', async () => {
  // Commands as requests, so that the coating editor's runs can be counted.
  const { page, context, errors } = await openPage(browser, server.url, { viewport: VIEWPORT, commandRequests: true });
  await dismissStartCard(page);
  await page.waitForFunction(() => !!window.kestrum._cachedParaxial);
  page.on('request', (r) => {
    if (r.url().endsWith('/api/invoke/compute_coating_tmm')) coatingRuns.push(JSON.parse(r.postData()).layers.map((l) => l.thickness_nm));
  });
  await recordStatus(page);
  await k(page, () => { window.kestrum._samplingState.pattern = 'hexapolar'; window.kestrum._samplingState.n = 6; });
  for (const c of KEYED) {
    await closeAll(page);
    await c.open(page);
    const field = page.locator(c.field).first();
    const before = await c.state(page);
    await field.selectText();
    await page.keyboard.press('Delete');
    for (const key of c.typed) {
      await page.keyboard.type(key);
      assert.deepEqual(await c.state(page), before, `${c.name}: "${key}" of "${c.typed}" changed nothing yet`);
    }
    await k(page, () => { window.__statusLog = []; });
    await field.press('Tab');
    await pageIdle(page);
    assert.deepEqual(await c.state(page), c.after, `${c.name} "${c.typed}"`);
    if (c.refused) {
      assert.equal(await page.evaluate(() => window.__statusLog.find((e) => e.text !== 'Ready')?.text), c.refused, c.name);
      assert.equal(await field.inputValue(), c.refused.replace(/.*: kept /, ''), `${c.name}: the field shows what it kept`);
    }
  }
  expectNoErrors(errors);
  await context.close();
});
