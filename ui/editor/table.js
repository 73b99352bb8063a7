// The surface table: one line per row of the design, badges for variables,
// solves and pickups, a sub-line of aspheric terms, and in-place editing of
// radius, thickness, glass and semi-diameter.
import { design, surfaceName } from '../app/model.js';
import { callShell } from '../app/shell_link.js';
import { caches } from '../app/refresh.js';
import { h, isNum, expo } from './dom.js';
import { VirtualRows, LINE_MARGIN } from './virtual_rows.js';
import { readNumber, refusalText } from '../shell/entry.js';
import { showRefusal, clearRefusal } from '../shell/util.js';
import {
  getGlassType, getSurfaceTypeLabel, getSurfaceDetail, selectSurfaceRow,
} from './ops.js';

const WARNING = '#FFA726';
const MIRROR_WARNING = 'Warning: mirror thickness should be negative to reverse ray direction in sequential tracing';

const enabled = (v) => !!(v && typeof v === 'object' && v.enabled);

function badge(letter, colour, title, kind, extra = {}) {
  return h('span', {
    class: 'surf-badge', title, dataset: { badge: kind, ...extra },
    style: { color: colour, fontWeight: '700', fontSize: '9px', marginLeft: '3px', cursor: 'pointer' },
  }, letter);
}

function pickupBadge(index, param) {
  const pickups = Array.isArray(design.systemState.pickups) ? design.systemState.pickups : [];
  const p = pickups.find((x) => x.targetSurf === index && x.targetParam === param);
  if (!p) return null;
  const scale = isNum(p.scale) ? p.scale : 1;
  const offset = isNum(p.offset) ? p.offset : 0;
  return badge('P', '#AB47BC', `Pickup from ${surfaceName(p.sourceSurf)} ×${scale}+${offset}`, 'pickup', { param });
}

function solveBadge(index) {
  const solves = Array.isArray(design.systemState.solves) ? design.systemState.solves : [];
  const sv = solves.find((x) => x.surfaceIndex === index);
  return sv ? badge('S', WARNING, `Solve: ${sv.type}`, 'solve') : null;
}

function lengthCell(field, value, text, cls) {
  return h('td', { dataset: { field } }, h('span', { class: cls }, text));
}

function numText(v) {
  return isNum(v) ? v.toFixed(4) : '';
}

function buildLine(r, index) {
  const tr = h('tr', { dataset: { rowIndex: String(index) } });
  if (r.isObj) tr.classList.add('row-obj');
  if (r.isImg) tr.classList.add('row-img');
  if (r.isObj || r.isImg) tr.style.opacity = '0.7';
  if (index === design.selectedRowIndex) tr.classList.add('selected');
  const plain = !r.isObj && !r.isImg;

  const num = callShell('getSurfaceNum', r, index) ?? '';
  const numStyle = (r.isObj || r.isImg) ? { color: '#606060', fontStyle: 'italic' }
    : (r.isSto ? { color: WARNING, fontWeight: '700' } : {});
  tr.appendChild(h('td', { style: numStyle }, num));
  tr.appendChild(h('td', { dataset: { field: 'type' } }, getSurfaceTypeLabel(r)));

  let radius;
  if (!isNum(r.radius)) {
    radius = r.isObj ? lengthCell('radius', r.radius, 'N/A', 'cell-na') : lengthCell('radius', r.radius, 'Flat', 'cell-inf');
  } else {
    radius = lengthCell('radius', r.radius, r.radius.toFixed(4), '');
  }
  if (plain) {
    if (enabled(r.radVar)) radius.appendChild(badge('V', '#4FC3F7', 'Variable: radius', 'var'));
    const p = pickupBadge(index, 'radius');
    if (p) radius.appendChild(p);
  }
  tr.appendChild(radius);

  const thick = isNum(r.thick) ? lengthCell('thick', r.thick, r.thick.toFixed(4), '') : lengthCell('thick', r.thick, 'Infinity', 'cell-inf');
  if (plain) {
    if (enabled(r.thickVar)) thick.appendChild(badge('V', '#4FC3F7', 'Variable: thickness', 'var'));
    const sv = solveBadge(index);
    if (sv) thick.appendChild(sv);
    const p = pickupBadge(index, 'thickness');
    if (p) thick.appendChild(p);
  }
  tr.appendChild(thick);

  const glassSpan = h('span', {}, String(r.glass ?? ''));
  markGlass(glassSpan, r.glass);
  tr.appendChild(h('td', { dataset: { field: 'glass' } }, glassSpan));
  tr.appendChild(h('td', { dataset: { field: 'sd' } }, numText(r.sd)));

  let detail = typeof r.detail === 'string' && r.detail !== '' ? r.detail : '';
  // The object row says where the object is, whatever label it came with.
  if (r.isObj && (detail === '' || detail === 'Collimated')) detail = objectDetail(r);
  if (!detail) detail = getSurfaceDetail(r);
  tr.appendChild(h('td', { class: 'cell-detail' }, detail));
  return tr;
}

// "Collimated" for an object at infinity, else its distance ("At 110.86 mm").
function objectDetail(r) {
  if (!isNum(r.thick)) return 'Collimated';
  return `At ${r.thick.toFixed(2)} ${String(design.systemState.units ?? 'mm')}`;
}

const UNKNOWN_GLASS_TIP = 'Unknown glass: traced as air';

// Colours a glass name by its kind; a name the engine could not resolve is
// shown in the error colour with a tooltip.
function markGlass(span, glass) {
  const unknown = typeof glass === 'string' && glass !== '' && caches.unknownGlasses.includes(glass);
  const type = getGlassType(glass);
  const className = unknown ? 'cell-glass-unknown' : (type ? `cell-glass-${type}` : '');
  // Unchanged values are not written again: every write costs the page a new layout.
  if (span.className !== className) span.className = className;
  if (unknown) { if (span.title !== UNKNOWN_GLASS_TIP) span.title = UNKNOWN_GLASS_TIP; }
  else if (span.hasAttribute('title')) span.removeAttribute('title');
}

// Brings the figures that a refresh changes (the stop's semi-diameter, the
// unknown-glass marks) up to date without rebuilding the table, so a cell
// being edited keeps its editor.
export function updateSurfaceTableFigures() {
  const tbody = document.getElementById('surface-tbody');
  if (!tbody) return;
  for (const tr of tbody.querySelectorAll('tr[data-row-index]:not([data-sub])')) {
    const r = design.surfaceData[Number(tr.dataset.rowIndex)];
    if (!r) continue;
    const sd = tr.querySelector('td[data-field="sd"]');
    const sdText = numText(r.sd);
    if (sd && !sd.classList.contains('editing') && sd.textContent !== sdText) sd.textContent = sdText;
    const glass = tr.querySelector('td[data-field="glass"]:not(.editing) > span');
    if (glass) markGlass(glass, r.glass);
  }
}

function needsSubline(r) {
  if (r.type !== 'Conic' || r.isObj || r.isImg) return false;
  const hasTerms = Array.isArray(r.asphereCoeffs) && r.asphereCoeffs.length > 0;
  return r.k === undefined || r.k !== 0 || hasTerms;
}

function buildSubline(r, index) {
  const tr = h('tr', { class: 'asph-subline', dataset: { rowIndex: String(index), sub: '1' } });
  if (index === design.selectedRowIndex) tr.classList.add('selected');
  const cell = h('td', { colspan: '6', style: { textAlign: 'left', fontSize: '10px', color: '#A0A0A0', fontFamily: 'monospace' } });
  cell.appendChild(h('span', {}, `K = ${expo(isNum(r.k) ? r.k : 0)}`));
  if (enabled(r.conicVar)) cell.appendChild(badge('V', '#81C784', 'Variable: conic', 'var-sub'));
  const coeffs = Array.isArray(r.asphereCoeffs) ? r.asphereCoeffs : [];
  const vars = Array.isArray(r.asphereVars) ? r.asphereVars : [];
  coeffs.forEach((c, j) => {
    const order = (j + 2) * 2;
    cell.appendChild(h('span', { style: { marginLeft: '12px' } }, `A${order} = ${expo(Number(c))}`));
    if (enabled(vars[j])) cell.appendChild(badge('V', '#81C784', `Variable: A${order}`, 'var-sub'));
  });
  tr.append(h('td'), cell);
  return tr;
}

function ensureHeadings() {
  const ths = document.querySelectorAll('#surface-table thead th');
  const classes = { 2: 'col-radius', 3: 'col-thick', 5: 'col-sd' };
  for (const [i, cls] of Object.entries(classes)) ths[i]?.classList.add(cls);
  const unit = String(design.systemState.units ?? 'mm');
  const labels = { 2: 'Radius', 3: 'Thickness', 5: 'Semi-Dia' };
  for (const [i, label] of Object.entries(labels)) if (ths[i]) ths[i].textContent = `${label} (${unit})`;
}

// The table's lines in order: each row, then its sub-line of aspheric terms
// when it has one. `lineOfRow[i]` is the line of row i.
const table = { lines: [], lineOfRow: [], body: null };

function listLines() {
  const lines = [];
  const lineOfRow = [];
  design.surfaceData.forEach((r, i) => {
    lineOfRow.push(lines.length);
    lines.push({ index: i, sub: false });
    if (needsSubline(r)) lines.push({ index: i, sub: true });
  });
  table.lines = lines;
  table.lineOfRow = lineOfRow;
}

function buildTableLine(i) {
  const { index, sub } = table.lines[i];
  const r = design.surfaceData[index];
  return sub ? buildSubline(r, index) : buildLine(r, index);
}

const selectedLine = () => table.lineOfRow[design.selectedRowIndex] ?? -1;

// The main table's body, built line by line as it scrolls into view.
function mainBody(tbody) {
  if (table.body?.tbody !== tbody) {
    const scroller = tbody.closest('.table-scroll') ?? tbody.closest('table')?.parentElement ?? null;
    table.body = new VirtualRows(tbody, scroller, buildTableLine, selectedLine);
  }
  return table.body;
}

export function buildSurfaceTable() {
  const tbody = document.getElementById('surface-tbody');
  if (!tbody) return;
  ensureHeadings();
  wireTable(tbody);
  listLines();
  // A list longer than the margins may be built in part: the context menu
  // then reads the row count here rather than from the lines it finds.
  if (table.lines.length > 2 * LINE_MARGIN) tbody.dataset.rowCount = String(design.surfaceData.length);
  else delete tbody.dataset.rowCount;
  mainBody(tbody).setLines(table.lines.length);
  callShell('_refreshAnalysisPanels', 'surface-table');
}

// Builds (scrolling it into view when it is not built) the first line of
// row `index`; answers it, or null.
export function revealSurfaceRow(index) {
  if (!table.body || !table.body.tbody.isConnected) return null;
  return table.body.reveal(table.lineOfRow[index] ?? -1);
}

// The selected row's line of the main table, built; null without a selection.
export function selectedTableRow() {
  return design.selectedRowIndex >= 0 ? revealSurfaceRow(design.selectedRowIndex) : null;
}

// A copy of the table in another panel (a snapshot of the main one, drawn
// again after every change) builds its own lines as it scrolls; `scroller`
// scrolls it and keeps one line builder for all its copies.
export function virtualiseTableCopy(copyTable, scroller) {
  const tbody = copyTable?.querySelector(':scope > tbody:not(.row-spacer)');
  if (!tbody || !scroller) return;
  copyTable.querySelectorAll(':scope > tbody.row-spacer').forEach((b) => b.remove());
  tbody.replaceChildren();
  if (!scroller._tableLines) scroller._tableLines = new VirtualRows(tbody, scroller, buildTableLine, selectedLine);
  scroller._tableLines.useBody(tbody);
  scroller._tableLines.setLines(table.lines.length);
}

// ---- events --------------------------------------------------------------------------

function rowIndexOf(el) {
  const tr = el?.closest?.('tr[data-row-index]');
  return tr ? Number(tr.dataset.rowIndex) : -1;
}

function onClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target || target.closest('.cell-edit-input')) return;
  const index = rowIndexOf(target);
  if (index < 0) return;
  const b = target.closest('[data-badge]');
  if (b) {
    const kind = b.dataset.badge;
    if (kind === 'var' || kind === 'var-sub') callShell('openVariableDialog', index);
    else if (kind === 'solve') callShell('openSolveDialog', index);
    else if (kind === 'pickup') callShell('openPickupDialog', index, b.dataset.param);
    return;
  }
  selectSurfaceRow(index);
}

function onDblClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target || target.closest('[data-badge]') || target.closest('.cell-edit-input')) return;
  const tr = target.closest('tr[data-row-index]');
  if (!tr) return;
  const index = Number(tr.dataset.rowIndex);
  if (tr.dataset.sub === '1') { callShell('openSurfaceProperties', index); return; }
  const cell = target.closest('td[data-field]');
  if (!cell) return;
  const field = cell.dataset.field;
  if (field === 'type') callShell('openSurfaceProperties', index);
  else startCellEdit(cell, index, field);
}

function wireTable(tbody) {
  if (tbody._editorWired) return;
  tbody._editorWired = true;
  tbody.addEventListener('click', onClick);
  tbody.addEventListener('dblclick', onDblClick);
}

// ---- cell editing ------------------------------------------------------------------------

function startText(r, field) {
  const v = r[field];
  if (field === 'glass') return String(v ?? '');
  if (field === 'sd') return isNum(v) ? String(v) : '';
  if (v === Infinity || v === -Infinity || !isNum(v)) return 'Infinity';
  return String(v);
}

const FIELD_NAMES = { radius: 'Radius', thick: 'Thickness', sd: 'Semi-diameter' };

const keptText = (v) => (isNum(v) ? v.toFixed(4) : 'Infinity');

// The name of a cell in status messages ("S1 Radius").
const cellName = (index, field) => `${surfaceName(index)} ${FIELD_NAMES[field] ?? field}`;

// Applies the committed text to the row; answers what the status bar says
// of it, { text, refused } (a warning, or why the text was refused and the
// value kept), or null.
function applyEdit(r, index, field, text) {
  if (field === 'glass') { r.glass = text; return null; }
  const cell = cellName(index, field);
  const refused = (problem, kept) => ({ text: refusalText(cell, text, problem, kept), refused: true });
  if (field === 'radius' || field === 'thick') {
    const read = readNumber(text, { blank: Infinity, infinity: true });
    if (!read.ok) {
      const hint = field === 'radius' && read.problem === 'is not a number' ? ' (Infinity for a flat surface)' : '';
      return refused(`${read.problem}${hint}`, keptText(r[field]));
    }
    const value = read.value;
    // A radius of 0 has no centre: the surface it means is flat.
    if (field === 'radius' && value === 0) {
      r.radius = Infinity;
      return { text: 'Radius 0 is a flat surface: set to Infinity' };
    }
    r[field] = value;
    if (field === 'thick' && r.glass === 'MIRROR' && isNum(value) && value > 0) return { text: MIRROR_WARNING };
    return null;
  }
  if (field === 'sd') {
    const read = readNumber(text, { min: 0 });
    if (!read.ok) return refused(read.problem, keptText(r.sd));
    const value = read.value;
    r.sd = value;
    if (r.isSto && value > 0) {
      // The stop size now drives the aperture; the Float value is its diameter.
      design.systemState.apertureType = 'Float';
      design.systemState.apertureValue = 2 * value;
    }
  }
  return null;
}

export function startCellEdit(cell, rowIndex, field) {
  const r = design.surfaceData[rowIndex];
  if (!cell || !r || !['radius', 'thick', 'glass', 'sd'].includes(field)) return;
  if (field === 'radius' && r.isObj) return;
  if (cell.classList.contains('editing')) return;
  const width = cell.getBoundingClientRect().width;
  const saved = [...cell.childNodes];
  cell.classList.add('editing');
  cell.style.width = `${Math.round(width)}px`;
  const input = h('input', { class: 'cell-edit-input', type: 'text' });
  input.value = startText(r, field);
  cell.replaceChildren(input);
  input.focus();
  input.select();

  let ended = false;
  const finish = (commit) => {
    if (ended) return;
    ended = true;
    if (!commit) {
      cell.classList.remove('editing');
      cell.style.width = '';
      cell.replaceChildren(...saved);
      return;
    }
    const row = design.surfaceData[rowIndex];
    const warning = row ? applyEdit(row, rowIndex, field, input.value.trim()) : null;
    callShell('pushHistory');
    callShell('refreshAll');
    if (warning?.refused) showRefusal(cellName(rowIndex, field), warning.text);
    else {
      clearRefusal(cellName(rowIndex, field));
      if (warning) callShell('setStatus', warning.text);
    }
  };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); finish(true); }
    else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); finish(false); }
  });
  input.addEventListener('blur', () => setTimeout(() => finish(true), 50));
}
