// The ribbon: quick-access buttons, six tabs of grouped buttons and the
// pinned Report Bug button. The markup is built from the tables below when
// the module loads, so the document is complete before start-up runs.
import { glyphSvg } from './glyphs.js';
import { callCommand } from './registry.js';

// Button helpers: S = small (two to a column), L = large (alone in a column).
const S = (label, glyph, extra = {}) => ({ size: 'S', label, glyph, ...extra });
const L = (label, glyph, extra = {}) => ({ size: 'L', label, glyph, ...extra });
const preset = (label, key) => S(label, 'category', { action: 'load-preset', preset: key });
const analysis = (size, label, glyph, mode, extra = {}) =>
  ({ size, label, glyph, action: 'analysis', analysis: mode, ...extra });

export const QUICK_ACCESS = [
  { title: 'New', glyph: 'note_add' },
  { title: 'Open', glyph: 'folder_open' },
  { title: 'Save', glyph: 'save' },
  { title: 'Undo', glyph: 'undo', action: 'undo' },
  { title: 'Redo', glyph: 'redo', action: 'redo' },
];

// Each group is a list of button columns.
export const RIBBON_TABS = [
  { key: 'setup', label: 'Setup', groups: [
    { name: 'Specification', launcher: 'Specification dialog', columns: [
      [S('Wavelengths', 'waves'), S('Fields', 'scatter_plot')],
      [S('Aperture', 'camera'), S('Object Distance', 'straighten')],
      [S('Units', 'square_foot')]] },
    { name: 'Simple Examples', columns: [
      [preset('Cooke Triplet', 'cooke-triplet'), preset('Tessar', 'tessar')],
      [preset('Double Gauss', 'double-gauss'), preset('Petzval', 'petzval')],
      [preset('Triplet Telescope', 'triplet-telescope'), preset('Heliar', 'heliar')]] },
    { name: 'Medium Examples', columns: [
      [preset('Erfle Eyepiece', 'erfle-eyepiece'), preset('Cemented Achromat', 'cemented-achromat')],
      [preset('Telephoto', 'telephoto'), preset('Telescope Doublet', 'telescope-doublet')],
      [preset('IR Triplet', 'ir-triplet'), preset('Navarro Eye', 'navarro-eye')]] },
    { name: 'Complex Examples', columns: [
      [preset('Objective 60×', 'objective-60x'), S('Open .kst…', 'folder_open', { action: 'open-file' })],
      [preset('Hubble', 'hubble'), preset('UV Projection', 'uv-projection')]] },
    { name: 'Import / Export', launcher: 'Import/Export dialog', columns: [
      [S('Open .kst…', 'folder_open'), S('Save .kst As…', 'save')],
      [S('Export PNG', 'download'), S('Export CSV', 'download')]] },
  ] },
  { key: 'construction', label: 'Construction', groups: [
    { name: 'Surfaces', launcher: 'Surfaces dialog', columns: [
      [L('Add Surface', 'add_circle', { action: 'add-surface', dropdown: true, lines: ['Add', 'Surface'] })],
      [S('Delete', 'delete', { action: 'delete-surface' }), S('Duplicate', 'content_copy', { action: 'duplicate-surface' })],
      [S('Move Up', 'arrow_upward', { action: 'move-up' }), S('Move Down', 'arrow_downward', { action: 'move-down' })],
      [S('Surface Type', 'layers', { action: 'surface-type-dropdown', dropdown: true }),
        S('Set Stop', 'radio_button_checked', { action: 'set-stop' })]] },
    { name: 'Materials', launcher: 'Materials dialog', columns: [
      [S('Glass Picker', 'diamond'), S('Glass Catalog', 'menu_book')],
      [S('Custom Glasses', 'palette')]] },
    { name: 'Coatings', launcher: 'Coatings dialog', columns: [
      [S('Coating Picker', 'gradient'), S('Coating Catalog', 'menu_book')],
      [S('Custom Coating', 'palette')]] },
    { name: 'Advanced', columns: [
      [S('Surface Properties', 'tune'), S('Solves', 'link')],
      [S('Pickups', 'sync_alt'), S('Multi-Config', 'view_column')],
      [S('Quick Focus', 'center_focus_strong')]] },
    { name: 'Apertures', columns: [
      [L('Aperture Shape', 'radio_button_checked', { dropdown: true, lines: ['Aperture', 'Shape'] })]] },
  ] },
  { key: 'analysis', label: 'Analysis', groups: [
    { name: 'Ray Distribution', columns: [
      [analysis('L', 'Spot Diagram', 'grain', 'spot-diagram')],
      [analysis('S', 'Spot Grid', 'scatter_plot', 'spot-grid'), analysis('S', 'Ray Fan', 'multiline_chart', 'ray-fan')],
      [analysis('S', 'Vignetting', 'vignette', 'vignetting'), analysis('S', 'Distortion', 'straighten', 'distortion')]] },
    { name: 'Aberrations', columns: [
      [analysis('S', 'Seidel', 'bar_chart', 'seidel'), analysis('S', 'Summary', 'table_chart', 'summary')],
      [analysis('S', 'Chromatic', 'palette', 'chromatic')]] },
    { name: 'Wavefront', columns: [
      [analysis('L', 'Wavefront / OPD', 'terrain', 'wavefront')],
      [analysis('L', 'Strehl Ratio', 'center_focus_strong', 'strehl')]] },
    { name: 'PSF / MTF', columns: [
      [analysis('S', 'PSF', 'blur_on', 'psf', { dropdown: true }),
        analysis('S', 'MTF', 'show_chart', 'mtf', { dropdown: true, id: 'ribbon-btn-mtf' })]] },
    { name: 'Energy & Ghosts', columns: [
      [analysis('S', 'Encircled Energy', 'donut_large', 'encircled-energy'), analysis('S', 'Ghost', 'flare', 'ghost')],
      [analysis('S', 'Rel. Illumination', 'vignette', 'rel-illumination')]] },
    { name: 'Paraxial', columns: [
      [analysis('S', 'System Properties', 'info', 'system-properties'),
        analysis('S', 'Depth of Focus', 'own-depth-of-focus', 'depth-of-focus')]] },
    { name: 'Pupil Fill', columns: [[L('Sampling', 'own-sampling', { action: 'sampling-settings' })]] },
    { name: 'Refresh', columns: [[L('Refresh All', 'refresh', { action: 'refresh-all' })]] },
  ] },
  { key: 'optimization', label: 'Optimization', groups: [
    { name: 'Quick Start', columns: [[L('Optimization Studio', 'rocket_launch')]] },
    { name: 'Setup', columns: [[L('Variables', 'tune')], [L('Merit Function', 'functions', { dropdown: true })]] },
    { name: 'Local Optimization', columns: [[S('DLS', 'compress'), S('Nelder-Mead', 'polyline')]] },
    { name: 'Global Optimization', columns: [[S('Differential Evolution', 'speed'), S('Hybrid', 'merge_type')]] },
    { name: 'Control', columns: [[L('Stop', 'stop_circle')]] },
  ] },
  { key: 'tolerancing', label: 'Tolerancing', groups: [
    { name: 'Quick Start', columns: [[L('Tolerance Studio', 'rule')]] },
    { name: 'Windows', columns: [
      [S('Table', 'table_chart'), S('Sensitivity', 'analytics')],
      [S('Monte Carlo', 'shuffle')]] },
    { name: 'Tolerance Types', columns: [
      [S('Radius', 'donut_large'), S('Tilt', 'swap_vert')],
      [S('Refractive Index', 'diamond'), S('Thickness', 'straighten')],
      [S('Decenter', 'arrow_upward')]] },
    { name: 'Advanced', columns: [[S('Inverse Sensitivity', 'analytics'), S('Budget', 'calculate')]] },
  ] },
  { key: 'view', label: 'View', groups: [
    { name: 'Panels', columns: [
      [S('2D Layout', 'dashboard', { action: 'toggle-layout' }), S('System Tree', 'account_tree', { action: 'toggle-sidebar' })],
      [S('Surface Table', 'table_chart', { action: 'toggle-table' }), S('Properties', 'info', { action: 'toggle-properties' })]] },
    { name: 'Window', columns: [
      [S('Reset Layout', 'dashboard', { action: 'reset-layout' }), S('Full Screen', 'fullscreen', { action: 'full-screen' })],
      [S('Destroy Window', 'close', { action: 'destroy-window' })]] },
    { name: 'Export', columns: [[S('Export PNG', 'download'), S('Export CSV', 'download')]] },
    { name: 'Help', columns: [
      [S('Shortcuts', 'keyboard'), S('About', 'info')],
      [S('Updates', 'download', { action: 'show-updates' })]] },
  ] },
];

function attr(name, value) {
  return value == null ? '' : ` ${name}="${String(value).replace(/&/g, '&amp;').replace(/"/g, '&quot;')}"`;
}

function buttonHtml(b) {
  const large = b.size === 'L';
  const classes = [large ? 'ribbon-btn-lg' : 'ribbon-btn-sm'];
  if (b.dropdown) classes.push('dropdown-btn');
  const label = b.lines ? b.lines.join('<br>') : b.label;
  return `<button type="button" class="${classes.join(' ')}"${attr('id', b.id)}${attr('data-action', b.action)}`
    + `${attr('data-preset', b.preset)}${attr('data-analysis', b.analysis)}>`
    + glyphSvg(b.glyph, large ? 28 : 16, 'ribbon-icon')
    + `<span class="ribbon-label">${label}</span>${b.dropdown ? '<span class="caret">▾</span>' : ''}</button>`;
}

function groupHtml(group) {
  const columns = group.columns.map((col) => {
    const cls = col.length === 1 && col[0].size === 'L' ? 'ribbon-col ribbon-col-lg' : 'ribbon-col';
    return `<div class="${cls}">${col.map(buttonHtml).join('')}</div>`;
  }).join('');
  const launcher = group.launcher
    ? `<span class="ribbon-launcher" role="button"${attr('title', group.launcher)}>↗</span>` : '';
  return `<div class="ribbon-group"><div class="ribbon-group-buttons">${columns}</div>`
    + `<div class="ribbon-group-label"><span>${group.name}</span>${launcher}</div></div>`;
}

// Builds the header, the tab contents and the Report Bug icon.
export function buildRibbon() {
  const quick = document.getElementById('ribbon-quick');
  if (quick && !quick.children.length) {
    quick.innerHTML = QUICK_ACCESS.map((q) =>
      `<button type="button" class="quick-btn"${attr('title', q.title)}${attr('data-action', q.action)}>${glyphSvg(q.glyph, 16)}</button>`).join('');
  }
  const tabs = document.getElementById('ribbon-tabs');
  if (tabs && !tabs.children.length) {
    tabs.innerHTML = RIBBON_TABS.map((t, i) =>
      `<button type="button" class="ribbon-tab${i === 0 ? ' active' : ''}" data-tab="${t.key}">${t.label}</button>`).join('');
  }
  for (const tab of RIBBON_TABS) {
    const content = document.getElementById(`tab-${tab.key}`);
    if (content && !content.children.length) {
      content.innerHTML = tab.groups.map(groupHtml).join('<div class="ribbon-separator"></div>');
    }
  }
  const bug = document.getElementById('btn-report-bug');
  if (bug && !bug.querySelector('svg')) bug.insertAdjacentHTML('afterbegin', glyphSvg('bug_report', 28));
}

// Tab switching: only the clicked tab and its content keep `active`.
export function initRibbonTabs() {
  for (const tab of document.querySelectorAll('.ribbon-tab')) {
    tab.addEventListener('click', () => {
      document.querySelectorAll('.ribbon-tab, .tab-content').forEach((el) => el.classList.remove('active'));
      tab.classList.add('active');
      document.getElementById(`tab-${tab.dataset.tab}`)?.classList.add('active');
      updateRibbonCues();
    });
  }
  initRibbonScroll();
}

// ---- a ribbon wider than the window ------------------------------------------

const LINE_PX = 16;

// Fades at either end of the ribbon body show that groups lie beyond; each
// scrolls the ribbon that way when clicked.
export function updateRibbonCues() {
  const body = document.getElementById('ribbon-body');
  if (!body) return;
  const bug = document.getElementById('btn-report-bug');
  const left = document.getElementById('ribbon-cue-left');
  const right = document.getElementById('ribbon-cue-right');
  // The last 90 px of every tab only clear the Report Bug button.
  const hiddenRight = body.scrollWidth - body.clientWidth - body.scrollLeft;
  if (left) left.classList.toggle('shown', body.scrollLeft > 1);
  if (right) {
    right.style.right = `${bug ? bug.offsetWidth : 0}px`;
    right.classList.toggle('shown', hiddenRight > 1);
  }
}

function initRibbonScroll() {
  const body = document.getElementById('ribbon-body');
  const ribbon = document.getElementById('ribbon');
  if (!body || !ribbon || body.dataset.wheelWired) return;
  body.dataset.wheelWired = '1';
  // A vertical wheel over the ribbon scrolls it sideways.
  body.addEventListener('wheel', (e) => {
    if (Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
    if (body.scrollWidth <= body.clientWidth) return;
    const step = e.deltaMode === 1 ? e.deltaY * LINE_PX : (e.deltaMode === 2 ? e.deltaY * body.clientWidth : e.deltaY);
    body.scrollLeft += step;
    e.preventDefault();
  }, { passive: false });
  for (const [side, sign] of [['left', -1], ['right', 1]]) {
    if (document.getElementById(`ribbon-cue-${side}`)) continue;
    const cue = document.createElement('div');
    cue.id = `ribbon-cue-${side}`;
    cue.className = `ribbon-cue ribbon-cue-${side}`;
    cue.textContent = sign < 0 ? '‹' : '›';
    cue.title = 'More';
    cue.addEventListener('click', () => { body.scrollLeft += sign * Math.round(body.clientWidth * 0.6); });
    ribbon.appendChild(cue);
  }
  body.addEventListener('scroll', updateRibbonCues, { passive: true });
  window.addEventListener('resize', updateRibbonCues);
  updateRibbonCues();
}

// The label a button is bound by: its text without surrounding blanks; a line
// break adds nothing, so "Add<br>Surface" reads "AddSurface".
export function buttonLabel(button) {
  return (button.textContent || '').trim();
}

const overlay = (mode, options) => () =>
  (options ? callCommand('showPlacementOverlay', mode, options) : callCommand('showPlacementOverlay', mode));

function openSurfaceProperties() {
  // The table builds only the lines in view: the selection may be out of it.
  const selected = document.querySelector('#surface-tbody tr.selected[data-row-index]') ?? callCommand('selectedTableRow');
  const index = selected ? Number(selected.dataset.rowIndex) : 0;
  callCommand('setSurfacePropertiesIndex', Number.isFinite(index) ? index : 0);
  callCommand('_openToolWindow', 'surface-properties', 'Surface Properties', 280,
    (el) => callCommand('_buildSurfPropsV2', el));
}

function showMultiConfigNotice() {
  callCommand('showModal', 'Multi-Config',
    '<p style="color:var(--text-secondary);font-size:11px">Multi-configuration support coming soon.</p>',
    { width: 340 });
}

function stopOptimization() {
  const bridge = window.nativeBridge;
  if (!bridge || typeof bridge.invoke !== 'function') return;
  try {
    Promise.resolve(bridge.invoke('stop_optimization', {})).catch(() => {});
  } catch {
    // A bridge that throws at once is as good as a rejected request: ignored.
  }
}

// Labels matched by prefix, in order.
const PREFIX_BINDINGS = [
  ['Wavelengths', overlay('wavelengths')],
  ['Fields', overlay('fields')],
  ['Object Distance', () => callCommand('showObjectDistanceDialog')],
  ['Units', () => callCommand('showUnitsDialog')],
  ['Shortcuts', () => callCommand('showShortcutsDialog')],
  ['About', () => callCommand('showAboutDialog')],
  ['Glass Picker', overlay('glass-picker')],
  ['Optimization Studio', overlay('opt-studio')],
  ['Tolerance Studio', overlay('tol-studio')],
  ['Variables', overlay('variables')],
  ['Merit Function', overlay('merit-function')],
  ['Open .kst', () => callCommand('openProject')],
  ['Surface Properties', openSurfaceProperties],
  ['Solves', overlay('solves')],
  ['Pickups', overlay('pickups')],
  ['Quick Focus', () => callCommand('applyQuickFocus')],
  ['Multi-Config', showMultiConfigNotice],
];

// Labels matched exactly.
const EXACT_BINDINGS = new Map([
  ['Aperture', overlay('aperture')],
  ['Inverse Sensitivity', overlay('inv-sensitivity')],
  ['Budget', overlay('tol-budget')],
  ['Glass Catalog', overlay('glass-catalog')],
  ['Custom Glasses', overlay('custom-glasses')],
  ['Coating Picker', overlay('coating-picker')],
  ['Coating Catalog', overlay('coating-catalog')],
  ['Custom Coating', overlay('custom-coating')],
  ['DLS', overlay('opt-dls')],
  ['Nelder-Mead', overlay('opt-nelder-mead')],
  ['Differential Evolution', overlay('opt-de')],
  ['Hybrid', overlay('opt-hybrid')],
  ['Stop', stopOptimization],
  ['Export PNG', () => callCommand('exportPng')],
  ['Export CSV', () => callCommand('exportCsv')],
]);

// Exact labels that bind only inside the Tolerancing tab.
const TOLERANCING_BINDINGS = new Map([
  ['Sensitivity', overlay('tol-sensitivity')],
  ['Monte Carlo', overlay('tol-monte-carlo')],
  ['Table', overlay('tol-table')],
  ['Radius', overlay('tol-studio', { typeFilter: 'radius' })],
  ['Thickness', overlay('tol-studio', { typeFilter: 'thickness' })],
  ['Refractive Index', overlay('tol-studio', { typeFilter: 'index_n' })],
  ['Tilt', overlay('tol-table', { typeFilter: 'tilt' })],
  ['Decenter', overlay('tol-table', { typeFilter: 'decenter' })],
]);

// The command a label binds to, or null.
export function bindingForLabel(label, inTolerancing) {
  if (label === 'Save .kst As…' || label === 'Save .kst As...') return () => callCommand('saveProjectAs');
  if (label.startsWith('Save .kst')) return () => callCommand('saveProject');
  for (const [prefix, run] of PREFIX_BINDINGS) if (label.startsWith(prefix)) return run;
  if (EXACT_BINDINGS.has(label)) return EXACT_BINDINGS.get(label);
  if (inTolerancing && TOLERANCING_BINDINGS.has(label)) return TOLERANCING_BINDINGS.get(label);
  return null;
}

const QUICK_TITLES = { New: 'newSystem', Open: 'openProject', Save: 'saveProject' };

// Binds, once, the ribbon buttons without a `data-action` by their label, the
// quick-access buttons by their title and the Report Bug button by its id.
// A button that has a `data-action` belongs to the dispatcher alone.
export function initSpecificationButtons() {
  for (const button of document.querySelectorAll('.ribbon-btn-sm, .ribbon-btn-lg')) {
    if (button.hasAttribute('data-action') || button.dataset.labelBound) continue;
    const run = bindingForLabel(buttonLabel(button), !!button.closest('#tab-tolerancing'));
    if (!run) continue;
    button.dataset.labelBound = '1';
    button.addEventListener('click', () => run());
  }
  for (const button of document.querySelectorAll('#ribbon-quick .quick-btn')) {
    const command = QUICK_TITLES[button.title];
    if (!command || button.hasAttribute('data-action') || button.dataset.labelBound) continue;
    button.dataset.labelBound = '1';
    button.addEventListener('click', () => callCommand(command));
  }
  const bug = document.getElementById('btn-report-bug');
  if (bug && !bug.dataset.labelBound) {
    bug.dataset.labelBound = '1';
    bug.addEventListener('click', () => callCommand('showBugReportDialog'));
  }
}

// Analysis dropdown menus of the PSF and MTF buttons.
export function analysisMenuItems(mode) {
  const place = (m) => () => callCommand('showPlacementOverlay', m);
  const mtfMethod = (method) => () => { callCommand('setMtfMethod', method); callCommand('showPlacementOverlay', 'mtf'); };
  if (mode === 'psf') {
    return [{ label: 'PSF', action: place('psf') }, { separator: true },
      { label: 'Through-Focus PSF', action: place('through-focus-psf') }];
  }
  if (mode === 'mtf') {
    return [
      { label: 'MTF (FFT)', action: mtfMethod('fft') },
      { label: 'MTF (Huygens)', action: mtfMethod('huygens') },
      { label: 'MTF (Geometric)', action: mtfMethod('geometric') },
      { label: 'MTF (Polychromatic)', action: mtfMethod('polychromatic') },
      { separator: true },
      { label: 'Through-Focus MTF', action: place('through-focus-mtf') },
      { label: 'MTF at Frequency', action: place('mtf-at-frequency') },
    ];
  }
  return null;
}

export const SURFACE_TYPE_ITEMS = [
  ['Standard', 'Standard'], ['Conic', 'Conic'], ['Mirror', 'Mirror'], null,
  ['Axicon', 'Axicon'], ['Cylindrical', 'Cylindrical'], ['Odd Asphere', 'OddAsphere'], ['Zernike', 'Zernike'],
].map((entry) => (entry
  ? { label: entry[0], action: () => callCommand('setSurfaceType', entry[1]) }
  : { separator: true }));
