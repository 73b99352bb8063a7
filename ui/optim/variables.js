// Optimisation variables: the flags stored on the surface rows, the list the
// optimiser receives, the per-surface variable dialog and the Variables panel.
import { design, esc, isNum, inputNumber, callShell, surfaceNumber, surfaceName, ENTRY_INPUT, unitName } from './common.js';
import { pushHistory } from '../app/history.js';

const round4 = (v) => Number(v.toFixed(4));
const isLens = (r) => !!r && !r.isObj && !r.isImg;

// Radius bounds around r0 (100 for a flat row). A negative radius gets the
// mirror image of the positive rule, so the start value lies inside.
export function radiusBounds(radius) {
  const r0 = isNum(radius) ? radius : 100;
  const far = Math.abs(r0) * 5 + 10;
  if (r0 < 0) return { min: round4(-far), max: round4(r0 * 0.2) };
  return { min: round4(r0 * 0.2), max: round4(far) };
}

export function thicknessBounds(thick) {
  return { min: 0.1, max: isNum(thick) ? Math.max(thick * 5, 50) : 50 };
}

const asphereBound = (ai) => 100 * 10 ** -(3 * ai + 6);

// Creates the missing radius and thickness flags of a lens row; with
// `shapes`, a Conic row also gets its conic and aspheric flags.
export function ensureFlags(r, { shapes = false } = {}) {
  if (!isLens(r)) return;
  if (!r.radVar || typeof r.radVar !== 'object') r.radVar = { enabled: false, ...radiusBounds(r.radius) };
  if (!r.thickVar || typeof r.thickVar !== 'object') r.thickVar = { enabled: false, ...thicknessBounds(r.thick) };
  if (!shapes || r.type !== 'Conic') return;
  if (!r.conicVar || typeof r.conicVar !== 'object') r.conicVar = { enabled: false, min: -10, max: 10 };
  const n = Array.isArray(r.asphereCoeffs) ? r.asphereCoeffs.length : 0;
  if (!Array.isArray(r.asphereVars)) r.asphereVars = [];
  for (let ai = r.asphereVars.length; ai < n; ai += 1) {
    r.asphereVars.push({ enabled: false, min: -asphereBound(ai), max: asphereBound(ai) });
  }
}

const on = (flag) => !!(flag && typeof flag === 'object' && flag.enabled);

// The enabled variables in page row numbers.
export function collectOptVars(rows = design.surfaceData) {
  const out = [];
  rows.forEach((r, i) => {
    if (!isLens(r)) return;
    const add = (param, flag) => out.push({ surface_idx: i, param, min: flag.min, max: flag.max });
    if (on(r.radVar)) add('radius', r.radVar);
    if (on(r.thickVar)) add('thickness', r.thickVar);
    if (r.type !== 'Conic') return;
    if (on(r.conicVar)) add('conic', r.conicVar);
    if (Array.isArray(r.asphereVars)) r.asphereVars.forEach((f, ai) => { if (on(f)) add(`asphere_${ai}`, f); });
  });
  return out;
}

// ---- variable dialog ---------------------------------------------------------------

const valueText = (v) => (isNum(v) ? v.toFixed(4) : '∞');

// The width of bound inputs that shows the longest of `values` whole,
// beside the spin buttons.
function boundInputStyle(values) {
  const longest = Math.max(0, ...values.map((v) => String(v ?? '').length));
  return `width:calc(${Math.max(6, longest + 1)}ch + 30px)`;
}

// Gives the bound inputs one width that shows each value whole.
export function fitBoundInputs(inputs) {
  const list = [...inputs];
  const style = boundInputStyle(list.map((i) => i.value));
  for (const input of list) input.style.cssText = style;
}

function cardHtml(key, title, flag, current) {
  return `<div class="optv-card" style="flex:1;border:1px solid var(--border,#3A3A3A);border-radius:4px;padding:8px">
<label style="display:flex;gap:6px;align-items:center;font-weight:600"><input type="checkbox" id="optv-${key}-on"${flag.enabled ? ' checked' : ''}>${title}</label>
<div style="font-size:11px;color:var(--text-secondary,#A0A0A0);margin:6px 0">Current: ${esc(valueText(current))}</div>
<div style="display:flex;gap:6px;align-items:center;font-size:11px">Min: <input ${ENTRY_INPUT} id="optv-${key}-min" value="${esc(flag.min)}" style="${boundInputStyle([flag.min, flag.max])}"></div>
<div style="display:flex;gap:6px;align-items:center;font-size:11px;margin-top:4px">Max: <input ${ENTRY_INPUT} id="optv-${key}-max" value="${esc(flag.max)}" style="${boundInputStyle([flag.min, flag.max])}"></div>
</div>`;
}

export async function openVariableDialog(idx) {
  const r = design.surfaceData[idx];
  if (!isLens(r)) return;
  ensureFlags(r);
  const n = surfaceNumber(idx);
  const body = `<div style="font-size:12px;margin-bottom:8px">Surface ${n} — optimization variable settings</div>
<div style="display:flex;gap:10px">${cardHtml('r', 'Radius Variable', r.radVar, r.radius)}${cardHtml('t', 'Thickness Variable', r.thickVar, r.thick)}</div>`;
  const answer = await callShell('showModal', `Variables — Surface ${n}`, body, { width: 440 });
  if (answer !== 'ok') return;
  const read = (key, flag) => {
    flag.enabled = !!document.getElementById(`optv-${key}-on`)?.checked;
    for (const side of ['min', 'max']) {
      const cell = `${surfaceName(idx)} ${key === 'r' ? 'Radius' : 'Thickness'} ${side === 'min' ? 'Min' : 'Max'}`;
      const v = inputNumber(document.getElementById(`optv-${key}-${side}`), cell);
      if (Number.isFinite(v) && v !== 0) flag[side] = v;
    }
  };
  read('r', r.radVar);
  read('t', r.thickVar);
  pushHistory();
  callShell('buildSurfaceTable');
}

// ---- Variables panel ----------------------------------------------------------------

const BOUND_FALLBACK = { radVar: { min: -5000, max: 5000 }, thickVar: { min: 0.1, max: 100 } };
const TINT = 'rgba(79,195,247,0.08)';

function activeRows() {
  return design.surfaceData.filter((r) => isLens(r) && (on(r.radVar) || on(r.thickVar))).length;
}

function headerCount(el) {
  const n = activeRows();
  const count = el.querySelector('.optv-count');
  if (count) {
    count.textContent = `${n} active`;
    count.style.color = n > 0 ? 'var(--accent,#4FC3F7)' : 'var(--text-secondary,#A0A0A0)';
  }
}

function boundCell(i, key, side, flag) {
  return `<td><input ${ENTRY_INPUT} class="optv-bound" data-row="${i}" data-key="${key}" data-side="${side}" value="${esc(flag[side])}"${flag.enabled ? '' : ' disabled'}></td>`;
}

function lineHtml(r, i) {
  const surface = r.isSto ? '⬤ Stop' : (r.glass ? String(r.glass) : 'Air');
  const tinted = on(r.radVar) || on(r.thickVar);
  const box = (key) => `<td><input type="checkbox" class="optv-on" data-row="${i}" data-key="${key}"${on(r[key]) ? ' checked' : ''}></td>`;
  return `<tr data-row="${i}"${tinted ? ` style="background:${TINT}"` : ''}><td>${surfaceNumber(i)}</td><td>${esc(surface)}</td><td>${esc(valueText(r.radius))}</td>`
    + `${box('radVar')}${boundCell(i, 'radVar', 'min', r.radVar)}${boundCell(i, 'radVar', 'max', r.radVar)}`
    + `${box('thickVar')}${boundCell(i, 'thickVar', 'min', r.thickVar)}${boundCell(i, 'thickVar', 'max', r.thickVar)}</tr>`;
}

function onVariablesChange(el, e) {
  const t = e.target;
  if (!(t instanceof HTMLInputElement)) return;
  const r = design.surfaceData[Number(t.dataset.row)];
  const key = t.dataset.key;
  if (!isLens(r) || (key !== 'radVar' && key !== 'thickVar')) return;
  if (!r[key] || typeof r[key] !== 'object') {
    r.radVar ??= { enabled: false, min: -5000, max: 5000 };
    r.thickVar ??= { enabled: false, min: 0.1, max: 100 };
  }
  const line = t.closest('tr');
  if (t.classList.contains('optv-on')) {
    r[key].enabled = t.checked;
    line?.querySelectorAll(`.optv-bound[data-key="${key}"]`).forEach((b) => { b.disabled = !t.checked; });
    if (line) line.style.background = on(r.radVar) || on(r.thickVar) ? TINT : '';
    headerCount(el);
    callShell('buildSurfaceTable');
  } else if (t.classList.contains('optv-bound')) {
    const side = t.dataset.side;
    const cell = `${surfaceName(Number(t.dataset.row))} ${key === 'radVar' ? 'R' : 'T'} ${side === 'min' ? 'Min' : 'Max'}`;
    const v = inputNumber(t, cell);
    if (v !== undefined) r[key][side] = Number.isFinite(v) && v !== 0 ? v : BOUND_FALLBACK[key][side];
    t.value = String(r[key][side]);
    fitBoundInputs(el.querySelectorAll('.optv-bound'));
  }
}

export function renderVariablesInEl(el) {
  if (!el) return;
  const rows = design.surfaceData;
  rows.forEach((r) => ensureFlags(r));
  const lines = rows.map((r, i) => (isLens(r) ? lineHtml(r, i) : '')).join('');
  el.style.overflow = 'auto';
  el.innerHTML = `<div class="optv-panel" style="padding:8px;font-size:11px">
<div style="display:flex;justify-content:space-between;margin-bottom:6px"><b>Optimization Variables</b><span class="optv-count"></span></div>
<table class="optv-table opt-table"><thead><tr><th>#</th><th>Surface</th><th>Radius (${esc(unitName())})</th><th>R Var</th><th>R Min</th><th>R Max</th><th>T Var</th><th>T Min</th><th>T Max</th></tr></thead>
<tbody>${lines}</tbody></table>
<div style="margin-top:8px;color:var(--text-secondary,#A0A0A0)">Check R Var / T Var to enable a surface parameter as an optimization variable. Set Min/Max to constrain the search range.</div></div>`;
  headerCount(el);
  fitBoundInputs(el.querySelectorAll('.optv-bound'));
  if (!el._optvWired) {
    el._optvWired = true;
    el.addEventListener('change', (e) => onVariablesChange(el, e));
  }
}
