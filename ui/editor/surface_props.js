// The Surface Properties window: one row's geometry, material and role, and
// editors for the shape parameters the table has no columns for.
import { callShell } from '../app/shell_link.js';
import { design, surfaceName } from '../app/model.js';
import { h, isNum } from './dom.js';
import { ENTRY_ATTRS, readNumber, readEntryInput, refusalText, markEntry, redrawKeepingEntries } from '../shell/entry.js';
import { showRefusal, clearRefusal } from '../shell/util.js';

export const _SP_ZERNIKE_NAMES = Object.freeze([
  'Z1 Piston', 'Z2 Tilt X', 'Z3 Tilt Y', 'Z4 Defocus', 'Z5 Astig 45°', 'Z6 Astig 0°', 'Z7 Coma Y', 'Z8 Coma X',
  'Z9 Trefoil Y', 'Z10 Trefoil X', 'Z11 Sph Aberr', 'Z12 2nd Astig 0°', 'Z13 2nd Astig 45°', 'Z14 Quadrafoil',
  'Z15 Quadrafoil 45°', 'Z16 2nd Trefoil Y', 'Z17 2nd Trefoil X', 'Z18 5th Coma Y', 'Z19 5th Coma X',
  'Z20 5th Sph Aberr', 'Z21 2nd Quadrafoil Y', 'Z22 2nd Quadrafoil X', 'Z23 Pentafoil Y', 'Z24 Pentafoil X',
  'Z25 6th Sph Aberr', 'Z26 3rd Trefoil Y', 'Z27 3rd Trefoil X', 'Z28 6th Coma Y', 'Z29 6th Coma X',
  'Z30 7th Sph Aberr', 'Z31 3rd Quadrafoil Y', 'Z32 3rd Quadrafoil X', 'Z33 Hexafoil Y', 'Z34 Hexafoil X',
  'Z35 8th Sph Aberr', 'Z36 9th Sph Aberr',
]);

const EDITED_TYPES = new Set(['Conic', 'OddAsphere', 'Axicon', 'Cylindrical', 'Zernike']);
const inputStyle = { background: '#2D2D2D', border: '1px solid #3A3A3A', color: '#D0D0D0', fontFamily: 'monospace', fontSize: '11px', padding: '2px 5px', boxSizing: 'border-box' };

export const surfProps = { idx: 0 };

const POWER_RULE = Object.freeze({ integer: true, min: 1 });

export function setSurfacePropertiesIndex(i) {
  surfProps.idx = Number.isInteger(i) ? i : 0;
}

const clampIdx = () => {
  const n = design.surfaceData.length;
  surfProps.idx = Math.max(0, Math.min(n - 1, Number.isInteger(surfProps.idx) ? surfProps.idx : 0));
  return surfProps.idx;
};

function propRow(dot, label, value, unit) {
  return h('div', { class: 'sp-row', dataset: { label }, style: { display: 'flex', alignItems: 'center', gap: '6px', fontSize: '11px', padding: '2px 0' } },
    h('span', { style: { width: '6px', height: '6px', borderRadius: '50%', background: dot, display: 'inline-block' } }),
    h('span', { style: { color: '#A0A0A0', flex: '1' } }, label),
    h('span', { class: 'sp-value', style: { fontFamily: 'monospace', color: '#E0E0E0' } }, value),
    unit ? h('span', { style: { color: '#707070', fontSize: '10px' } }, unit) : null);
}

function section(title, ...children) {
  return h('div', { class: 'sp-section', style: { marginTop: '8px' } },
    h('div', { style: { fontSize: '9.5px', fontWeight: '700', color: '#808080', textTransform: 'uppercase', marginBottom: '3px' } }, title),
    children);
}

function labelled(label, control) {
  return h('label', { style: { display: 'block', margin: '4px 0', fontSize: '10.5px', color: '#A0A0A0' } },
    h('div', { style: { marginBottom: '2px' } }, label), control);
}

function textInput(cls, value) {
  const input = h('input', { ...ENTRY_ATTRS, class: cls, style: { ...inputStyle, width: '100%' } });
  input.value = value;
  return input;
}

const infText = (v) => (isNum(v) ? String(v) : 'Infinity');
const keptNumber = (v) => (isNum(v) ? String(v) : '0');

// Marks a field while its text cannot be read, as the user types.
function checkWhileTyping(input, rule = {}) {
  input.addEventListener('input', () => {
    const read = readNumber(input.value, rule);
    markEntry(input, read.ok ? null : read.problem);
  });
  return input;
}

// Reads one field into row[key]; a refused text keeps the row's value.
function applyField(input, row, key, cell, rule = {}) {
  const v = readEntryInput(input, `${surfaceName(design.surfaceData.indexOf(row))} ${cell}`, rule,
    { kept: rule.infinity ? infText(row[key]) : keptNumber(row[key]) });
  if (v !== undefined) row[key] = v;
}

// A comma-separated list of numbers, or null (and the refusal shown) when a
// piece does not read.
function readNumberList(text, row, cell) {
  const pieces = String(text).split(',').map((p) => p.trim()).filter((p) => p !== '');
  const entry = `${surfaceName(design.surfaceData.indexOf(row))} ${cell}`;
  const values = [];
  for (const piece of pieces) {
    const read = readNumber(piece);
    if (!read.ok) {
      showRefusal(entry, refusalText(entry, piece, read.problem, 'the list as it was'));
      return null;
    }
    values.push(read.value);
  }
  clearRefusal(entry);
  return values;
}

// Parameter editors of a type; answers { node, apply(row) }.
export function _surfPropsParamsHtml(r, type) {
  if (type === 'Conic') {
    const k = textInput('sp-k', String(isNum(r.k) ? r.k : 0), 'text');
    const coeffs = h('textarea', { class: 'sp-asph', rows: '2', placeholder: 'e.g. 1e-6, -1e-9', style: { ...inputStyle, width: '100%', resize: 'vertical' } });
    coeffs.value = (Array.isArray(r.asphereCoeffs) ? r.asphereCoeffs : []).join(', ');
    checkWhileTyping(k);
    coeffs.addEventListener('input', () => {
      const bad = coeffs.value.split(',').map((p) => p.trim()).some((p) => p !== '' && !readNumber(p).ok);
      markEntry(coeffs, bad ? 'not a list of numbers' : null);
    });
    return {
      node: h('div', {}, labelled('Conic k', k), labelled('Asphere coeffs [A4, A6, A8…] comma-sep', coeffs)),
      apply(row) {
        applyField(k, row, 'k', 'Conic k');
        const values = readNumberList(coeffs.value, row, 'Asphere coefficient');
        if (values) row.asphereCoeffs = values;
      },
    };
  }
  if (type === 'OddAsphere') {
    const k = checkWhileTyping(textInput('sp-k', String(isNum(r.k) ? r.k : 0)));
    const tbody = h('tbody');
    const addRow = (power, coeff) => {
      const p = checkWhileTyping(h('input', { ...ENTRY_ATTRS, class: 'sp-odd-power', style: { ...inputStyle, width: '52px' } }), POWER_RULE);
      p.value = String(power);
      const c = checkWhileTyping(h('input', { ...ENTRY_ATTRS, class: 'sp-odd-coeff', style: { ...inputStyle, width: '120px' } }));
      c.value = String(coeff);
      const del = h('button', { type: 'button', class: 'sp-odd-del', style: { color: '#EF5350' } }, '✕');
      const tr = h('tr', { class: 'sp-odd-row' }, h('td', {}, p), h('td', {}, c), h('td', {}, del));
      del.addEventListener('click', () => tr.remove());
      tbody.appendChild(tr);
    };
    for (const pair of Array.isArray(r.oddCoeffs) ? r.oddCoeffs : []) addRow(pair?.[0] ?? 1, pair?.[1] ?? 0);
    const add = h('button', { type: 'button', class: 'sp-odd-add', style: { color: '#81C784', fontSize: '10.5px', marginTop: '4px' } }, '+ Add Term');
    add.addEventListener('click', () => {
      const powers = [...tbody.querySelectorAll('.sp-odd-power')];
      const last = powers.length ? readNumber(powers[powers.length - 1].value, POWER_RULE) : null;
      addRow(last?.ok ? last.value + 2 : 1, 0);
    });
    return {
      node: h('div', {}, labelled('Conic k', k),
        h('div', { style: { fontSize: '10.5px', color: '#A0A0A0', margin: '4px 0' } }, 'Polynomial terms A_n · r^n'),
        h('div', { style: { maxHeight: '140px', overflowY: 'auto' } },
          h('table', { class: 'sp-odd-table', style: { fontSize: '10.5px' } },
            h('thead', {}, h('tr', {}, h('th', {}, 'n'), h('th', {}, 'A_n'), h('th'))), tbody)),
        add),
      apply(row) {
        applyField(k, row, 'k', 'Conic k');
        // The terms change only when every one of them reads.
        const terms = [];
        const name = surfaceName(design.surfaceData.indexOf(row));
        for (const tr of tbody.querySelectorAll('.sp-odd-row')) {
          // Emptying a coefficient removes its term.
          if (tr.querySelector('.sp-odd-coeff').value.trim() === '') continue;
          const p = readEntryInput(tr.querySelector('.sp-odd-power'), `${name} Power n`, POWER_RULE, { restore: false });
          const c = readEntryInput(tr.querySelector('.sp-odd-coeff'), `${name} A_n`, {}, { restore: false });
          if (p === undefined || c === undefined) return;
          terms.push([p, c]);
        }
        row.oddCoeffs = terms;
      },
    };
  }
  if (type === 'Axicon') {
    const a = checkWhileTyping(textInput('sp-cone', String(isNum(r.coneAngle) ? r.coneAngle : 0)));
    return {
      node: labelled('Cone angle α (°)', a),
      apply(row) { applyField(a, row, 'coneAngle', 'Cone angle'); },
    };
  }
  if (type === 'Cylindrical') {
    const radiusRule = { blank: Infinity, infinity: true };
    const rx = checkWhileTyping(textInput('sp-rx', infText(r.radiusX)), radiusRule);
    const ry = checkWhileTyping(textInput('sp-ry', infText(r.radiusY)), radiusRule);
    const kx = checkWhileTyping(textInput('sp-kx', String(isNum(r.kX) ? r.kX : 0)));
    const ky = checkWhileTyping(textInput('sp-ky', String(isNum(r.kY) ? r.kY : 0)));
    return {
      node: h('div', { style: { display: 'grid', gridTemplateColumns: '1fr 1fr', gap: '4px 8px' } },
        labelled('Radius X', rx), labelled('Radius Y', ry), labelled('Conic kX', kx), labelled('Conic kY', ky)),
      apply(row) {
        applyField(rx, row, 'radiusX', 'Radius X', radiusRule);
        applyField(ry, row, 'radiusY', 'Radius Y', radiusRule);
        applyField(kx, row, 'kX', 'Conic kX');
        applyField(ky, row, 'kY', 'Conic kY');
      },
    };
  }
  if (type === 'Zernike') {
    const coeffs = Array.isArray(r.zernikeCoeffs) ? r.zernikeCoeffs : new Array(36).fill(0);
    const inputs = _SP_ZERNIKE_NAMES.map((name, i) => {
      const input = checkWhileTyping(h('input', { ...ENTRY_ATTRS, class: 'sp-zern', style: { ...inputStyle, width: '90px' } }));
      input.value = String(isNum(coeffs[i]) ? coeffs[i] : 0);
      return { name, input };
    });
    const clear = h('button', { type: 'button', class: 'sp-zern-clear', style: { color: '#A0A0A0', fontSize: '10.5px', marginTop: '4px' } }, 'Clear All');
    clear.addEventListener('click', () => { for (const { input } of inputs) input.value = '0'; });
    return {
      node: h('div', {},
        h('div', { style: { maxHeight: '200px', overflowY: 'auto' } },
          h('table', { style: { fontSize: '10.5px', width: '100%' } },
            h('tbody', {}, inputs.map(({ name, input }) => h('tr', {}, h('td', { style: { color: '#A0A0A0' } }, name), h('td', {}, input)))))),
        clear),
      apply(row) {
        const old = Array.isArray(row.zernikeCoeffs) ? row.zernikeCoeffs : [];
        const name = surfaceName(design.surfaceData.indexOf(row));
        const out = new Array(36).fill(0);
        inputs.forEach(({ name: term, input }, i) => {
          const kept = isNum(old[i]) ? old[i] : 0;
          const v = readEntryInput(input, `${name} ${term}`, {}, { kept: String(kept) });
          out[i] = v === undefined ? kept : v;
        });
        row.zernikeCoeffs = out;
      },
    };
  }
  return null;
}

export function _attachSurfPropsHandlers(content, position, row, type, rebuild, editors) {
  content.querySelector('.sp-prev')?.addEventListener('click', () => {
    if (position > 0) { surfProps.idx = position - 1; rebuild(); }
  });
  content.querySelector('.sp-next')?.addEventListener('click', () => {
    if (position < design.surfaceData.length - 1) { surfProps.idx = position + 1; rebuild(); }
  });
  content.querySelector('.sp-apply')?.addEventListener('click', () => {
    const target = design.surfaceData[position];
    if (target && editors) editors.apply(target);
    callShell('pushHistory');
    callShell('refreshAll');
    rebuild();
  });
}

function navButton(cls, text, enabled) {
  return h('button', { type: 'button', class: cls, style: { color: enabled ? '#4FC3F7' : '#2a2a2a', fontSize: '13px', padding: '0 6px', cursor: enabled ? 'pointer' : 'default' } }, text);
}

export function _buildSurfPropsV2(content) {
  if (!content) return;
  const rows = design.surfaceData;
  if (!rows.length) {
    content.replaceChildren(h('div', { style: { padding: '12px', color: '#808080' } }, 'No surface.'));
    return;
  }
  const position = clampIdx();
  const r = rows[position];
  const type = r.type || 'Standard';
  const unit = String(design.systemState.units ?? 'mm');
  const num = callShell('getSurfaceNum', r, position) ?? '';
  const role = r.isObj ? 'Object' : (r.isSto ? 'Aperture Stop' : (r.isImg ? 'Image Plane' : ''));
  const header = h('div', { class: 'sp-header', style: { display: 'flex', alignItems: 'center', gap: '6px' } },
    navButton('sp-prev', '◀', position > 0),
    h('div', { style: { flex: '1', textAlign: 'center' } },
      h('div', { class: 'sp-title', style: { fontSize: '13px', fontWeight: '600' } }, 'Surface ', h('span', { style: { color: '#4FC3F7' } }, num)),
      h('div', { class: 'sp-subtitle', style: { fontSize: '10px', color: '#909090' } }, role ? `${type} · ${role}` : type)),
    navButton('sp-next', '▶', position < rows.length - 1));
  const geometry = section('Geometry',
    propRow('#4FC3F7', 'Radius', isNum(r.radius) ? r.radius.toFixed(4) : '∞', unit),
    propRow('#4FC3F7', 'Thickness', isNum(r.thick) ? r.thick.toFixed(4) : '∞', unit),
    propRow('#A5D6A7', 'Semi-diameter', isNum(r.sd) ? r.sd.toFixed(3) : '—', unit));
  const material = section('Material',
    propRow('#CE93D8', 'Glass', r.glass ? String(r.glass) : '(air)'),
    r._coating ? propRow('#FFB74D', 'Coating', String(r._coating)) : null,
    isNum(r.k) && r.k !== 0 ? propRow('#FF8A65', 'Conic k', String(r.k)) : null);
  const parts = [header, geometry, material];
  let editors = null;
  if (EDITED_TYPES.has(type)) {
    editors = _surfPropsParamsHtml(r, type);
    const apply = h('button', { type: 'button', class: 'sp-apply', style: { marginTop: '8px', width: '100%', padding: '5px', background: '#4FC3F7', color: '#000', border: 'none', borderRadius: '3px', fontWeight: '600' } }, 'Apply');
    parts.push(section('Parameters', editors?.node ?? null, apply));
  }
  // Typed text outlives a redraw only for the same row and type.
  content.dataset.entrySubject = `${position}:${type}`;
  content.replaceChildren(h('div', { class: 'sp-view', style: { background: '#1a1a1a', padding: '8px 10px', fontSize: '11px', minHeight: '100%', boxSizing: 'border-box' } }, parts));
  _attachSurfPropsHandlers(content, position, r, type, () => _buildSurfPropsV2(content), editors);
}

function openWindow() {
  callShell('_openToolWindow', 'surface-properties', 'Surface Properties', 280, (el) => _buildSurfPropsV2(el));
}

export function openSurfaceProperties(position) {
  if (Number.isInteger(position) && position >= 0) surfProps.idx = position;
  else if (Number.isInteger(design.selectedRowIndex) && design.selectedRowIndex >= 0) surfProps.idx = design.selectedRowIndex;
  else {
    const first = design.surfaceData.findIndex((r) => !r.isObj && !r.isImg);
    surfProps.idx = first >= 0 ? first : 0;
  }
  openWindow();
}

// Every open window and docked panel of the mode shows the selected row again.
export function refreshSurfacePropsPanels() {
  if (Number.isInteger(design.selectedRowIndex) && design.selectedRowIndex >= 0) surfProps.idx = design.selectedRowIndex;
  for (const el of document.querySelectorAll('[data-analysis-mode="surface-properties"]')) {
    const content = el.querySelector(':scope > .popup-content, :scope > .panel-content');
    if (content) redrawKeepingEntries(content, () => _buildSurfPropsV2(content));
  }
}

// The mode's renderer (docked panels and redraws after a trace).
export function renderSurfacePropsInEl(el) {
  if (Number.isInteger(design.selectedRowIndex) && design.selectedRowIndex >= 0) surfProps.idx = design.selectedRowIndex;
  _buildSurfPropsV2(el);
}
