// The optimisation studio: variables, merit function and optimiser of every
// method in one panel.
import {
  design, esc, isNum, inputNumber, orDefault, designFields, invoke, objectRowCount, surfaceName, surfaceNumber,
  rowOfSurfaceNumber, refused, ENTRY_INPUT, unitName,
} from './common.js';
import { ensureFlags, collectOptVars, fitBoundInputs } from './variables.js';
import {
  optState, operandValuesArgs, MERIT_DEFINITION, operandProblem, operandConfig, operandValueText, valuesByOperand,
  usableOperands, leftOutHtml, FIELD_KINDS, SURFACE_KINDS,
} from './merit.js';
import { makeRunner, progressHtml, resultHtml } from './run.js';

export const studioState = { lastMeritVals: null };

export const STUDIO_OPERANDS = Object.freeze({
  rms_spot: 'RMS Spot', geo_spot: 'Geo Spot', efl: 'EFL', bfl: 'BFL', fno: 'F/#', na: 'NA', total_track: 'Total Track',
  center_thickness: 'Ctr Thickness', air_gap: 'Air Gap', edge_thickness: 'Edge Thickness', axial_color: 'Axial Color',
});

const MAX = { id: 'maxIters', step: '1' };
export const STUDIO_METHODS = Object.freeze([
  { value: 'dls', label: 'DLS — Damped Least Squares', inputs: [
    { ...MAX, label: 'Max Iters', def: 50 }, { id: 'tolerance', label: 'Tolerance', def: 1e-8, step: 'any' },
    { id: 'dampingInit', label: 'Init λ', def: 1e-3, step: 'any' }] },
  { value: 'nelder-mead', label: 'Nelder-Mead Simplex', inputs: [
    { ...MAX, label: 'Max Iters', def: 200 }, { id: 'tolerance', label: 'Tolerance', def: 1e-8, step: 'any' }] },
  { value: 'de', label: 'Differential Evolution', inputs: [
    { ...MAX, label: 'Generations', def: 100 }, { id: 'popSize', label: 'Population', def: 0, step: '1' },
    { id: 'mutFactor', label: 'Mutation F', def: 0.8, step: '0.01' }, { id: 'crRate', label: 'Crossover CR', def: 0.9, step: '0.01' },
    { id: 'seed', label: 'Seed (0=rand)', def: 0, step: '1' }] },
  { value: 'hybrid', label: 'Hybrid DE + DLS', inputs: [
    { ...MAX, label: 'Total Iters', def: 100 }, { id: 'popSize', label: 'DE Pop', def: 0, step: '1' },
    { id: 'mutFactor', label: 'Mutation F', def: 0.8, step: '0.01' }, { id: 'crRate', label: 'Crossover CR', def: 0.9, step: '0.01' },
    { id: 'seed', label: 'Seed (0=rand)', def: 0, step: '1' }, { id: 'dampingInit', label: 'DLS Init λ', def: 1e-3, step: 'any' }] },
]);

// ---- variables section ------------------------------------------------------------------

const expo3 = (v) => (isNum(v) ? v : 0).toExponential(3);

function candidates() {
  const out = [];
  design.surfaceData.forEach((r, i) => {
    if (r.isObj || r.isImg) return;
    ensureFlags(r, { shapes: true });
    const S = surfaceName(i);
    const unit = unitName();
    out.push({ row: i, key: 'radVar', text: `${S} Radius`, value: isNum(r.radius) ? `${r.radius.toFixed(3)} ${unit}` : '∞', flag: r.radVar, tint: 'blue' });
    out.push({ row: i, key: 'thickVar', text: `${S} Thickness`, value: isNum(r.thick) ? `${r.thick.toFixed(3)} ${unit}` : '∞', flag: r.thickVar, tint: 'blue' });
    if (r.type !== 'Conic') return;
    out.push({ row: i, key: 'conicVar', text: `${S} K (conic)`, value: expo3(r.k), flag: r.conicVar, tint: 'green' });
    (Array.isArray(r.asphereCoeffs) ? r.asphereCoeffs : []).forEach((c, ai) => {
      out.push({ row: i, key: 'asphereVars', ai, text: `${S} A${2 * (ai + 2)}`, value: expo3(Number(c)), flag: r.asphereVars[ai], tint: 'green' });
    });
  });
  return out;
}

const TINTS = { blue: 'rgba(79,195,247,0.10)', green: 'rgba(102,187,106,0.10)' };

function drawVariables(root) {
  const list = candidates();
  const active = collectOptVars().length;
  root.querySelector('.os-var-count').textContent = active > 0 ? `${active} active` : '';
  const box = root.querySelector('.os-vars');
  if (list.length === 0) {
    box.innerHTML = '<div style="color:var(--text-secondary,#A0A0A0);padding:4px">No surfaces — add surfaces in the lens table first.</div>';
    return;
  }
  box.innerHTML = list.map((c) => {
    const ref = `data-row="${c.row}" data-key="${c.key}"${c.ai !== undefined ? ` data-ai="${c.ai}"` : ''}`;
    return `<div class="os-var" ${ref} style="display:flex;gap:6px;align-items:center;padding:1px 4px${c.flag.enabled ? `;background:${TINTS[c.tint]}` : ''}">`
      + `<input type="checkbox" class="os-var-on" ${ref}${c.flag.enabled ? ' checked' : ''}>`
      + `<span style="flex:1">${esc(c.text)} <span style="color:#A0A0A0">${esc(c.value)}</span></span>`
      + `<input ${ENTRY_INPUT} class="os-var-min" ${ref} data-cell="${esc(c.text)} Min" value="${esc(c.flag.min)}">`
      + `<input ${ENTRY_INPUT} class="os-var-max" ${ref} data-cell="${esc(c.text)} Max" value="${esc(c.flag.max)}"></div>`;
  }).join('');
  fitBoundInputs(box.querySelectorAll('.os-var-min, .os-var-max'));
}

function onVariableChange(root, t) {
  const r = design.surfaceData[Number(t.dataset.row)];
  if (!r) return;
  let flag = r[t.dataset.key];
  if (t.dataset.ai !== undefined) flag = Array.isArray(flag) ? flag[Number(t.dataset.ai)] : null;
  if (!flag) return;
  if (t.classList.contains('os-var-on')) flag.enabled = t.checked;
  else {
    const v = inputNumber(t);
    if (v !== undefined) flag[t.classList.contains('os-var-min') ? 'min' : 'max'] = orDefault(v, 0);
  }
  drawVariables(root);
}

// ---- merit section ----------------------------------------------------------------------

const DIR_SIGN = { min: '≥', max: '≤' };

// Operands keep page row indexes; the studio shows and reads the surface
// table's numbers. A number past the table keeps the plain offset.
const tableNumber = (row) => surfaceNumber(row) ?? row - objectRowCount() + 1;
const rowOfTableNumber = (n) => rowOfSurfaceNumber(n) ?? n + objectRowCount() - 1;

// Units of the studio's operand values and targets.
const studioUnit = (kind) => (['fno', 'na'].includes(kind) ? '' : 'mm');
const studioLabel = (op) => STUDIO_OPERANDS[op.kind] ?? op.kind;
const valueText = (op, v) => operandValueText(op, v, studioUnit(op.kind));

function operandLine(op, i) {
  const problem = operandProblem(op);
  const norm = op.power === 1 ? 'L1' : (op.power === 4 ? 'L4' : 'L2');
  const unit = studioUnit(op.kind);
  const target = `${DIR_SIGN[op.direction] ?? '='}${(isNum(op.target) ? op.target : 0).toFixed(3)}${unit ? ` ${unit}` : ''}`;
  const cur = studioState.lastMeritVals?.[i];
  const tip = problem ? ` title="${esc(`Left out: ${problem}`)}"` : '';
  return `<div class="os-op${problem ? ' op-invalid' : ''}" data-op="${i}"${tip} style="display:flex;gap:8px;align-items:center;padding:1px 4px${problem ? ';color:#EF5350' : ''}">`
    + `<span style="flex:1">${esc(studioLabel(op))}</span><span class="os-op-cfg"${problem ? ' style="text-decoration:line-through"' : ''}>${esc(operandConfig(op))}</span><span>${norm}</span><span>${esc(target)}</span>`
    + `<span>×${esc(isNum(op.weight) ? op.weight : 1)}</span><span class="os-op-val">${esc(problem ? 'left out' : valueText(op, cur))}</span>`
    + `<button type="button" class="os-op-edit" data-op="${i}" title="Edit">✎</button><button type="button" class="os-op-del" data-op="${i}" title="Delete">✕</button></div>`;
}

async function fetchStudioValues(root) {
  const list = optState.operands;
  if (usableOperands(list).length === 0) return;
  const serial = (root._osSerial = (root._osSerial ?? 0) + 1);
  try {
    const answer = await invoke('get_operand_values', operandValuesArgs(designFields()));
    if (serial !== root._osSerial || !Array.isArray(answer)) return;
    studioState.lastMeritVals = valuesByOperand(answer, list);
    root.querySelectorAll('.os-op[data-op]').forEach((line) => {
      const i = Number(line.dataset.op);
      const op = list[i];
      const cell = line.querySelector('.os-op-val');
      if (cell && op && operandProblem(op) === null) cell.textContent = valueText(op, studioState.lastMeritVals[i]);
    });
  } catch { /* values stay as they were */ }
}

function drawOperands(root) {
  const list = optState.operands;
  const box = root.querySelector('.os-ops');
  box.style.maxHeight = '150px';
  box.innerHTML = list.length === 0
    ? '<div style="color:var(--text-secondary,#A0A0A0);padding:4px">No operands. Click + Add to build your merit function.</div>'
    : list.map(operandLine).join('') + leftOutHtml(list, studioLabel);
  fetchStudioValues(root);
}

function addAllFields(root) {
  const fields = designFields();
  fields.forEach((_, fi) => {
    if (optState.operands.some((op) => op.kind === 'rms_spot' && op.field_idx === fi)) return;
    optState.operands.push({ kind: 'rms_spot', field_idx: fi, surface_idx: 1, target: 0, weight: 1, power: 2, direction: 'both' });
  });
  drawOperands(root);
}

function formHtml(op) {
  const e = op ?? {};
  const kind = STUDIO_OPERANDS[e.kind] ? e.kind : 'rms_spot';
  const types = Object.entries(STUDIO_OPERANDS).map(([k, l]) => `<option value="${k}"${k === kind ? ' selected' : ''}>${esc(l)}</option>`).join('');
  const sel = (v, cur) => (String(v) === String(cur) ? ' selected' : '');
  const power = [1, 2, 4].includes(e.power) ? e.power : 2;
  const dir = e.direction ?? 'both';
  return `<div class="os-form" style="display:grid;grid-template-columns:auto 1fr;gap:4px 8px;align-items:center">
<label>Type</label><select class="osf-type">${types}</select>
<label>Field</label><input ${ENTRY_INPUT} class="osf-field" data-cell="Field" value="${esc((e.field_idx ?? 0) + 1)}">
<label>Surface</label><input ${ENTRY_INPUT} class="osf-surf" data-cell="Surface" value="${esc(tableNumber(e.surface_idx ?? 1))}">
<label>Target</label><input ${ENTRY_INPUT} class="osf-target" data-cell="Target" value="${esc(isNum(e.target) ? e.target : 0)}">
<label>Weight</label><input ${ENTRY_INPUT} class="osf-weight" data-cell="Weight" value="${esc(isNum(e.weight) ? e.weight : 1)}">
<label>Norm</label><select class="osf-power"><option value="1"${sel(1, power)}>L1 — Linear</option><option value="2"${sel(2, power)}>L2 — Squared</option><option value="4"${sel(4, power)}>L4 — Robust</option></select>
<label>Direction</label><select class="osf-dir"><option value="both"${sel('both', dir)}>= Both</option><option value="min"${sel('min', dir)}>≥ Target (lower bound)</option><option value="max"${sel('max', dir)}>≤ Target (upper bound)</option></select>
</div><div style="display:flex;gap:6px;margin-top:6px"><button type="button" class="osf-back">← Back</button><button type="button" class="osf-save">${op ? 'Save' : 'Add'}</button></div>`;
}

function dimIndexInputs(form) {
  const kind = form.querySelector('.osf-type').value;
  for (const [sel, used] of [['.osf-field', FIELD_KINDS.has(kind)], ['.osf-surf', SURFACE_KINDS.has(kind)]]) {
    const input = form.querySelector(sel);
    input.disabled = !used;
    input.style.opacity = used ? '' : '0.4';
  }
}

function openStudioForm(root, index) {
  const editing = Number.isInteger(index) ? optState.operands[index] : null;
  root._osForm = { index: editing ? index : null };
  const box = root.querySelector('.os-ops');
  // The form shows whole, its buttons included; the list scrolls again after.
  box.style.maxHeight = 'none';
  box.innerHTML = formHtml(editing);
  const form = box.querySelector('.os-form');
  dimIndexInputs(form);
  form.querySelector('.osf-type').addEventListener('change', () => dimIndexInputs(form));
}

function saveStudioForm(root) {
  const form = root.querySelector('.os-form');
  if (!form) return;
  const num = (sel, rule) => inputNumber(form.querySelector(sel), undefined, rule);
  // Fields and surfaces are numbered from 1, as the panels name them.
  const whole = { integer: true, min: 1 };
  const target = num('.osf-target');
  const field = num('.osf-field', whole);
  const surface = num('.osf-surf', whole);
  const weight = num('.osf-weight', { min: 0 });
  if (refused(target, field, surface, weight)) return;
  const entry = {
    kind: form.querySelector('.osf-type').value,
    field_idx: orDefault(field, 1) - 1,
    surface_idx: rowOfTableNumber(orDefault(surface, 1)),
    target: Number.isFinite(target) ? target : 0,
    weight: orDefault(weight, 1),
    power: Number(form.querySelector('.osf-power').value),
    direction: form.querySelector('.osf-dir').value,
  };
  const index = root._osForm?.index;
  if (Number.isInteger(index) && optState.operands[index]) optState.operands[index] = entry;
  else optState.operands.push(entry);
  root._osForm = null;
  drawOperands(root);
}

// ---- optimiser section --------------------------------------------------------------------

function methodOf(value) {
  return STUDIO_METHODS.find((m) => m.value === value) ?? STUDIO_METHODS[0];
}

function drawMethodInputs(root) {
  const m = methodOf(root.querySelector('.os-method').value);
  root.querySelector('.os-inputs').innerHTML = m.inputs.map((inp) => `<label style="display:flex;flex-direction:column;font-size:10px;gap:2px">${esc(inp.label)}`
    + `<input ${ENTRY_INPUT} class="opt-input" data-id="${inp.id}" data-cell="${esc(inp.label)}" value="${inp.def}" style="width:80px"></label>`).join('');
}

function readStudioSettings(root) {
  const m = methodOf(root.querySelector('.os-method').value);
  const COUNTS = new Set(['maxIters', 'popSize', 'seed']);
  // A method without the input takes the fallback; a refused text stops the run.
  const read = {};
  for (const id of ['maxIters', 'tolerance', 'popSize', 'mutFactor', 'crRate', 'seed', 'dampingInit']) {
    const input = root.querySelector(`.os-inputs .opt-input[data-id="${id}"]`);
    read[id] = input ? inputNumber(input, undefined, COUNTS.has(id) ? { integer: true, min: 0 } : {}) : null;
  }
  if (refused(...Object.values(read))) return null;
  const or = (v, fallback) => (v === null ? fallback : v);
  const popSize = or(read.popSize, 0);
  const seed = or(read.seed, 0);
  return {
    method: m.value,
    maxIters: orDefault(read.maxIters, 50),
    tolerance: or(read.tolerance, 1e-8),
    popSize: popSize > 0 ? popSize : null,
    mutationFactor: or(read.mutFactor, 0.8),
    crossoverRate: or(read.crRate, 0.9),
    seed: seed > 0 ? seed : null,
    dampingInit: or(read.dampingInit, 1e-3),
  };
}

function studioHtml() {
  const methods = STUDIO_METHODS.map((m) => `<option value="${m.value}">${esc(m.label)}</option>`).join('');
  const head = (title, extra) => `<div class="os-head" style="display:flex;justify-content:space-between;align-items:center;margin:6px 0 4px"><b>${title}</b>${extra}</div>`;
  return `<div class="opt-panel os-studio" style="display:flex;flex-direction:column;height:100%;box-sizing:border-box;padding:8px;font-size:11px;min-width:500px">
${head('Variables', '<span class="os-var-count" style="color:var(--accent,#4FC3F7)"></span>')}
<div class="os-vars" style="max-height:140px;overflow:auto"></div>
${head(`<span class="os-merit-title" title="${esc(MERIT_DEFINITION)}">Merit Function</span>`, '<span><button type="button" class="os-allfields" title="Add one RMS Spot operand per field">⊕ All Fields</button> <button type="button" class="os-add">+ Add</button></span>')}
<div class="os-ops" style="max-height:150px;overflow:auto"></div>
${head('Optimizer', '<span class="opt-badge" style="display:none;color:#66BB6A">● Running</span>')}
<div style="display:flex;gap:8px;align-items:flex-end;flex-wrap:wrap"><select class="os-method">${methods}</select><span class="os-inputs" style="display:flex;gap:6px;flex-wrap:wrap"></span>
<button type="button" class="opt-run">▶ Run</button><button type="button" class="opt-stop" disabled>■ Stop</button></div>
${progressHtml()}<div class="opt-chart" style="flex:1;min-height:40px;background:#111"></div>${resultHtml()}</div>`;
}

export function renderOptimizationStudioInEl(el) {
  if (!el) return;
  const built = el._osRoot && el.contains(el._osRoot);
  if (built) {
    drawVariables(el._osRoot);
    // An operand form being filled in stays open; the list follows on Save or Back.
    if (!el._osRoot._osForm) drawOperands(el._osRoot);
    return;
  }
  el.style.padding = '0';
  el.style.overflow = 'auto';
  el.innerHTML = studioHtml();
  const root = el.querySelector('.os-studio');
  el._osRoot = root;
  drawMethodInputs(root);
  drawVariables(root);
  drawOperands(root);
  root.querySelector('.os-method').addEventListener('change', () => drawMethodInputs(root));
  root.addEventListener('change', (e) => {
    const t = e.target;
    if (t instanceof HTMLInputElement && t.closest('.os-var')) onVariableChange(root, t);
  });
  root.addEventListener('click', (e) => {
    const b = e.target instanceof Element ? e.target.closest('button') : null;
    if (!b) return;
    if (b.classList.contains('os-allfields')) addAllFields(root);
    else if (b.classList.contains('os-add')) openStudioForm(root, null);
    else if (b.classList.contains('os-op-edit')) openStudioForm(root, Number(b.dataset.op));
    else if (b.classList.contains('os-op-del')) { optState.operands.splice(Number(b.dataset.op), 1); drawOperands(root); }
    else if (b.classList.contains('osf-back')) { root._osForm = null; drawOperands(root); }
    else if (b.classList.contains('osf-save')) saveStudioForm(root);
  });
  el._optRunner = makeRunner(root, {
    noVarsText: 'No variables enabled',
    chartFallback: [300, 120],
    readSettings: () => readStudioSettings(root),
  });
}
