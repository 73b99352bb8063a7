// Every ribbon and title-bar control performs its command exactly once, and
// the keyboard shortcuts reach the right commands.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openPage, dismissStartCard, expectNoErrors, recordCommands, takeCalls, pauseClock,
  resumeClock, until,
} from './harness.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const O = (mode, opts) => ['showPlacementOverlay', opts ? [mode, opts] : [mode]];
const C = (name, args = []) => [name, args];
const P = (key) => C('loadPreset', [key]);

// [where, label (nth match when a label repeats), expected calls]
const CONTROLS = [
  ['quick', 'New', [C('newSystem')]], ['quick', 'Open', [C('openProject')]], ['quick', 'Save', [C('saveProject')]],
  ['quick', 'Undo', [C('undo')]], ['quick', 'Redo', [C('redo')]],
  ['setup', 'Wavelengths', [O('wavelengths')]], ['setup', 'Fields', [O('fields')]], ['setup', 'Aperture', [O('aperture')]],
  ['setup', 'Object Distance', [C('showObjectDistanceDialog')]], ['setup', 'Units', [C('showUnitsDialog')]],
  ['setup', 'Cooke Triplet', [P('cooke-triplet')]], ['setup', 'Tessar', [P('tessar')]],
  ['setup', 'Double Gauss', [P('double-gauss')]], ['setup', 'Petzval', [P('petzval')]],
  ['setup', 'Triplet Telescope', [P('triplet-telescope')]], ['setup', 'Heliar', [P('heliar')]],
  ['setup', 'Erfle Eyepiece', [P('erfle-eyepiece')]], ['setup', 'Cemented Achromat', [P('cemented-achromat')]],
  ['setup', 'Telephoto', [P('telephoto')]], ['setup', 'Telescope Doublet', [P('telescope-doublet')]],
  ['setup', 'IR Triplet', [P('ir-triplet')]], ['setup', 'Navarro Eye', [P('navarro-eye')]],
  ['setup', 'Objective 60×', [P('objective-60x')]], ['setup', 'Open .kst…#0', [C('openProject')]],
  ['setup', 'Hubble', [P('hubble')]], ['setup', 'UV Projection', [P('uv-projection')]],
  ['setup', 'Open .kst…#1', [C('openProject')]], ['setup', 'Save .kst As…', [C('saveProjectAs')]],
  ['setup', 'Export PNG', [C('exportPng')]], ['setup', 'Export CSV', [C('exportCsv')]],
  ['construction', 'AddSurface▾', [C('addSurface')]], ['construction', 'Delete', [C('deleteSurface')]],
  ['construction', 'Duplicate', [C('duplicateSurface')]], ['construction', 'Move Up', [C('moveUp')]],
  ['construction', 'Move Down', [C('moveDown')]], ['construction', 'Surface Type▾', [C('showDropdown', ['<button>', '*'])]],
  ['construction', 'Set Stop', [C('setStop')]], ['construction', 'Glass Picker', [O('glass-picker')]],
  ['construction', 'Glass Catalog', [O('glass-catalog')]], ['construction', 'Custom Glasses', [O('custom-glasses')]],
  ['construction', 'Coating Picker', [O('coating-picker')]], ['construction', 'Coating Catalog', [O('coating-catalog')]],
  ['construction', 'Custom Coating', [O('custom-coating')]],
  ['construction', 'Surface Properties', [C('setSurfacePropertiesIndex', [0]),
    C('_openToolWindow', ['surface-properties', 'Surface Properties', 280, '<fn>'])]],
  ['construction', 'Solves', [O('solves')]], ['construction', 'Pickups', [O('pickups')]],
  ['construction', 'Multi-Config', [C('showModal', ['Multi-Config', '*', { width: 340 }])]],
  ['construction', 'Quick Focus', [C('applyQuickFocus')]], ['construction', 'ApertureShape▾', []],
  ['analysis', 'Spot Diagram', [O('spot-diagram')]], ['analysis', 'Spot Grid', [O('spot-grid')]],
  ['analysis', 'Ray Fan', [O('ray-fan')]], ['analysis', 'Vignetting', [O('vignetting')]],
  ['analysis', 'Distortion', [O('distortion')]], ['analysis', 'Seidel', [O('seidel')]],
  ['analysis', 'Summary', [O('summary')]], ['analysis', 'Chromatic', [O('chromatic')]],
  ['analysis', 'Wavefront / OPD', [O('wavefront')]], ['analysis', 'Strehl Ratio', [C('showStrehlModal')]],
  ['analysis', 'PSF▾', [C('showDropdown', ['<button>', '*'])]], ['analysis', 'MTF▾', [C('showDropdown', ['<button>', '*'])]],
  ['analysis', 'Encircled Energy', [O('encircled-energy')]], ['analysis', 'Ghost', [O('ghost')]],
  ['analysis', 'Rel. Illumination', [O('rel-illumination')]], ['analysis', 'System Properties', [O('system-properties')]],
  ['analysis', 'Depth of Focus', [O('depth-of-focus')]], ['analysis', 'Sampling', [C('showSamplingWindow')]],
  ['analysis', 'Refresh All', [C('refreshAll')]],
  ['optimization', 'Optimization Studio', [O('opt-studio')]], ['optimization', 'Variables', [O('variables')]],
  ['optimization', 'Merit Function▾', [O('merit-function')]], ['optimization', 'DLS', [O('opt-dls')]],
  ['optimization', 'Nelder-Mead', [O('opt-nelder-mead')]], ['optimization', 'Differential Evolution', [O('opt-de')]],
  ['optimization', 'Hybrid', [O('opt-hybrid')]], ['optimization', 'Stop', 'stop'],
  ['tolerancing', 'Tolerance Studio', [O('tol-studio')]], ['tolerancing', 'Table', [O('tol-table')]],
  ['tolerancing', 'Sensitivity', [O('tol-sensitivity')]], ['tolerancing', 'Monte Carlo', [O('tol-monte-carlo')]],
  ['tolerancing', 'Radius', [O('tol-studio', { typeFilter: 'radius' })]],
  ['tolerancing', 'Tilt', [O('tol-table', { typeFilter: 'tilt' })]],
  ['tolerancing', 'Refractive Index', [O('tol-studio', { typeFilter: 'index_n' })]],
  ['tolerancing', 'Thickness', [O('tol-studio', { typeFilter: 'thickness' })]],
  ['tolerancing', 'Decenter', [O('tol-table', { typeFilter: 'decenter' })]],
  ['tolerancing', 'Inverse Sensitivity', [O('inv-sensitivity')]], ['tolerancing', 'Budget', [O('tol-budget')]],
  ['view', '2D Layout', [O('layout')]], ['view', 'System Tree', [O('system-tree')]],
  ['view', 'Surface Table', [O('surface-table')]], ['view', 'Properties', [C('showPropertiesDialog')]],
  ['view', 'Reset Layout', [C('resetLayout')]], ['view', 'Full Screen', [C('toggleFullScreen')]],
  ['view', 'Destroy Window', [C('showSelectionOverlay')]], ['view', 'Export PNG', [C('exportPng')]],
  ['view', 'Export CSV', [C('exportCsv')]], ['view', 'Shortcuts', [C('showShortcutsDialog')]],
  ['view', 'About', [C('showAboutDialog')]], ['view', 'Updates', [C('showUpdatesDialog')]],
  ['bug', 'Report Bug', [C('showBugReportDialog')]],
];

const RECORDED = [...new Set(CONTROLS.flatMap(([, , calls]) => (Array.isArray(calls) ? calls.map((c) => c[0]) : [])))];

// Clicks one control in the page (switching to its tab first).
async function clickControl(page, where, label) {
  return page.evaluate(({ where, label }) => {
    const [text, nth] = label.includes('#') ? label.split('#') : [label, '0'];
    let el = null;
    if (where === 'quick') el = document.querySelector(`#ribbon-quick button[title="${text}"]`);
    else if (where === 'bug') el = document.getElementById('btn-report-bug');
    else {
      document.querySelector(`.ribbon-tab[data-tab="${where}"]`).click();
      const all = [...document.querySelectorAll(`#tab-${where} .ribbon-btn-sm, #tab-${where} .ribbon-btn-lg`)]
        .filter((b) => b.textContent.trim() === text);
      el = all[Number(nth)];
    }
    if (!el) return false;
    el.click();
    return true;
  }, { where, label });
}

function matches(actual, expected) {
  if (expected === '*') return true;
  if (Array.isArray(expected)) return Array.isArray(actual) && actual.length === expected.length
    && expected.every((e, i) => matches(actual[i], e));
  if (expected && typeof expected === 'object') return JSON.stringify(actual) === JSON.stringify(expected);
  return actual === expected;
}

test('bindings: each of the 100 controls makes exactly its one call', async () => {
  const { page, context, errors } = await openPage(browser, server.url, { commandRequests: true });
  await dismissStartCard(page);
  await recordCommands(page, [...RECORDED, 'setSurfacePropertiesIndex']);
  const hasBridge = await page.evaluate(() => typeof window.nativeBridge?.invoke === 'function');
  const stopRequests = [];
  await page.route('**/api/invoke/stop_optimization', (route) => {
    stopRequests.push(route.request().postData());
    route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'refused' }) });
  });
  let clicked = 0;
  // The page's clock stands; after each click it moves on past the longest
  // delay a control's call waits (Refresh All's 200 ms).
  await pauseClock(page);
  for (const [where, label, expected] of CONTROLS) {
    assert.ok(await clickControl(page, where, label), `control ${where}/${label} exists`);
    clicked += 1;
    await page.clock.runFor(250);
    const calls = await takeCalls(page);
    if (expected === 'stop') {
      assert.deepEqual(calls, [], 'Stop calls no page command');
      if (hasBridge) await until(() => stopRequests.length > 0, 'the stop request');
      continue;
    }
    assert.equal(calls.length, expected.length, `${where}/${label}: ${JSON.stringify(calls)}`);
    expected.forEach(([name, args], i) => {
      assert.equal(calls[i].name, name, `${where}/${label}`);
      assert.ok(matches(calls[i].args, args), `${where}/${label}: ${JSON.stringify(calls[i].args)}`);
    });
  }
  assert.equal(clicked, 100);
  assert.equal(stopRequests.length, hasBridge ? 1 : 0, 'Stop sends stop_optimization once');
  await resumeClock(page);

  // Inert controls: launchers, Collapse All, the layout's three icon buttons.
  await page.evaluate(() => {
    for (const tab of document.querySelectorAll('.ribbon-tab')) {
      tab.click();
      document.querySelectorAll('.tab-content.active .ribbon-launcher').forEach((l) => l.click());
    }
    for (const title of ['Collapse All', 'Zoom In', 'Zoom Out', 'Fit Screen']) {
      document.querySelector(`.panel-titlebar button[title="${title}"]`).click();
    }
    // Unknown actions and missing targets do nothing.
    const junk = document.createElement('div');
    junk.innerHTML = '<button data-action="no-such-action">x</button><button data-action="panel-close" data-target="nope">y</button>'
      + '<button data-action="panel-save-png">z</button><button data-action="analysis">w</button>';
    document.body.appendChild(junk);
    junk.querySelectorAll('button').forEach((b) => b.click());
    junk.remove();
  });
  assert.deepEqual(await takeCalls(page), []);
  // The rejected stop request is the only "error" the browser itself logs.
  expectNoErrors(errors.filter((e) => !/status of 400/.test(e)));
  await context.close();
});

test('keys: shortcuts reach their commands and spare text fields', async () => {
  const { page, context, errors } = await openPage(browser, server.url);
  await dismissStartCard(page);
  await page.evaluate(() => { window.__marker = 'same-page'; });

  // F5 starts the spot-diagram placement without reloading.
  await page.keyboard.press('F5');
  assert.equal(await page.textContent('.overlay-label'), 'Place: Spot Diagram');
  assert.equal(await page.evaluate(() => window.__marker), 'same-page');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.overlay-label').count(), 0);

  // F6 selects the MTF mode and marks only the MTF analysis buttons.
  await page.keyboard.press('F6');
  const marked = await page.evaluate(() => ({
    mode: window.kestrum.currentAnalysisMode,
    marked: [...document.querySelectorAll('.active-analysis')].map((b) => b.dataset.analysis),
  }));
  assert.equal(marked.mode, 'mtf');
  assert.ok(marked.marked.length >= 1 && marked.marked.every((m) => m === 'mtf'), JSON.stringify(marked));

  await recordCommands(page, ['undo', 'redo', 'newSystem', 'openProject', 'saveProject', 'saveProjectAs',
    'addSurface', 'duplicateSurface', 'deleteSurface', 'setSelectedRowIndex']);
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.id = 'probe-input';
    document.body.appendChild(input);
  });
  const press = (spec) => page.evaluate((s) => {
    const target = s.inInput ? document.getElementById('probe-input') : document.body;
    if (s.inInput) target.focus(); else document.activeElement?.blur();
    target.dispatchEvent(new KeyboardEvent('keydown', {
      key: s.key, ctrlKey: !!s.ctrl, shiftKey: !!s.shift, bubbles: true, cancelable: true,
    }));
  }, spec);
  const KEYS = [
    [{ key: 'z', ctrl: true, inInput: true }, []],
    [{ key: 'n', ctrl: true, inInput: true }, []],
    [{ key: 'z', ctrl: true }, ['undo']],
    [{ key: 'y', ctrl: true }, ['redo']],
    [{ key: 'Z', ctrl: true, shift: true }, ['redo']],
    [{ key: 'S', ctrl: true, shift: true }, ['saveProjectAs']],
    [{ key: 'S', ctrl: true }, ['saveProject']],
    [{ key: 's', ctrl: true }, ['saveProject']],
    [{ key: 'n', ctrl: true }, ['newSystem']],
    [{ key: 'o', ctrl: true }, ['openProject']],
    [{ key: 'Insert' }, ['addSurface']],
    [{ key: 'i', ctrl: true }, ['addSurface']],
    [{ key: 'd', ctrl: true }, ['duplicateSurface']],
    [{ key: 'ArrowDown' }, []],
    [{ key: 'ArrowUp' }, []],
    [{ key: 'Delete' }, []],
  ];
  await page.evaluate(() => document.querySelectorAll('#surface-tbody tr.selected').forEach((r) => r.classList.remove('selected')));
  for (const [spec, expected] of KEYS) {
    await press(spec);
    const calls = await takeCalls(page);
    assert.deepEqual(calls.map((c) => c.name), expected, JSON.stringify(spec));
  }
  // With a selected row, Delete in a text field still deletes nothing; outside it deletes.
  await page.evaluate(() => {
    const tbody = document.getElementById('surface-tbody');
    window.__savedRows = tbody.innerHTML;
    tbody.innerHTML = '<tr data-row-index="0"><td>OBJ</td></tr><tr data-row-index="1" class="selected"><td>1</td></tr>'
      + '<tr data-row-index="2"><td>IMG</td></tr>';
  });
  await press({ key: 'Delete', inInput: true });
  assert.deepEqual((await takeCalls(page)).map((c) => c.name), []);
  await press({ key: 'ArrowDown' });
  assert.deepEqual(await takeCalls(page), [{ name: 'setSelectedRowIndex', args: [2] }]);
  assert.equal(await page.evaluate(() => document.querySelector('#surface-tbody tr.selected').dataset.rowIndex), '2');
  await press({ key: 'Delete' });
  assert.deepEqual((await takeCalls(page)).map((c) => c.name), ['deleteSurface']);
  // While the modal dialog is open the page's shortcuts rest.
  await page.evaluate(() => { window.kestrum.showModal('Pause', '<p>x</p>'); });
  for (const spec of [{ key: 'Delete' }, { key: 'n', ctrl: true }, { key: 'z', ctrl: true }, { key: 'ArrowUp' }]) await press(spec);
  assert.deepEqual(await takeCalls(page), []);
  await page.keyboard.press('Escape');
  await page.evaluate(() => { document.getElementById('surface-tbody').innerHTML = window.__savedRows; });
  expectNoErrors(errors);
  await context.close();
});
