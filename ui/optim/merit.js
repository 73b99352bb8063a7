// The merit function: the page's operand list, the operand types, the
// request that fetches their current values and the Merit Function panel
// with its operand form.
import {
  design, esc, isNum, meritText, inputNumber, orDefault, objectRowCount, nativeSurfaces, wavelengthsMicrons,
  primaryIndex, invoke, fieldModeArgs, surfaceName, refused, ENTRY_INPUT,
} from './common.js';
import { fieldLabel } from '../editor/ops.js';
import { samplingState } from '../app/refresh.js';
import { primaryRmsLabel } from '../panels/spot_rms.js';

// One RMS-spot operand over all fields at start; page memory only.
export const optState = { operands: [{ kind: 'rms_spot', weight: 1.0 }] };

export const OPERAND_DEFS = Object.freeze({
  rms_spot: { label: 'RMS Spot', unit: 'mm', hasField: true, hasSurf: false, defTarget: 0, defDir: 'both' },
  geo_spot: { label: 'Geometric Spot', unit: 'mm', hasField: true, hasSurf: false, defTarget: 0, defDir: 'max' },
  efl: { label: 'EFL', unit: 'mm', hasField: false, hasSurf: false, defTarget: 100, defDir: 'both' },
  bfl: { label: 'BFL', unit: 'mm', hasField: false, hasSurf: false, defTarget: 90, defDir: 'both' },
  fno: { label: 'f/#', unit: '', hasField: false, hasSurf: false, defTarget: 4, defDir: 'both' },
  na: { label: 'NA', unit: '', hasField: false, hasSurf: false, defTarget: 0.1, defDir: 'both' },
  total_track: { label: 'Total Track', unit: 'mm', hasField: false, hasSurf: false, defTarget: 100, defDir: 'max' },
  center_thickness: { label: 'Center Thickness', unit: 'mm', hasField: false, hasSurf: true, defTarget: 1.0, defDir: 'min' },
  air_gap: { label: 'Air Gap', unit: 'mm', hasField: false, hasSurf: true, defTarget: 0.5, defDir: 'min' },
  axial_color: { label: 'Axial Color (F–C)', unit: 'mm', hasField: false, hasSurf: false, defTarget: 0, defDir: 'max' },
});

export const POWER_LABELS = Object.freeze({ 1: 'L1', 2: 'L2', 4: 'L4' });
export const powerLabel = (p) => POWER_LABELS[p] ?? 'L2';

// Kinds that read a field, and kinds that read a surface (the studio offers
// one kind more than the panel).
export const FIELD_KINDS = new Set(['rms_spot', 'geo_spot']);
export const SURFACE_KINDS = new Set(['center_thickness', 'air_gap', 'edge_thickness']);
const KNOWN_KINDS = new Set([...Object.keys(OPERAND_DEFS), 'edge_thickness']);

const isIndex = (v) => Number.isInteger(v) && v >= 0;
const designFieldList = () => (Array.isArray(design.systemState.fields) ? design.systemState.fields : []);

// Why an operand cannot be evaluated on the design as it stands (it names a
// field or a surface the design lacks, or a kind nobody knows), or null. Such
// an operand is shown invalid and left out of the merit.
export function operandProblem(op) {
  if (!KNOWN_KINDS.has(op?.kind)) return `unknown operand "${op?.kind}"`;
  if (FIELD_KINDS.has(op.kind) && op.field_idx !== null && op.field_idx !== undefined) {
    const n = designFieldList().length;
    if (!isIndex(op.field_idx) || op.field_idx >= n) return `the design has no field ${Number(op.field_idx) + 1} (${n} ${n === 1 ? 'field' : 'fields'})`;
  }
  if (SURFACE_KINDS.has(op.kind)) {
    const row = op.surface_idx ?? null;
    const r = isIndex(row) ? design.surfaceData[row] : null;
    if (!r || r.isObj || r.isImg) return `the design has no surface ${isIndex(row) ? surfaceName(row) : String(row)}`;
  }
  return null;
}

// What an operand reads, the same text in every panel: "All fields" or the
// field ("F2 14.0°"), the surface ("S3"), or nothing.
export function operandConfig(op) {
  if (FIELD_KINDS.has(op.kind)) {
    if (op.field_idx === null || op.field_idx === undefined) return 'All fields';
    const f = designFieldList()[op.field_idx];
    return f === undefined ? `F${Number(op.field_idx) + 1}` : `F${op.field_idx + 1} ${fieldLabel(f)}`;
  }
  if (SURFACE_KINDS.has(op.kind)) return isIndex(op.surface_idx) && design.surfaceData[op.surface_idx] ? surfaceName(op.surface_idx) : `S${op.surface_idx ?? '?'}`;
  return '';
}

// A spot operand's figure is the spot diagram's for the same rays: the RMS
// (or largest) radius at the primary wavelength about the centroid; named so.
export function operandFigure(op) {
  if (op.kind === 'rms_spot') return primaryRmsLabel();
  if (op.kind === 'geo_spot') return primaryRmsLabel().replace(/^RMS/, 'Largest');
  return '';
}

// The operands the merit holds: those that read, in list order.
export function usableOperands(list = optState.operands) {
  return list.filter((op) => operandProblem(op) === null);
}

// "RMS Spot F3: the design has no field 3 (2 fields)"; one line per operand left out.
export function leftOutText(list = optState.operands, labelOf = (op) => OPERAND_DEFS[op.kind]?.label ?? op.kind) {
  return list.filter((op) => operandProblem(op) !== null)
    .map((op) => `${labelOf(op)} ${operandConfig(op)}: ${operandProblem(op)}`.replace(/ {2,}/g, ' '));
}

// The operands as the native side numbers surfaces (object rows left out),
// those that do not read left out.
export function nativeOperands(list = optState.operands) {
  const shift = objectRowCount();
  return usableOperands(list).map((op) => {
    const out = { ...op };
    if (op.surface_idx !== null && op.surface_idx !== undefined) out.surface_idx = Math.max(0, op.surface_idx - shift);
    return out;
  });
}

// The spot diagram's pupil sampling: the spot operands trace its rays, so a
// field's RMS Spot is the spot diagram's RMS of that field.
export function samplingArgs() {
  return { sampling: samplingState.pattern, nRays: samplingState.n };
}

export function operandValuesArgs(fields) {
  return {
    surfaces: nativeSurfaces(),
    fields,
    wavelengths: wavelengthsMicrons(),
    primaryWlIdx: primaryIndex(),
    ...fieldModeArgs(),
    ...samplingArgs(),
    operands: nativeOperands(),
  };
}

// The answer of get_operand_values laid over the whole list: null for an
// operand left out.
export function valuesByOperand(answer, list = optState.operands) {
  const values = Array.isArray(answer) ? answer : [];
  let k = 0;
  return list.map((op) => (operandProblem(op) === null ? (values[k++] ?? null) : null));
}

// What the default merit measures, as the native side computes it.
export const MERIT_DEFINITION = 'RMS Spot: the spot diagram\'s RMS radius, sqrt of the mean of dx² + dy² over the rays '
  + 'that reach the image, each from its field\'s centroid, at the primary wavelength, traced with the spot diagram\'s '
  + 'pupil sampling (one field: the Spot Diagram\'s RMS of that field; all fields: over the rays of every field); '
  + 'during a run, a ray that reached the image in the starting design and is lost counts 5 mm; '
  + 'a field with no ray at the image counts 5 mm';

// ---- Merit Function panel --------------------------------------------------------------

const values = new WeakMap(); // operand entry -> last fetched value

const isLens = (r) => !r.isObj && !r.isImg;
const radiusText = (v) => (isNum(v) ? v.toFixed(2) : '∞');

export function _operandFormHtml(op) {
  const entry = op ?? {};
  const kind = OPERAND_DEFS[entry.kind] ? entry.kind : 'rms_spot';
  const def = OPERAND_DEFS[kind];
  const types = Object.entries(OPERAND_DEFS)
    .map(([k, d]) => `<option value="${k}"${k === kind ? ' selected' : ''}>${esc(d.label)}</option>`).join('');
  const fields = Array.isArray(design.systemState.fields) ? design.systemState.fields : [];
  const fieldOpts = `<option value=""${entry.field_idx == null ? ' selected' : ''}>All fields (mean)</option>`
    + fields.map((f, i) => `<option value="${i}"${entry.field_idx === i ? ' selected' : ''}>${esc(fieldLabel(f, { onAxisLabel: '0 (on-axis)' }))}</option>`).join('');
  const rows = design.surfaceData.map((r, i) => [r, i]).filter(([r]) => isLens(r));
  const chosen = rows.some(([, i]) => i === entry.surface_idx) ? entry.surface_idx : rows[0]?.[1];
  const surfOpts = rows.map(([r, i]) => `<option value="${i}"${i === chosen ? ' selected' : ''}>${esc(`${surfaceName(i)}: R=${radiusText(r.radius)} ${r.glass ? r.glass : 'Air'}`)}</option>`).join('');
  const target = isNum(entry.target) ? entry.target : def.defTarget;
  const power = [1, 2, 4].includes(entry.power) ? entry.power : 2;
  const dir = ['both', 'min', 'max'].includes(entry.direction) ? entry.direction : 'both';
  const opt = (v, label, cur) => `<option value="${v}"${String(v) === String(cur) ? ' selected' : ''}>${label}</option>`;
  return `<div class="opf-form" style="display:grid;grid-template-columns:auto 1fr;gap:6px 8px;align-items:center;font-size:11px">
<label>Type</label><select class="opf-type">${types}</select>
<label class="opf-field-row">Field</label><select class="opf-field opf-field-row">${fieldOpts}</select>
<label class="opf-surf-row">Surface</label><select class="opf-surf opf-surf-row">${surfOpts}</select>
<label>Target <span class="opf-unit">${esc(def.unit)}</span></label><input ${ENTRY_INPUT} class="opf-target" data-cell="Target" value="${esc(target)}">
<label>Weight</label><input ${ENTRY_INPUT} class="opf-weight" data-cell="Weight" value="${esc(isNum(entry.weight) ? entry.weight : 1)}">
<label>Power (norm)</label><select class="opf-power">${opt(1, 'L1 — linear', power)}${opt(2, 'L2 — quadratic', power)}${opt(4, 'L4 — aggressive', power)}</select>
<label>Direction</label><select class="opf-dir">${opt('both', '↕ Both (= target)', dir)}${opt('min', '↑ Min (≥ target)', dir)}${opt('max', '↓ Max (≤ target)', dir)}</select>
</div>`;
}

function showRowsFor(form, kind) {
  const def = OPERAND_DEFS[kind] ?? OPERAND_DEFS.rms_spot;
  form.querySelectorAll('.opf-field-row').forEach((n) => { n.style.display = def.hasField ? '' : 'none'; });
  form.querySelectorAll('.opf-surf-row').forEach((n) => { n.style.display = def.hasSurf ? '' : 'none'; });
  const unit = form.querySelector('.opf-unit');
  if (unit) unit.textContent = def.unit;
}

// The form's live behaviour: the first type change picks the type's usual
// direction unless the user already chose one; after that never again.
export function _wireOperandForm(form) {
  const type = form.querySelector('.opf-type');
  const dir = form.querySelector('.opf-dir');
  let autoDirection = true;
  showRowsFor(form, type.value);
  dir.addEventListener('change', () => { autoDirection = false; });
  type.addEventListener('change', () => {
    showRowsFor(form, type.value);
    if (autoDirection) {
      dir.value = OPERAND_DEFS[type.value]?.defDir ?? 'both';
      autoDirection = false;
    }
  });
}

export function _readOperandForm(form) {
  const kind = form.querySelector('.opf-type')?.value || 'rms_spot';
  const def = OPERAND_DEFS[kind] ?? OPERAND_DEFS.rms_spot;
  const fieldText = form.querySelector('.opf-field')?.value ?? '';
  const surfText = form.querySelector('.opf-surf')?.value ?? '';
  const power = Math.round(orDefault(Number(form.querySelector('.opf-power')?.value), 2));
  const target = inputNumber(form.querySelector('.opf-target'));
  const weight = inputNumber(form.querySelector('.opf-weight'), undefined, { min: 0 });
  // A refused text keeps the form open; the status bar names the field.
  if (refused(target, weight)) return null;
  return {
    kind,
    field_idx: def.hasField && fieldText !== '' ? Number(fieldText) : null,
    surface_idx: def.hasSurf && surfText !== '' ? Number(surfText) : null,
    target: orDefault(target, 0),
    weight: orDefault(weight, 1),
    power,
    direction: form.querySelector('.opf-dir')?.value || 'both',
  };
}

// A current value with its unit, and for a spot operand the figure it is
// ("0.01426 mm RMS (550 nm)"); "—" without one.
export function operandValueText(op, v, unit = OPERAND_DEFS[op.kind]?.unit ?? (SURFACE_KINDS.has(op.kind) ? 'mm' : '')) {
  if (!isNum(v)) return '—';
  const figure = operandFigure(op);
  return `${meritText(v)}${unit ? ` ${unit}` : ''}${figure ? ` ${figure}` : ''}`;
}

const currentText = (op) => operandValueText(op, values.get(op));

// The note under a list whose operands do not all read.
export function leftOutHtml(list, labelOf) {
  const lines = leftOutText(list, labelOf);
  if (lines.length === 0) return '';
  return `<div class="op-left-out" style="color:#EF5350;margin-top:4px">Left out of the merit: ${lines.map(esc).join('; ')}</div>`;
}

const INVALID_STYLE = 'color:#EF5350;text-decoration:line-through';

function tableHtml() {
  const list = optState.operands;
  const n = list.length;
  const lines = list.map((op, i) => {
    const def = OPERAND_DEFS[op.kind];
    const unit = def?.unit ?? '';
    const target = isNum(op.target) ? op.target : 0;
    const problem = operandProblem(op);
    const tip = problem ? ` title="${esc(`Left out: ${problem}`)}"` : (FIELD_KINDS.has(op.kind) ? ` title="${esc(MERIT_DEFINITION)}"` : '');
    return `<tr data-op="${i}"${problem ? ' class="op-invalid"' : ''}${tip}><td>${esc(def ? def.label : op.kind)}</td>`
      + `<td class="mf-cfg"${problem ? ` style="${INVALID_STYLE}"` : ''}>${esc(operandConfig(op))}</td>`
      + `<td>${esc(`${target.toFixed(3)}${unit ? ` ${unit}` : ''}`)}</td><td>${esc(isNum(op.weight) ? op.weight : 1)}</td>`
      + `<td>${esc(powerLabel(op.power))}</td><td class="mf-current">${esc(problem ? 'left out' : currentText(op))}</td>`
      + `<td><button type="button" class="mf-edit" data-op="${i}">Edit</button><button type="button" class="mf-del" data-op="${i}">✕</button></td></tr>`;
  }).join('');
  const body = n === 0
    ? '<div class="mf-empty" style="color:var(--text-secondary,#A0A0A0);padding:8px">No operands — click + Add to create one</div>'
    : `<table class="mf-table opt-table"><thead><tr><th>Type</th><th>Cfg</th><th>Target</th><th>Wt</th><th>Pwr</th><th>Current</th><th></th></tr></thead><tbody>${lines}</tbody></table>${leftOutHtml(list)}`;
  return `<div style="display:flex;justify-content:space-between;align-items:center;margin-bottom:6px">`
    + `<b class="mf-title" title="${esc(MERIT_DEFINITION)}">Merit Function — ${n} ${n === 1 ? 'operand' : 'operands'}</b><button type="button" class="mf-add">+ Add</button></div>${body}`;
}

async function fetchValues(el) {
  const list = optState.operands;
  if (usableOperands(list).length === 0) return;
  const serial = (el._mfSerial = (el._mfSerial ?? 0) + 1);
  const fields = Array.isArray(design.systemState.fields) ? design.systemState.fields : [];
  let answer;
  try {
    answer = await invoke('get_operand_values', operandValuesArgs(fields));
  } catch {
    return;
  }
  if (serial !== el._mfSerial || !Array.isArray(answer)) return;
  valuesByOperand(answer, list).forEach((v, i) => { if (list[i]) values.set(list[i], v); });
  if (el._mfForm) return;
  el.querySelectorAll('.mf-table tr[data-op]').forEach((tr) => {
    const op = optState.operands[Number(tr.dataset.op)];
    const cell = tr.querySelector('.mf-current');
    if (op && cell && operandProblem(op) === null) cell.textContent = currentText(op);
  });
}

function drawTable(el) {
  el._mfForm = null;
  el.querySelector('.mf-root').innerHTML = tableHtml();
  fetchValues(el);
}

function openForm(el, index) {
  const editing = Number.isInteger(index) ? optState.operands[index] : null;
  el._mfForm = { index: editing ? index : null };
  const root = el.querySelector('.mf-root');
  root.innerHTML = `<div style="display:flex;gap:8px;align-items:center;margin-bottom:8px"><button type="button" class="mf-back">← Back</button>`
    + `<b>${editing ? 'Edit Operand' : 'Add Operand'}</b></div>${_operandFormHtml(editing)}`
    + `<div style="margin-top:8px"><button type="button" class="mf-save">${editing ? 'Update' : 'Add'}</button></div>`;
  _wireOperandForm(root.querySelector('.opf-form'));
}

function onMeritClick(el, e) {
  const t = e.target instanceof Element ? e.target.closest('button') : null;
  if (!t || !el.contains(t)) return;
  const list = optState.operands;
  if (t.classList.contains('mf-add')) openForm(el, null);
  else if (t.classList.contains('mf-edit')) openForm(el, Number(t.dataset.op));
  else if (t.classList.contains('mf-del')) { list.splice(Number(t.dataset.op), 1); drawTable(el); }
  else if (t.classList.contains('mf-back')) drawTable(el);
  else if (t.classList.contains('mf-save')) {
    const entry = _readOperandForm(el.querySelector('.opf-form'));
    if (!entry) return;
    const index = el._mfForm?.index;
    if (Number.isInteger(index) && list[index]) list[index] = entry;
    else list.push(entry);
    drawTable(el);
  }
}

export function renderMeritFunctionInEl(el) {
  if (!el) return;
  if (!el._mfBuilt || !el.querySelector('.mf-root')) {
    el._mfBuilt = true;
    el.style.overflow = 'auto';
    el.innerHTML = '<div class="mf-root" style="padding:8px;font-size:11px"></div>';
    if (!el._mfWired) {
      el._mfWired = true;
      el.addEventListener('click', (e) => onMeritClick(el, e));
    }
    drawTable(el);
    return;
  }
  if (el._mfForm) return;
  drawTable(el);
}

