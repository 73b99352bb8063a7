// One optimisation run as every optimiser panel and the studio drive it:
// the request, the progress subscription, the merit chart, the result and
// its acceptance into the design.
import {
  design, isNum, fixedOr, meritText, objectRowCount, nativeSurfaces, designFields, wavelengthsMicrons, primaryIndex,
  unitScale, invoke, listen, warmEvents, errorText, setStatus, flashStatus, esc, fieldModeArgs, callShell, surfaceName,
} from './common.js';
import { collectOptVars } from './variables.js';
import { nativeOperands, samplingArgs, leftOutText, usableOperands, optState } from './merit.js';
import { pushHistory, refreshAll, recordPendingEdits } from '../app/history.js';
import { samplingState } from '../app/refresh.js';
import { crossedElements } from '../editor/layout.js';

// One run at a time in the whole page.
export const optRunState = { isOptimizing: false };

const SVG_NS = 'http://www.w3.org/2000/svg';
const LENGTH_PARAMS = new Set(['radius', 'thickness']);

// Variables as the native side takes them: surfaces without the object rows,
// length bounds in millimetres.
export function nativeVariables(vars = collectOptVars()) {
  const shift = objectRowCount();
  const sc = unitScale();
  return vars
    .map((v) => ({ ...v, surface_idx: v.surface_idx - shift }))
    .filter((v) => v.surface_idx >= 0)
    .map((v) => (LENGTH_PARAMS.has(v.param) ? { ...v, min: v.min * sc, max: v.max * sc } : v));
}

export function optimizeRequest(settings) {
  return {
    surfaces: nativeSurfaces(),
    fields: designFields(),
    wavelengths: wavelengthsMicrons(),
    primaryWlIdx: primaryIndex(),
    ...fieldModeArgs(),
    variables: nativeVariables(),
    operands: nativeOperands(),
    ...samplingArgs(),
    ...settings,
  };
}

// Why a run ended, as the status and the progress line say it.
export const END_REASONS = Object.freeze({
  converged: 'converged', 'no improvement': 'no further improvement', stopped: 'stopped', limit: 'iteration limit reached',
});

// The variables an answer moved into their bounds for its start, named as
// the Variables panel names them ("S3 Radius").
export function movedVariablesText(res, vars = collectOptVars()) {
  const moved = Array.isArray(res?.moved_into_bounds) ? res.moved_into_bounds : [];
  const native = nativeVariables(vars);
  const shift = objectRowCount();
  const names = moved.map((i) => {
    const v = native[i];
    if (!v) return null;
    const param = { radius: 'Radius', thickness: 'Thickness', conic: 'K' }[v.param] ?? v.param;
    return `${surfaceName(v.surface_idx + shift)} ${param}`;
  }).filter(Boolean);
  return names.join(', ');
}

// The status at the end of a run: why it ended, and when the start had to be
// moved into the bounds, that and the design's merit before the run.
export function endStatusText(res) {
  const reason = END_REASONS[res?.end_reason] ?? '';
  const parts = [`Optimization ${reason || 'ended'}: ${meritText(res?.final_merit)}`];
  const moved = movedVariablesText(res);
  if (moved) {
    parts.push(`start moved into the bounds (${moved}); the design's merit before the run was ${meritText(res.design_merit)}`);
  }
  return parts.join('; ');
}

// Texts that tell two merits apart: four significant digits, more while
// the two would read alike (23033 and 23033 become 23032.6 and 23033.4).
export function distinctMeritTexts(a, b) {
  let ta = meritText(a);
  let tb = meritText(b);
  for (let digits = 5; ta === tb && a !== b && isNum(a) && isNum(b) && digits <= 15; digits += 1) {
    ta = meritText(a, digits);
    tb = meritText(b, digits);
  }
  return [ta, tb];
}

// ---- the answer applied to the design ------------------------------------------------

// Copies of `rows` holding an answer's surfaces. `sent` are the surfaces the
// run started from: a value the optimiser left as sent keeps the row's own
// (design-unit) value, so unchanged numbers do not pick up rounding.
export function rowsWithAnswer(res, sent, rows = design.surfaceData) {
  const next = rows.map((r) => ({ ...r }));
  const shift = objectRowCount(rows);
  const sc = unitScale();
  const back = (value, before, sentValue) => (value === sentValue ? before : value / sc);
  (Array.isArray(res?.surfaces) ? res.surfaces : []).forEach((s, ri) => {
    const r = next[ri + shift];
    if (!r || !s) return;
    const was = sent[ri] ?? {};
    const radius = s.radius === null || s.radius === undefined ? Infinity : s.radius;
    r.radius = isNum(radius) ? back(radius, r.radius, was.radius) : radius;
    if (isNum(s.thick)) r.thick = back(s.thick, r.thick, was.thick);
    if ('k' in s) r.k = s.k;
    if (Array.isArray(s.asphereCoeffs) && s.asphereCoeffs.length > 0) r.asphereCoeffs = [...s.asphereCoeffs];
  });
  return next;
}

// Rays that reach the image per field and wavelength, counted on the spot
// diagram's own ray set for the given surfaces.
async function raysAtImage(surfaces) {
  const answer = await invoke('spot_diagram', {
    surfaces, fields: designFields(), wavelengths: wavelengthsMicrons(),
    nRays: samplingState.n, sampling: samplingState.pattern, ...fieldModeArgs(),
  });
  const fields = Array.isArray(answer?.fields) ? answer.fields : [];
  return fields.map((f) => (Array.isArray(f?.per_wavelength) ? f.per_wavelength : []).map((w) => Number(w?.n_valid) || 0));
}

// How many rays reaching the image in the start are lost in the answer
// (0 when either count cannot be had).
export async function lostRayCount(startSurfaces, answerSurfaces) {
  let start;
  let after;
  try {
    [start, after] = await Promise.all([raysAtImage(startSurfaces), raysAtImage(answerSurfaces)]);
  } catch {
    return 0;
  }
  let lost = 0;
  start.forEach((perWl, fi) => perWl.forEach((n, wi) => { lost += Math.max(0, n - (after[fi]?.[wi] ?? 0)); }));
  return lost;
}

// The reasons an answer needs a second look before it replaces the design.
export async function acceptWarnings(res, sent) {
  if (!Array.isArray(res?.surfaces) || res.surfaces.length === 0) return [];
  const next = rowsWithAnswer(res, sent);
  const out = [];
  const crossed = crossedElements(next);
  if (crossed.length > 0) out.push(`Surfaces cross in ${crossed.join(', ')}.`);
  const lost = await lostRayCount(sent, nativeSurfaces(next));
  if (lost > 0) out.push(`${lost} ${lost === 1 ? 'ray' : 'rays'} that reached the image no longer ${lost === 1 ? 'does' : 'do'}.`);
  return out;
}

// ---- merit chart --------------------------------------------------------------------

function svgEl(tag, attrs) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  return node;
}

// Builds the chart's elements once; later draws only move them.
function chartParts(box) {
  let svg = box.querySelector(':scope > svg.opt-chart-svg');
  if (svg?._parts) return svg._parts;
  svg = svgEl('svg', { class: 'opt-chart-svg', preserveAspectRatio: 'none' });
  Object.assign(svg.style, { width: '100%', height: '100%', display: 'block' });
  const grid = [0.25, 0.5, 0.75].flatMap((f) => [
    { f, el: svgEl('line', { stroke: '#2A2A2A', 'stroke-width': 1, 'vector-effect': 'non-scaling-stroke' }), horizontal: true },
    { f, el: svgEl('line', { stroke: '#2A2A2A', 'stroke-width': 1, 'vector-effect': 'non-scaling-stroke' }), horizontal: false },
  ]);
  const line = svgEl('polyline', { fill: 'none', stroke: 'var(--accent,#4FC3F7)', 'stroke-width': 1.5, 'vector-effect': 'non-scaling-stroke' });
  const max = svgEl('text', { x: 4, y: 10, 'font-size': 9, fill: '#A0A0A0', class: 'opt-chart-max' });
  const min = svgEl('text', { x: 4, 'font-size': 9, fill: '#A0A0A0', class: 'opt-chart-min' });
  svg.append(...grid.map((g) => g.el), line, max, min);
  box.replaceChildren(svg);
  svg._parts = { svg, grid, line, max, min };
  return svg._parts;
}

export function drawMeritChart(box, history, fallback) {
  if (!box) return;
  const { svg, grid, line, max, min } = chartParts(box);
  const W = box.clientWidth > 0 ? box.clientWidth : fallback[0];
  const H = box.clientHeight > 0 ? box.clientHeight : fallback[1];
  svg.setAttribute('viewBox', `0 0 ${W} ${H}`);
  for (const g of grid) {
    const [x1, y1, x2, y2] = g.horizontal ? [0, H * g.f, W, H * g.f] : [W * g.f, 0, W * g.f, H];
    g.el.setAttribute('x1', x1.toFixed(1)); g.el.setAttribute('y1', y1.toFixed(1));
    g.el.setAttribute('x2', x2.toFixed(1)); g.el.setAttribute('y2', y2.toFixed(1));
  }
  let mn = Infinity;
  let mx = -Infinity;
  for (const v of history) if (isNum(v)) { if (v < mn) mn = v; if (v > mx) mx = v; }
  const shown = history.length >= 2 && mn <= mx;
  for (const el of [line, max, min]) el.style.display = shown ? '' : 'none';
  if (!shown) { line.setAttribute('points', ''); max.textContent = ''; min.textContent = ''; return; }
  const range = mx - mn || 1;
  const n = history.length;
  let pts = '';
  for (let i = 0; i < n; i += 1) {
    const v = isNum(history[i]) ? history[i] : mx;
    const x = 4 + (i / Math.max(1, n - 1)) * (W - 8);
    const y = 14 + (1 - (v - mn) / range) * (H - 18);
    pts += `${i ? ' ' : ''}${x.toFixed(1)},${y.toFixed(1)}`;
  }
  line.setAttribute('points', pts);
  [max.textContent, min.textContent] = distinctMeritTexts(mx, mn);
  min.setAttribute('y', String(H - 6));
}

// ---- the run ------------------------------------------------------------------------

export function progressHtml() {
  return `<div class="opt-progress" style="margin:6px 0"><div style="display:flex;justify-content:space-between;font-size:11px">
<span class="opt-iter"></span><span class="opt-merit"></span></div>
<div class="opt-bar-track" style="height:3px;background:#2A2A2A;margin-top:3px"><div class="opt-bar" style="height:3px;width:0%;background:var(--accent,#4FC3F7)"></div></div></div>`;
}

export function resultHtml() {
  return '<div class="opt-result" style="display:none;margin-top:6px;font-size:11px"></div>';
}

// A run controller bound to one panel's elements (all looked up under `root`).
export function makeRunner(root, { readSettings, noVarsText, chartFallback }) {
  const st = {
    running: false, history: [], result: null, unlisten: null, maxIters: 0, limit: 0, method: '', frame: 0, pending: null,
  };
  const q = (sel) => root.querySelector(sel);

  const drawChart = () => drawMeritChart(q('.opt-chart'), st.history, chartFallback);

  // Progress events are applied once per animation frame, however many arrive.
  const flush = () => {
    st.frame = 0;
    const ev = st.pending;
    st.pending = null;
    if (ev) {
      // The native side counts over the whole run (both halves of the
      // hybrid) against the run's own limit, and names the method running.
      const done = Number(ev.iter) + 1;
      if (Number.isInteger(ev.limit) && ev.limit > 0) st.limit = ev.limit;
      const phase = st.method === 'hybrid' && typeof ev.phase === 'string' && ev.phase ? ` — ${ev.phase}` : '';
      q('.opt-iter').textContent = `Iteration ${done} / ${st.limit}${phase}`;
      q('.opt-merit').textContent = `Merit: ${meritText(ev.bestMerit)}`;
      q('.opt-bar').style.width = `${Math.min(100, (done / st.limit) * 100)}%`;
    }
    drawChart();
  };
  const onProgress = (payload) => {
    if (!st.running) return;
    st.history.push(isNum(payload.bestMerit) ? payload.bestMerit : null);
    st.events += 1;
    st.pending = payload;
    if (!st.frame) st.frame = requestAnimationFrame(flush);
  };

  const setIdleControls = (running) => {
    const run = q('.opt-run');
    const stop = q('.opt-stop');
    if (run) run.disabled = running;
    if (stop) stop.disabled = !running;
    const badge = q('.opt-badge');
    if (badge) badge.style.display = running ? '' : 'none';
  };

  function showResult(res) {
    const area = q('.opt-result');
    // A start moved into the bounds is compared with the design as it was.
    const moved = movedVariablesText(res);
    const ini = moved && isNum(res.design_merit) ? res.design_merit : res.initial_merit;
    const fin = res.final_merit;
    const imp = isNum(ini) && isNum(fin) ? ((ini - fin) / Math.max(ini, 1e-12)) * 100 : NaN;
    const message = typeof res.message === 'string' ? res.message : '';
    const reason = END_REASONS[res.end_reason];
    const movedRows = moved ? `<span>Start</span><span class="opt-moved" style="color:#FFA726">moved into the bounds: ${esc(moved)} (merit there ${esc(meritText(res.initial_merit))})</span>` : '';
    area.innerHTML = `${message ? `<div class="opt-message" style="color:var(--text-secondary,#A0A0A0);margin-bottom:3px">${esc(message)}</div>` : ''}<div class="opt-result-grid" style="display:grid;grid-template-columns:auto auto;gap:2px 10px">
<span>${moved ? 'Before the run' : 'Initial'}</span><span class="opt-initial" style="color:#EF5350">${esc(meritText(ini))}</span>
${movedRows}<span>Final</span><span class="opt-final" style="color:#66BB6A">${esc(meritText(fin))}</span>
<span>Improvement</span><span class="opt-improvement" style="color:${imp < 0 ? '#EF5350' : '#FFA726'}">${esc(`${fixedOr(imp, 1)}%`)}</span>
<span>Iterations</span><span class="opt-iterations">${esc(res.iterations ?? 0)}</span>
${reason ? `<span>Ended</span><span class="opt-end-reason">${esc(reason)}</span>` : ''}</div>
<div style="margin-top:6px;display:flex;gap:6px"><button type="button" class="opt-accept">✓ Accept</button><button type="button" class="opt-reject">✗ Reject</button></div>`;
    area.style.display = '';
    showAcceptButtons(area);
  }

  // A window too short for the result scrolls its Accept / Reject into view.
  function showAcceptButtons(area) {
    const box = root.parentElement;
    const buttons = area.querySelector('.opt-accept')?.parentElement;
    if (!box || !buttons) return;
    const below = buttons.getBoundingClientRect().bottom - box.getBoundingClientRect().bottom;
    if (below > 0) box.scrollTop += below + 4;
  }

  // The progress line at the end of a run: the answer's own count of
  // iterations, and for a stopped run the best merit it reached.
  function showEnd(res) {
    if (st.frame) { cancelAnimationFrame(st.frame); st.frame = 0; }
    if (st.pending) flush();
    const count = Number.isInteger(res.iterations) ? res.iterations : 0;
    const reason = END_REASONS[res.end_reason];
    q('.opt-iter').textContent = res.stopped
      ? `Stopped at iteration ${count} / ${st.limit}`
      : `Iteration ${count} / ${st.limit}${reason ? ` — ${reason}` : ''}`;
    q('.opt-merit').textContent = `${res.stopped ? 'Best merit' : 'Merit'}: ${meritText(res.final_merit)}`;
  }

  function hideResult() {
    st.result = null;
    const area = q('.opt-result');
    if (area) { area.style.display = 'none'; area.replaceChildren(); }
  }

  async function run() {
    if (optRunState.isOptimizing) { setStatus('Optimization already running'); return; }
    if (collectOptVars().length === 0) { setStatus(noVarsText); return; }
    // A refused setting has named itself in the status bar.
    const settings = readSettings();
    if (!settings) return;
    // Operands naming a field or surface the design lacks are left out, and
    // said so; a merit of none of them would quietly be another one.
    const leftOut = leftOutText();
    if (leftOut.length > 0 && usableOperands().length === 0 && optState.operands.length > 0) {
      setStatus(`No operand reads on this design: ${leftOut.join('; ')}`);
      return;
    }
    optRunState.isOptimizing = true;
    st.running = true;
    st.history = [];
    st.events = 0;
    st.maxIters = settings.maxIters;
    st.limit = settings.maxIters;
    st.method = settings.method;
    hideResult();
    setIdleControls(true);
    q('.opt-bar').style.width = '0%';
    q('.opt-iter').textContent = `Iteration 0 / ${settings.maxIters}`;
    q('.opt-merit').textContent = '';
    drawChart();
    const request = optimizeRequest(settings);
    st.sent = request.surfaces;
    st.unlisten = listen('opt-progress', onProgress);
    try {
      const res = await invoke('optimize', request);
      if (res && typeof res === 'object') {
        st.result = res;
        if (st.events < 2 && Array.isArray(res.merit_history) && res.merit_history.length > 0) {
          st.history = res.merit_history.map((v) => (isNum(v) ? v : null));
        } else if (res.success && isNum(res.initial_merit)) {
          // The reports follow iterations; the chart starts where the run did.
          st.history.unshift(res.initial_merit);
        }
        showResult(res);
        showEnd(res);
        if (res.success) {
          const left = leftOutText();
          setStatus(left.length ? `${endStatusText(res)}; left out: ${left.join('; ')}` : endStatusText(res));
        }
      }
    } catch (err) {
      setStatus(`Optimizer error: ${errorText(err)}`);
    } finally {
      st.running = false;
      optRunState.isOptimizing = false;
      st.unlisten?.();
      st.unlisten = null;
      if (st.frame) { cancelAnimationFrame(st.frame); st.frame = 0; }
      if (st.pending) flush();
      setIdleControls(false);
      q('.opt-bar').style.width = '100%';
      drawChart();
    }
  }

  function stop() {
    try { Promise.resolve(invoke('stop_optimization', {})).catch(() => {}); } catch { /* ignored */ }
  }

  async function accept() {
    const res = st.result;
    if (!res || st.accepting) return;
    const sent = st.sent ?? nativeSurfaces();
    st.accepting = true;
    try {
      const warnings = await acceptWarnings(res, sent);
      if (warnings.length > 0) {
        const body = `<div class="opt-accept-warning" style="font-size:12px;line-height:1.6">${warnings.map((w) => `<div>${esc(w)}</div>`).join('')}`
          + '<div style="margin-top:6px;color:var(--text-secondary,#A0A0A0)">Accept the optimized design anyway?</div></div>';
        const answer = await callShell('showModal', 'Accept Optimization', body, { okLabel: 'Accept', cancelLabel: 'Cancel', width: 400 });
        if (answer !== 'ok') return;
      }
    } finally {
      st.accepting = false;
    }
    if (st.result !== res) return;
    // Variable flags change without an undo entry: the design as it stands
    // becomes one first, so that Undo brings them back with the old values.
    recordPendingEdits();
    const next = rowsWithAnswer(res, sent);
    design.surfaceData.forEach((r, i) => {
      for (const key of ['radius', 'thick', 'k', 'asphereCoeffs']) {
        if (next[i][key] !== r[key]) r[key] = next[i][key];
      }
    });
    pushHistory();
    refreshAll();
    hideResult();
    flashStatus('Optimization accepted', 2000);
  }

  function onClick(e) {
    const b = e.target instanceof Element ? e.target.closest('button') : null;
    if (!b || !root.contains(b)) return;
    if (b.classList.contains('opt-run')) run();
    else if (b.classList.contains('opt-stop')) stop();
    else if (b.classList.contains('opt-accept')) accept();
    else if (b.classList.contains('opt-reject')) hideResult();
  }
  root.addEventListener('click', onClick);
  setIdleControls(false);
  warmEvents('opt-progress');
  return { state: st, run, stop, accept, reject: hideResult, drawChart };
}
