// What the material windows share: the page's copy of the catalogue scan, the
// recent-glass list, canvas set-up, stored lists and the apply-to-surface
// rules. Names, error texts and stored entries reach the page only as text.
import { design, surfaceNumber } from '../app/model.js';
import { bridge, callShell, errorMessage } from '../app/shell_link.js';
import { h } from '../editor/dom.js';

export { h, bridge, callShell, errorMessage };

export const materials = {
  // The scan answer, null until the first one arrives (an empty list counts).
  allGlasses: null,
  // Promise of the one scan request of the page's life.
  scanPending: null,
  // Up to five names, most recent first.
  recentGlasses: [],
};

export const RECENT_MAX = 5;

export const CATALOG_COLORS = Object.freeze({
  schott: '#4fc3f7', ohara: '#66bb6a', cdgm: '#ffa726', hikari: '#ef5350', hoya: '#ab47bc', sumita: '#26c6da',
});

export function catalogColor(catalog) {
  return CATALOG_COLORS[String(catalog ?? '').toLowerCase()] ?? '#aaa';
}

export function capitalize(text) {
  const s = String(text ?? '');
  return s ? s[0].toUpperCase() + s.slice(1) : s;
}

export const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

export function fixedOr(v, digits, fallback = '—') {
  return isNum(v) ? v.toFixed(digits) : fallback;
}

// The locale's digit grouping ("1,582").
export function grouped(n) {
  return Number(n).toLocaleString();
}

// The recent, common and (while searching) other glasses of a list as markup,
// with the glasses in row order; `rowHtml(glass, index)` escapes its texts.
export function sectionedListHtml(sections, rowHtml) {
  const rows = [];
  const parts = [];
  const section = (title, items) => {
    if (items.length === 0) return;
    parts.push(`<div class="mat-section">${title}</div>`);
    for (const g of items) { parts.push(rowHtml(g, rows.length)); rows.push(g); }
  };
  section('RECENT GLASSES', sections.recent);
  section('COMMON GLASSES', sections.common);
  if (sections.searching) section('ALL GLASSES', sections.rest);
  else if (sections.rest.length > 0) parts.push(`<div class="mat-more">Type to search ${grouped(sections.rest.length)} more glasses…</div>`);
  return { html: parts.join(''), rows };
}

// Requests the catalogue scan once per page life; later callers share the
// answer. Resolves to the list, or rejects with the error text (a failed
// scan may be asked for again).
export function scanGlasses() {
  if (materials.allGlasses) return Promise.resolve(materials.allGlasses);
  if (materials.scanPending) return materials.scanPending;
  const b = bridge();
  if (!b) return Promise.reject('No backend');
  materials.scanPending = b.invoke('glass_catalog_scan', {}).then((list) => {
    materials.allGlasses = Array.isArray(list) ? list.filter((g) => g && typeof g === 'object') : [];
    materials.scanPending = null;
    return materials.allGlasses;
  }, (err) => {
    materials.scanPending = null;
    throw errorMessage(err);
  });
  return materials.scanPending;
}

export function addRecentGlass(name) {
  if (typeof name !== 'string' || name === '' || name === 'MIRROR') return;
  const list = materials.recentGlasses.filter((n) => n !== name);
  list.unshift(name);
  materials.recentGlasses = list.slice(0, RECENT_MAX);
}

// The design's glasses go in front of earlier recent glasses, the design's
// first glass first.
export function seedRecentFromProject() {
  const seen = [];
  for (const row of design.surfaceData ?? []) {
    const g = row?.glass;
    if (typeof g !== 'string' || g === '' || g === 'MIRROR' || seen.includes(g)) continue;
    seen.push(g);
  }
  const project = seen.slice(0, RECENT_MAX);
  const list = materials.recentGlasses.slice();
  for (let i = project.length - 1; i >= 0; i--) {
    if (!list.includes(project[i])) list.unshift(project[i]);
  }
  materials.recentGlasses = list.slice(0, RECENT_MAX);
}

// Sizes a canvas for the screen's pixel ratio; all drawing is in CSS pixels.
export function hiDpiCanvas(canvas) {
  const rect = canvas.getBoundingClientRect();
  const W = Math.round(rect.width) || canvas.clientWidth || 100;
  const H = Math.round(rect.height) || canvas.clientHeight || 100;
  const dpr = window.devicePixelRatio || 1;
  canvas.width = Math.round(W * dpr);
  canvas.height = Math.round(H * dpr);
  canvas.style.width = `${W}px`;
  canvas.style.height = `${H}px`;
  const context = canvas.getContext('2d');
  context.setTransform(dpr, 0, 0, dpr, 0, 0);
  return { context, W, H };
}

// Calls `draw` whenever the element's laid-out size changes (once per frame).
export function onResize(el, draw) {
  let last = '';
  let queued = false;
  const observer = new ResizeObserver(() => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      if (!el.isConnected) { observer.disconnect(); return; }
      const size = `${el.clientWidth}x${el.clientHeight}`;
      if (size === last) return;
      last = size;
      draw();
    });
  });
  observer.observe(el);
  return observer;
}

// ---- stored lists -------------------------------------------------------------------

export { readStoredList, writeStoredList, updateStoredList, placeInList, onStoredListChange } from '../stored_lists.js';

// ---- applying to a surface ---------------------------------------------------------

// The row a window applies to: the selected row, else the first optical row.
// The object and image rows take no material; null when there is no target.
export function applyTarget() {
  const i = callShell('getSelectedSurfaceIdx');
  if (!Number.isInteger(i)) return null;
  const row = design.surfaceData[i];
  if (!row || row.isObj || row.isImg) return null;
  return i;
}

// The row a picker edits: the selected row when it is an optical row.
export function pickerTarget() {
  const i = design.selectedRowIndex;
  const row = Number.isInteger(i) && i >= 0 ? design.surfaceData[i] : null;
  return row && !row.isObj && !row.isImg ? i : null;
}

export function reportApplied(name, index) {
  callShell('flashStatus', `Applied ${name} to surface ${surfaceNumber(index)}`, 2000);
}

export function reportNoTarget() {
  callShell('setStatus', 'Select a surface first');
}

// A coating change is an edit like any other: one undo entry, the windows
// showing the row follow. Coatings reach no command, so nothing is traced.
export function commitCoatingEdit(index, change) {
  change(design.surfaceData[index]);
  callShell('pushHistory');
  callShell('buildSurfaceTable');
  callShell('refreshSurfacePropsPanels');
  refreshCoatingPickerPanels();
}

export function refreshGlassPickerPanels() {
  for (const popup of window.kestrum?._popupPanels ?? []) {
    if (popup.getAttribute?.('data-analysis-mode') !== 'glass-picker') continue;
    popup.querySelector(':scope > .popup-content')?._glassPickerRebuild?.();
  }
}

export function refreshCoatingPickerPanels() {
  for (const popup of window.kestrum?._popupPanels ?? []) {
    if (popup.getAttribute?.('data-analysis-mode') !== 'coating-picker') continue;
    popup.querySelector(':scope > .popup-content')?._coatingPickerRebuild?.();
  }
}

// A small labelled tool-row control.
export function labelled(text, control) {
  return h('label', { class: 'mat-label' }, h('span', {}, text), control);
}

export function selectOf(cls, options, value = '') {
  const sel = h('select', { class: `mat-select ${cls}` },
    options.map(([v, label]) => h('option', { value: v }, label)));
  sel.value = value;
  return sel;
}
