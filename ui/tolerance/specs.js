// Tolerance specifications: grades, parameters, building a list from the
// design, the arguments of every tolerancing command, the shared editor
// (header rows and table), the tolerance file and the axis ticks.
import {
  design, esc, isNum, inputNumber, unitScale, unitName, wavelengthsMicrons, primaryIndex, designFields,
  invoke, errorText, flashStatus, callShell, surfaceName, rowOfNative, fieldModeArgs,
} from '../optim/common.js';
import { ENTRY_INPUT, readEntryInput, readNumber } from '../shell/entry.js';
import { fileErrorText } from '../app/file_errors.js';

export const TOL_PARAMS = Object.freeze([
  { param: 'radius', label: 'Radius', unit: 'mm', length: true },
  { param: 'thickness', label: 'Thickness', unit: 'mm', length: true },
  { param: 'index_n', label: 'Index n', unit: '' },
  { param: 'tilt_x', label: 'Tilt X', unit: 'rad' },
  { param: 'tilt_y', label: 'Tilt Y', unit: 'rad' },
  { param: 'decenter_x', label: 'Decenter X', unit: 'mm', length: true },
  { param: 'decenter_y', label: 'Decenter Y', unit: 'mm', length: true },
]);
const PARAM_BY_KEY = new Map(TOL_PARAMS.map((p) => [p.param, p]));
export const isLengthParam = (param) => !!PARAM_BY_KEY.get(param)?.length;
export const paramLabel = (param) => PARAM_BY_KEY.get(param)?.label ?? String(param);
// Lengths are labelled with the design's unit.
export const paramUnit = (param) => (isLengthParam(param) ? unitName() : (PARAM_BY_KEY.get(param)?.unit ?? ''));

export const TOL_GRADES = Object.freeze([
  { value: 'commercial', label: 'Commercial', radius_frac: 0.002, thickness_mm: 0.10, index_dn: 0.002 },
  { value: 'precision', label: 'Precision', radius_frac: 0.001, thickness_mm: 0.05, index_dn: 0.001 },
  { value: 'high_precision', label: 'High Precision', radius_frac: 0.0005, thickness_mm: 0.025, index_dn: 0.0005 },
]);
export const gradeOf = (value) => TOL_GRADES.find((g) => g.value === value) ?? TOL_GRADES[0];

export const TOL_TYPES = Object.freeze([
  { value: 'all', label: 'All' }, { value: 'radius', label: 'Radius' }, { value: 'thickness', label: 'Thickness' },
  { value: 'index_n', label: 'Index n' }, { value: 'tilt', label: 'Tilt' }, { value: 'decenter', label: 'Decenter' },
]);

export function typeMatches(type, param) {
  if (!type || type === 'all') return true;
  if (type === 'tilt') return param === 'tilt_x' || param === 'tilt_y';
  if (type === 'decenter') return param === 'decenter_x' || param === 'decenter_y';
  return param === type;
}

// ---- the design's surfaces ------------------------------------------------------------

export const lensRows = () => design.surfaceData.filter((r) => !r.isObj);
// Surface i of the native numbering, named as the surface table numbers it.
export const surfaceLabel = (i) => surfaceName(rowOfNative(i));

// Choices of the surface lists: the lens surfaces without the image.
export function surfaceChoices() {
  const out = [];
  lensRows().forEach((r, i) => { if (!r.isImg) out.push({ value: i, label: surfaceLabel(i) }); });
  return out;
}

const spec = (surface_idx, param, delta, name) => ({ surface_idx, param, delta, name, enabled: true });

// A new list from the design for a grade and a type; `reduced` keeps only
// radius, thickness and index kinds.
export function buildSpecs(gradeValue, type = 'all', { reduced = false } = {}) {
  const g = gradeOf(gradeValue);
  const sc = unitScale();
  const want = (kind) => typeMatches(type, kind);
  const out = [];
  lensRows().forEach((r, i) => {
    if (r.isImg) return;
    const L = surfaceLabel(i);
    if (want('radius') && isNum(r.radius) && Math.abs(r.radius) > 0.1) {
      out.push(spec(i, 'radius', Number((Math.abs(r.radius) * g.radius_frac).toFixed(6)), `${L} Radius`));
    }
    if (want('thickness') && isNum(r.thick) && r.thick > 0.001) {
      out.push(spec(i, 'thickness', g.thickness_mm / sc, `${L} Thickness`));
    }
    const glass = String(r.glass ?? '').trim().toLowerCase();
    if (want('index_n') && glass !== '' && glass !== 'air' && glass !== 'mirror') {
      out.push(spec(i, 'index_n', g.index_dn, `${L} Index n`));
    }
    if (reduced) return;
    if (want('tilt_x')) out.push(spec(i, 'tilt_x', 0.001, `${L} Tilt X`), spec(i, 'tilt_y', 0.001, `${L} Tilt Y`));
    if (want('decenter_x')) {
      out.push(spec(i, 'decenter_x', 0.1 / sc, `${L} Decenter X`), spec(i, 'decenter_y', 0.1 / sc, `${L} Decenter Y`));
    }
  });
  return out;
}

// ---- command arguments --------------------------------------------------------------------

export function tolSurfaces() {
  const sc = unitScale();
  return lensRows().map((r) => ({
    radius: isNum(r.radius) ? r.radius * sc : null,
    thick: isNum(r.thick) ? r.thick * sc : 0,
    glass: typeof r.glass === 'string' ? r.glass : '',
    sd: (isNum(r.sd) ? r.sd : 0) * sc,
    isImg: !!r.isImg,
    isSto: !!r.isSto,
  }));
}

// Specifications as the native side reads them: length deltas in millimetres.
export function nativeSpecs(list) {
  const sc = unitScale();
  return list.map((s) => ({ ...s, delta: isLengthParam(s.param) && isNum(s.delta) ? s.delta * sc : s.delta }));
}

export function tolArgs(list, { polychromatic = false, focusCompensator = false } = {}) {
  return {
    surfaces: tolSurfaces(),
    fields: designFields(),
    wavelengths: wavelengthsMicrons(),
    primaryWlIdx: primaryIndex(),
    ...fieldModeArgs(),
    specs: nativeSpecs(list),
    polychromatic: !!polychromatic,
    focusCompensator: !!focusCompensator,
  };
}

// A length or index delta of an answer back in the design's unit.
export const deltaInDesignUnit = (row) => (isLengthParam(row.param) && isNum(row.delta) ? row.delta / unitScale() : row.delta);

// ---- axis ticks ---------------------------------------------------------------------------

export function niceAxisTicks(min, max, count) {
  if (!Number.isFinite(min) || !Number.isFinite(max) || !(count > 0)) return [];
  const range = max - min || 1;
  const step = 10 ** Math.floor(Math.log10(range / count));
  let nice = step;
  for (const m of [1, 2, 2.5, 5, 10]) {
    if (range / (m * step) <= count + 1) { nice = m * step; break; }
  }
  const out = [];
  const start = Math.ceil(min / nice) * nice;
  for (let i = 0; i < 1000; i += 1) {
    const v = start + i * nice;
    if (v > max + 1e-10) break;
    out.push(Number(v.toFixed(10)));
  }
  return out;
}

// ---- the tolerance file -------------------------------------------------------------------------

const TOL_FILTERS_SAVE = Object.freeze([{ name: 'Tolerance File', extensions: ['tol.json'] }]);
const TOL_FILTERS_OPEN = Object.freeze([{ name: 'Tolerance File', extensions: ['json'] }]);

// A file's list, or null when it is not a list of specifications.
export function parseSpecFile(text) {
  let data;
  try { data = JSON.parse(text); } catch { return null; }
  if (!Array.isArray(data)) return null;
  const out = [];
  for (const o of data) {
    if (!o || typeof o !== 'object' || Array.isArray(o)) return null;
    if (!Number.isInteger(o.surface_idx) || o.surface_idx < 0) return null;
    if (typeof o.param !== 'string' || !isNum(o.delta)) return null;
    if (o.name !== undefined && typeof o.name !== 'string') return null;
    if (o.enabled !== undefined && typeof o.enabled !== 'boolean') return null;
    out.push({ surface_idx: o.surface_idx, param: o.param, delta: o.delta, name: o.name ?? '', enabled: o.enabled ?? true });
  }
  return out;
}

export async function saveSpecFile(list) {
  const b = window.nativeBridge;
  let path = null;
  try {
    if (!b) throw 'no native side available';
    path = await b.save({ filters: TOL_FILTERS_SAVE });
    if (!path) return false;
    if (!path.endsWith('.json')) path += '.tol.json';
    await invoke('write_file', { path, content: JSON.stringify(list, null, 2) });
    return true;
  } catch (err) {
    flashStatus(`Save error: ${fileErrorText(path, err)}`, 3000);
    return false;
  }
}

// The file's list, or null (cancelled or refused; refusals are reported).
export async function loadSpecFile() {
  const b = window.nativeBridge;
  try {
    if (!b) throw 'no native side available';
    const path = await b.open({ filters: TOL_FILTERS_OPEN });
    if (!path) return null;
    const text = await invoke('read_file', { path });
    const list = parseSpecFile(typeof text === 'string' ? text : '');
    if (!list) { flashStatus('Load error: not a tolerance file', 3000); return null; }
    return list;
  } catch (err) {
    flashStatus(`Load error: ${errorText(err)}`, 3000);
    return null;
  }
}

// ---- the editor -------------------------------------------------------------------------------

// A small themed dropdown named by `data-cd` (looked up inside its panel).
// The Monte Carlo "N =" field, and the count it runs: a whole number held to
// 50 … 5000 and written back, so the field shows what runs; text that is
// not a number keeps the last count (500 at first) and the status says so.
export const SAMPLE_COUNT_HTML = `<span>N =</span><input ${ENTRY_INPUT} class="tol-n" data-cell="Monte Carlo N" value="500" style="width:70px">`;

export function sampleCount(input) {
  const last = Number(input.dataset.count) || 500;
  const v = readEntryInput(input, 'Monte Carlo N', { integer: true }, { kept: String(last) });
  const n = v === undefined ? last : Math.min(5000, Math.max(50, v));
  input.value = String(n);
  input.dataset.count = String(n);
  return n;
}

// How many samples a Monte Carlo answer stands on: "N=500", or for a run a
// stop ended "Stopped after 4092 of 5000" (and the finite merits among them
// when some were not).
export function sampleCountText(a) {
  if (!a?.stopped) return `N=${a?.n_samples ?? 0}`;
  const finite = a.n_samples !== a.n_run ? ` (N=${a.n_samples})` : '';
  return `Stopped after ${a.n_run} of ${a.n_requested}${finite}`;
}

// The pass limit (µm) as it is typed: 0 (no limit) while the text does not
// read; the field's refusal is said once it is left.
export function passLimit(input) {
  const read = readNumber(input?.value ?? '', { blank: 0 });
  return read.ok ? read.value : 0;
}

export function wirePassLimit(input, redraw) {
  input.addEventListener('input', redraw);
  input.addEventListener('change', () => readEntryInput(input, 'Pass limit (µm)', { blank: 0 }, { restore: false }));
}

// Shows the count as soon as the field is left.
export function wireSampleCount(input) {
  input.addEventListener('change', () => sampleCount(input));
}

export function tolCdrop(name, options, value, width) {
  const html = (callShell('_cdropHtml', '', options, value) ?? '')
    .replace('class="cdrop"', 'class="cdrop cdrop-sm"').replace('id=""', `data-cd="${name}"`);
  return `<span class="tol-cd" style="width:${width}px">${html}</span>`;
}

export function tolCommonHeaderHTML() {
  const lens = [{ value: 'all', label: 'All' }, ...surfaceChoices().map((c) => ({ value: String(c.value), label: c.label }))];
  return `<div class="tol-head tol-head-1" style="display:flex;gap:6px;align-items:center;flex-wrap:wrap">
<span>Grade:</span>${tolCdrop('grade', TOL_GRADES, 'commercial', 130)}
<button type="button" class="tol-autopop">Auto-Populate</button><button type="button" class="tol-clear">Clear</button>
<span style="flex:1"></span><button type="button" class="tol-save">Save…</button><button type="button" class="tol-load">Load…</button></div>
<div class="tol-head tol-head-2" style="display:flex;gap:6px;align-items:center;flex-wrap:wrap;margin-top:4px">
<span>Type:</span>${tolCdrop('type', TOL_TYPES, 'all', 110)}
<span>Lens:</span>${tolCdrop('lens', lens, 'all', 80)}
<label><input type="checkbox" class="tol-poly"> Polychromatic</label><label><input type="checkbox" class="tol-focus"> Focus compensator</label>
<button type="button" class="tol-addrow">+ Add Row</button></div>`;
}

export function tolSpecTableHTML() {
  return `<table class="tol-spec-table opt-table"><thead><tr><th></th><th>Tolerance</th><th>Nominal</th><th>±δ</th><th>Units</th><th></th></tr></thead><tbody class="tol-spec-body"></tbody></table>`;
}

function nominalText(s) {
  const r = lensRows()[s.surface_idx];
  if (!r) return '—';
  const v = s.param === 'radius' ? r.radius : (s.param === 'thickness' ? r.thick : NaN);
  return isNum(v) ? v.toFixed(4) : '—';
}

function specLine(s, i, choices) {
  const surfOpts = choices.map((c) => `<option value="${c.value}"${c.value === s.surface_idx ? ' selected' : ''}>${esc(c.label)}</option>`).join('');
  const paramOpts = TOL_PARAMS.map((p) => `<option value="${p.param}"${p.param === s.param ? ' selected' : ''}>${esc(p.label)}</option>`).join('');
  return `<tr class="tol-spec" data-i="${i}" data-param="${esc(s.param)}"><td><input type="checkbox" class="tol-en"${s.enabled !== false ? ' checked' : ''}></td>`
    + `<td style="white-space:nowrap"><select class="tol-surf">${surfOpts}</select><select class="tol-param">${paramOpts}</select>`
    + `<input type="text" class="tol-name" placeholder="name…" value="${esc(s.name ?? '')}" style="width:110px"></td>`
    + `<td class="tol-nominal">${esc(nominalText(s))}</td>`
    + `<td><input ${ENTRY_INPUT} class="tol-delta" data-cell="${esc(s.name || 'Tolerance')} ±δ" value="${esc(s.delta)}" style="width:80px"></td>`
    + `<td>${esc(paramUnit(s.param))}</td><td><button type="button" class="tol-del">✕</button></td></tr>`;
}

// One editor bound to a panel: its list, header controls and table.
// `hooks.onDrawn(list)` runs after every table draw; `addRowIndex()` gives the
// surface of "+ Add Row"; `reduced` selects the reduced building rule.
export function makeSpecEditor(root, { reduced = false, addRowIndex = () => 0, onDrawn = null } = {}) {
  const ed = { list: [], root };
  const q = (sel) => root.querySelector(sel);
  const cd = (name) => root.querySelector(`.cdrop[data-cd="${name}"]`);
  ed.grade = () => cd('grade')?.getAttribute('data-value') || 'commercial';
  ed.type = () => cd('type')?.getAttribute('data-value') || 'all';
  ed.flags = () => ({ polychromatic: !!q('.tol-poly')?.checked, focusCompensator: !!q('.tol-focus')?.checked });
  ed.setType = (value) => callShell('_setCdropValue', cd('type'), value, TOL_TYPES);

  ed.draw = () => {
    const body = q('.tol-spec-body');
    if (!body) return;
    const choices = surfaceChoices();
    body.innerHTML = ed.list.map((s, i) => specLine(s, i, choices)).join('');
    onDrawn?.(ed.list);
  };
  // Hides the rows the chosen type does not match (`exact` matches the
  // parameter name exactly).
  ed.filter = (type, exact = false) => {
    root.querySelectorAll('.tol-spec').forEach((tr) => {
      const p = tr.getAttribute('data-param');
      tr.style.display = (exact ? p === type : typeMatches(type, p)) ? '' : 'none';
    });
  };
  ed.populate = (type = ed.type()) => { ed.list = buildSpecs(ed.grade(), type, { reduced }); ed.draw(); };

  for (const name of ['grade', 'lens']) callShell('_wireCdrop', cd(name), () => {});
  callShell('_wireCdrop', cd('type'), (value) => ed.filter(value));

  root.addEventListener('click', async (e) => {
    const b = e.target instanceof Element ? e.target.closest('button') : null;
    if (!b || !root.contains(b)) return;
    if (b.classList.contains('tol-autopop')) ed.populate();
    else if (b.classList.contains('tol-clear')) { ed.list = []; ed.draw(); }
    else if (b.classList.contains('tol-addrow')) {
      ed.list.push({ surface_idx: addRowIndex(), param: 'radius', delta: 0.01, name: '', enabled: true });
      ed.draw();
    } else if (b.classList.contains('tol-del')) {
      ed.list.splice(Number(b.closest('.tol-spec')?.dataset.i), 1);
      ed.draw();
    } else if (b.classList.contains('tol-save')) await saveSpecFile(ed.list);
    else if (b.classList.contains('tol-load')) {
      const list = await loadSpecFile();
      if (list) { ed.list = list; ed.draw(); }
    }
  });
  root.addEventListener('change', (e) => {
    const t = e.target;
    const tr = t instanceof Element ? t.closest('.tol-spec') : null;
    const s = tr ? ed.list[Number(tr.dataset.i)] : null;
    if (!s) return;
    if (t.classList.contains('tol-en')) s.enabled = t.checked;
    else if (t.classList.contains('tol-surf')) { s.surface_idx = Number(t.value); ed.draw(); }
    else if (t.classList.contains('tol-param')) { s.param = t.value; ed.draw(); }
    else if (t.classList.contains('tol-name')) s.name = t.value;
    else if (t.classList.contains('tol-delta')) {
      // A field left empty or refused keeps the delta it had.
      const v = readEntryInput(t, t.dataset.cell, {}, { kept: String(s.delta) });
      if (v !== undefined) s.delta = v;
    }
  });
  return ed;
}

// Open options of the panel being built: those given, else the pending ones
// (consumed either way).
export function takeOpenOptions(opts) {
  const pending = callShell('takeTolStudioOpenOpts') ?? null;
  return opts ?? pending;
}

// The first build of a tolerancing panel in `el`: answers its open options
// ({} when none), or null when the panel is already built.
export function beginTolPanel(el, opts) {
  if (!el || el._tolInit) return null;
  const open = takeOpenOptions(opts) ?? {};
  el._tolInit = true;
  el.style.padding = '0';
  // The panel's parts share its height down to their least; below that it scrolls.
  el.style.overflow = 'auto';
  return open;
}

// Fills an editor's list from the open options' type filter (that kind,
// with the Type choice set and other rows hidden), or with every kind.
export function fillFromOpenOptions(ed, open, exact) {
  const typeFilter = open && typeof open.typeFilter === 'string' ? open.typeFilter : null;
  if (typeFilter) {
    ed.setType(typeFilter);
    ed.populate(typeFilter);
    ed.filter(typeFilter, exact);
  } else {
    ed.populate('all');
  }
}

export { ENTRY_INPUT };
