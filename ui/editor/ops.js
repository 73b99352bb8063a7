// Editing operations on the surface rows, the row and type helpers of the
// surface table, and the field-label helper every analysis panel uses.
//
// Each operation applies its change, records one undo entry and refreshes.
// Pickups and solves hold row positions, so every insert, delete and move
// renumbers them here; records of a deleted row are dropped.
import { design } from '../app/model.js';
import { callShell } from '../app/shell_link.js';
import { deepCopy, isNum } from './dom.js';

const rows = () => design.surfaceData;
const special = (r) => !r || r.isObj || r.isImg;

export function selectedIndex() {
  const i = design.selectedRowIndex;
  return Number.isInteger(i) && i >= 0 && i < rows().length ? i : -1;
}

function commit() {
  callShell('pushHistory');
  callShell('refreshAll');
}

// ---- pickup and solve positions ------------------------------------------------

function stateLists() {
  const st = design.systemState;
  return { solves: Array.isArray(st.solves) ? st.solves : [], pickups: Array.isArray(st.pickups) ? st.pickups : [] };
}

// Applies `map` (old index -> new index, or -1 to drop) to every record.
export function remapRecords(map) {
  const st = design.systemState;
  const { solves, pickups } = stateLists();
  st.solves = solves.filter((r) => {
    const n = map(r.surfaceIndex);
    if (n < 0) return false;
    r.surfaceIndex = n;
    return true;
  });
  st.pickups = pickups.filter((r) => {
    const t = map(r.targetSurf);
    const src = map(r.sourceSurf);
    if (t < 0 || src < 0) return false;
    r.targetSurf = t;
    r.sourceSurf = src;
    return true;
  });
}

const shiftFrom = (pos, by) => (i) => (Number.isInteger(i) && i >= pos ? i + by : i);
const afterDelete = (pos) => (i) => (i === pos ? -1 : (Number.isInteger(i) && i > pos ? i - 1 : i));
const swapping = (a, b) => (i) => (i === a ? b : (i === b ? a : i));

// ---- the six operations -----------------------------------------------------------

export function newSurfaceRow() {
  return { type: 'Standard', radius: Infinity, thick: 1.0, glass: '', sd: 5.0, detail: '' };
}

export function addSurface() {
  const list = rows();
  const imgIndex = list.findIndex((r) => r.isImg);
  const sel = selectedIndex();
  let after;
  if (sel >= 0) after = sel;
  else if (imgIndex > 0) after = imgIndex - 1;
  else after = list.length >= 1 ? Math.min(0, list.length - 1) : -1;
  let pos = after + 1;
  if (imgIndex >= 0 && pos > imgIndex) pos = imgIndex;
  if (pos < 0) pos = 0;
  list.splice(pos, 0, newSurfaceRow());
  remapRecords(shiftFrom(pos, 1));
  design.selectedRowIndex = pos;
  commit();
}

export function deleteSurface() {
  const list = rows();
  const i = selectedIndex();
  if (i < 0 || special(list[i])) return;
  list.splice(i, 1);
  remapRecords(afterDelete(i));
  if (design.selectedRowIndex >= list.length) design.selectedRowIndex = list.length - 1;
  commit();
}

export function duplicateSurface() {
  const list = rows();
  const i = selectedIndex();
  if (i < 0 || special(list[i])) return;
  const copy = deepCopy(list[i]);
  delete copy.isSto;
  list.splice(i + 1, 0, copy);
  remapRecords(shiftFrom(i + 1, 1));
  design.selectedRowIndex = i + 1;
  commit();
}

function swapRows(a, b) {
  const list = rows();
  [list[a], list[b]] = [list[b], list[a]];
  remapRecords(swapping(a, b));
  design.selectedRowIndex = b;
  commit();
}

export function moveUp() {
  const list = rows();
  const i = selectedIndex();
  if (i <= 1 || special(list[i]) || special(list[i - 1])) return;
  swapRows(i, i - 1);
}

export function moveDown() {
  const list = rows();
  const i = selectedIndex();
  if (i < 0 || special(list[i]) || i + 1 >= list.length || special(list[i + 1])) return;
  swapRows(i, i + 1);
}

export function setStop() {
  const list = rows();
  const i = selectedIndex();
  if (i < 0 || special(list[i])) return;
  for (const r of list) delete r.isSto;
  list[i].isSto = true;
  commit();
}

export const SURFACE_TYPES = ['Standard', 'Conic', 'Mirror', 'Axicon', 'Cylindrical', 'OddAsphere', 'Zernike'];

export function setSurfaceType(type) {
  const list = rows();
  const i = selectedIndex();
  if (i < 0 || special(list[i]) || typeof type !== 'string' || type === '') return;
  const r = list[i];
  const old = r.type || 'Standard';
  r.type = type;
  if (old !== type) {
    if (type === 'Mirror') r.glass = 'MIRROR';
    else if (old === 'Mirror') r.glass = '';
  }
  switch (type) {
    case 'Conic':
      if (r.k === undefined) r.k = 0;
      if (!Array.isArray(r.asphereCoeffs)) r.asphereCoeffs = [];
      break;
    case 'Axicon':
      if (r.coneAngle === undefined) r.coneAngle = 5;
      break;
    case 'Cylindrical':
      if (r.radiusX === undefined) r.radiusX = typeof r.radius === 'number' ? r.radius : Infinity;
      if (r.radiusY === undefined) r.radiusY = Infinity;
      if (r.kX === undefined) r.kX = 0;
      if (r.kY === undefined) r.kY = 0;
      break;
    case 'OddAsphere':
      if (r.k === undefined) r.k = 0;
      if (!Array.isArray(r.oddCoeffs)) r.oddCoeffs = [];
      break;
    case 'Zernike':
      if (!Array.isArray(r.zernikeCoeffs)) r.zernikeCoeffs = new Array(36).fill(0);
      break;
    default:
  }
  commit();
}

// ---- labels ------------------------------------------------------------------------

// A field value as it was entered: at least `digits` decimals, and as many
// more as it takes to read back the same number (0.15 stays 0.15, 2.8 stays
// 2.8, 14 reads 14.0).
export function asEntered(v, digits) {
  for (let d = digits; d <= 10; d += 1) {
    const text = v.toFixed(d);
    if (Number(text) === v) return text;
  }
  return String(Number(v.toPrecision(12)));
}

export function fieldLabel(value, options = {}) {
  const digits = Number.isInteger(options?.digits) ? options.digits : 1;
  const heights = design.systemState.fieldType === 'object_height';
  const v = Number(value);
  if (v === 0) return options?.onAxisLabel ?? (heights ? '0 mm' : '0°');
  const text = asEntered(v, digits);
  return heights ? `${text} mm` : `${text}°`;
}

const FLINTS = new Set(['F2', 'F5', 'SF1', 'SF2', 'SF5', 'SF6', 'N-SF6']);

export function getGlassType(glass) {
  if (!glass) return '';
  return FLINTS.has(glass) ? 'warning' : 'accent';
}

export function getSurfaceTypeLabel(r) {
  const type = r?.type || 'Standard';
  if (type === 'Conic') return Array.isArray(r.asphereCoeffs) && r.asphereCoeffs.length > 0 ? 'Conic*' : 'Conic';
  if (type === 'OddAsphere') return 'Odd Asph';
  if (type === 'Cylindrical') return 'Cyl';
  return type;
}

const inf3 = (v) => (isNum(v) ? v.toFixed(3) : '∞');

export function getSurfaceDetail(r) {
  switch (r?.type) {
    case 'Conic': {
      const parts = [];
      if (isNum(r.k) && r.k !== 0) parts.push(`k=${r.k}`);
      const n = Array.isArray(r.asphereCoeffs) ? r.asphereCoeffs.length : 0;
      if (n > 0) parts.push(`A${2 * n + 2}…`);
      return parts.length ? parts.join(', ') : 'k=0';
    }
    case 'Axicon': return `α=${isNum(r.coneAngle) ? r.coneAngle : 0}°`;
    case 'Cylindrical': return `Rx=${inf3(r.radiusX)}, Ry=${inf3(r.radiusY)}`;
    case 'OddAsphere': {
      const n = Array.isArray(r.oddCoeffs) ? r.oddCoeffs.length : 0;
      return n > 0 ? `${n} terms` : 'k=0';
    }
    case 'Mirror': return 'Mirror';
    case 'Zernike': {
      const n = Array.isArray(r.zernikeCoeffs) ? r.zernikeCoeffs.filter((c) => isNum(c) && c !== 0).length : 0;
      return n > 0 ? `Z: ${n} terms` : 'Z: flat';
    }
    default: return 'None';
  }
}

// ---- selection ---------------------------------------------------------------------

// Selects a row, marks its table lines and refreshes the windows that follow
// the selection.
export function selectSurfaceRow(index) {
  design.selectedRowIndex = Number.isInteger(index) ? index : -1;
  const tbody = document.getElementById('surface-tbody');
  if (tbody) {
    for (const tr of tbody.querySelectorAll('tr[data-row-index]')) {
      tr.classList.toggle('selected', Number(tr.dataset.rowIndex) === design.selectedRowIndex);
    }
    // The table builds only the lines in view: the selected one is built first.
    callShell('revealSurfaceRow', design.selectedRowIndex)?.scrollIntoView?.({ block: 'nearest' });
  }
  afterSelectionChange();
}

export function afterSelectionChange() {
  for (const popup of window.kestrum?._popupPanels ?? []) {
    const mode = popup.getAttribute?.('data-analysis-mode');
    const content = popup.querySelector?.(':scope > .popup-content');
    if (mode === 'glass-picker') content?._glassPickerRebuild?.();
    if (mode === 'coating-picker') content?._coatingPickerRebuild?.();
  }
  callShell('refreshSurfacePropsPanels');
}

export function toggleTree(rowEl) {
  const item = rowEl?.closest?.('.tree-item') ?? rowEl;
  if (!item) return;
  const collapsed = item.classList.toggle('collapsed');
  item.classList.toggle('expanded', !collapsed);
}
