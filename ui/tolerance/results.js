// The tolerance result panels: sensitivity, Monte Carlo, inverse sensitivity
// (tolerances allocated to a target RSS) and the RSS budget.
import { esc, isNum, inputNumber, orDefault, refused, invoke, listen, warmEvents, nextFrame, unitScale, unitName, callShell } from '../optim/common.js';
import {
  TOL_GRADES, TOL_TYPES, buildSpecs, tolArgs, beginTolPanel, fillFromOpenOptions, tolCommonHeaderHTML, tolSpecTableHTML,
  makeSpecEditor, isLengthParam, tolCdrop, SAMPLE_COUNT_HTML, sampleCount, wireSampleCount, passLimit, wirePassLimit, ENTRY_INPUT, sampleCountText,
} from './specs.js';
import { drawSensitivityChart, drawMonteCarloChart } from './charts.js';
import { tolShared } from './studio.js';

const plainSelect = (cls, options, value) => `<select class="${cls}">${options.map((o) => `<option value="${o.value}"${o.value === value ? ' selected' : ''}>${esc(o.label)}</option>`).join('')}</select>`;
const fix = (v, d, scale = 1) => (isNum(v) ? (v * scale).toFixed(d) : '—');

// ---- Sensitivity panel --------------------------------------------------------------------------

export function renderTolSensitivityInEl(el, opts = null) {
  if (!el) return;
  if (el._tolInit) { el._tolRedraw?.(); return; }
  beginTolPanel(el, opts);
  el.innerHTML = `<div class="tol-sens-panel" style="display:flex;flex-direction:column;height:100%;box-sizing:border-box;padding:8px;font-size:11px;gap:6px">
<div style="display:flex;gap:6px;align-items:center"><span>Grade:</span>${plainSelect('tol-grade', TOL_GRADES, 'commercial')}
<span>Type:</span>${plainSelect('tol-type', TOL_TYPES, 'all')}<button type="button" class="tol-run-sens">Run Sensitivity</button></div>
<b>Sensitivity Analysis</b><div class="tol-sens-box" style="flex:1;min-height:60px;overflow:auto"></div>
<div class="tol-sens-table-wrap" style="display:none;max-height:180px;overflow:auto"><table class="tol-sens-table opt-table"><thead><tr><th>Tolerance</th><th>Nominal</th><th>±δ</th><th>+ΔM (µm)</th><th>−ΔM (µm)</th></tr></thead><tbody></tbody></table></div></div>`;
  const root = el.querySelector('.tol-sens-panel');
  const q = (sel) => root.querySelector(sel);
  let answer = null;
  const draw = () => drawSensitivityChart(q('.tol-sens-box'), answer, 'panel');
  el._tolRedraw = draw;
  q('.tol-run-sens').addEventListener('click', async (e) => {
    const btn = e.currentTarget;
    btn.textContent = 'Running…';
    btn.disabled = true;
    const shared = tolShared.specs;
    const specs = shared.length > 0 ? shared.filter((s) => s.enabled !== false)
      : buildSpecs(q('.tol-grade').value, q('.tol-type').value);
    try {
      answer = await invoke('run_sensitivity', tolArgs(specs, { polychromatic: false, focusCompensator: false }));
      draw();
      const sc = unitScale();
      const rows = Array.isArray(answer?.rows) ? answer.rows : [];
      q('.tol-sens-table tbody').innerHTML = rows.map((r) => `<tr><td>${esc(r.name)}</td><td>${fix(r.merit_nominal, 3, 1000)}</td>`
        + `<td>${fix(r.delta, 5, isLengthParam(r.param) ? 1 / sc : 1)}</td><td style="color:#5dba7d">${fix(r.delta_merit_plus, 3, 1000)}</td>`
        + `<td style="color:#EF5350">${fix(r.delta_merit_minus, 3, 1000)}</td></tr>`).join('');
      q('.tol-sens-table-wrap').style.display = '';
    } catch (err) {
      console.error('Sensitivity error:', err);
    } finally {
      btn.textContent = 'Run Sensitivity';
      btn.disabled = false;
    }
  });
  requestAnimationFrame(draw);
}

// ---- Monte Carlo panel -------------------------------------------------------------------------

export function renderTolMonteCarloInEl(el, opts = null) {
  if (!el) return;
  if (el._tolInit) { el._tolRedraw?.(); return; }
  beginTolPanel(el, opts);
  el.innerHTML = `<div class="tol-mc-panel" style="display:flex;flex-direction:column;height:100%;box-sizing:border-box;padding:8px;font-size:11px;gap:6px">
<div style="display:flex;gap:6px;align-items:center;flex-wrap:wrap"><span>Grade:</span>${tolCdrop('grade', TOL_GRADES, 'commercial', 120)}<span>Type:</span>${tolCdrop('type', TOL_TYPES, 'all', 110)}
<span>Dist:</span><select class="tol-dist"><option value="normal">Normal</option><option value="uniform">Uniform</option></select>
${SAMPLE_COUNT_HTML}
<span>Pass:</span><input ${ENTRY_INPUT} class="tol-pass" data-cell="Pass limit (µm)" value="0.00" style="width:60px"><span>µm</span>
<label><input type="checkbox" class="tol-cdf"> CDF</label><label><input type="checkbox" class="tol-poly"> Polychromatic</label><label><input type="checkbox" class="tol-focus"> Focus comp.</label>
<button type="button" class="tol-run-mc">Run Monte Carlo</button>
<button type="button" class="tol-stop" disabled title="Stop the run: it answers the samples it has">■ Stop</button>
<div class="tol-mc-track" style="display:none;flex:1;max-width:160px;height:6px;background:#2A2A2A"><div class="tol-mc-bar" style="height:6px;width:0%;background:#4a9eff"></div></div></div>
<b>Monte Carlo Simulation</b><div class="tol-mc-box" style="flex:1;min-height:60px"></div>
<div class="tol-mc-stats" style="display:none;font-family:monospace"></div></div>`;
  const root = el.querySelector('.tol-mc-panel');
  const q = (sel) => root.querySelector(sel);
  const cd = (name) => root.querySelector(`.cdrop[data-cd="${name}"]`);
  for (const name of ['grade', 'type']) callShell('_wireCdrop', cd(name), () => {});
  let answer = null;
  let off = null;
  const draw = () => drawMonteCarloChart(q('.tol-mc-box'), answer, {
    cdf: q('.tol-cdf').checked, passLimit: passLimit(q('.tol-pass')), variant: 'panel',
  });
  el._tolRedraw = draw;
  const stopBtn = q('.tol-stop');
  stopBtn.addEventListener('click', () => { invoke('stop_optimization').catch(() => {}); });
  q('.tol-run-mc').addEventListener('click', async (e) => {
    const btn = e.currentTarget;
    if (btn.disabled) return;
    btn.textContent = 'Running…';
    btn.disabled = true;
    stopBtn.disabled = false;
    const track = q('.tol-mc-track');
    const bar = q('.tol-mc-bar');
    track.style.display = '';
    off?.();
    off = listen('tol-progress', (p) => {
      if (p.total > 0) bar.style.width = `${Math.min(100, (p.done / p.total) * 100)}%`;
    });
    const n = sampleCount(q('.tol-n'));
    const specs = buildSpecs(cd('grade')?.getAttribute('data-value') || 'commercial', cd('type')?.getAttribute('data-value') || 'all');
    try {
      answer = await invoke('run_monte_carlo', {
        ...tolArgs(specs, { polychromatic: q('.tol-poly').checked, focusCompensator: q('.tol-focus').checked }),
        nSamples: n, distribution: q('.tol-dist').value,
      });
      const stats = q('.tol-mc-stats');
      const a = answer ?? {};
      stats.textContent = `${sampleCountText(a)}  Nom=${fix(a.nominal_merit, 3, 1000)}µm  Mean=${fix(a.mean, 3, 1000)}µm  σ=${fix(a.std_dev, 3, 1000)}µm  P90=${fix(a.p90, 3, 1000)}µm`;
      stats.style.display = '';
      await nextFrame();
      draw();
    } catch (err) {
      console.error('MC error:', err);
    } finally {
      off?.();
      off = null;
      stopBtn.disabled = true;
      setTimeout(() => { track.style.display = 'none'; bar.style.width = '0%'; }, 800);
      btn.textContent = 'Run Monte Carlo';
      btn.disabled = false;
    }
  });
  warmEvents('tol-progress');
  wireSampleCount(q('.tol-n'));
  q('.tol-cdf').addEventListener('change', () => { if (answer) draw(); });
  wirePassLimit(q('.tol-pass'), () => { if (answer) draw(); });
  requestAnimationFrame(draw);
}

// ---- Inverse sensitivity and budget -------------------------------------------------------------

// The editor of an inverse or budget panel, its list filled.
function reducedEditor(root, open) {
  const ed = makeSpecEditor(root, { reduced: true, addRowIndex: () => 0 });
  fillFromOpenOptions(ed, open, true);
  return ed;
}

const runButton = async (btn, label, work) => {
  btn.textContent = 'Running…';
  btn.disabled = true;
  try { await work(); } finally { btn.textContent = label; btn.disabled = false; }
};

export function allocate(answer, target) {
  const rows = Array.isArray(answer?.rows) ? answer.rows : [];
  const N = rows.length;
  const lines = rows.map((r) => {
    const S = (isNum(r.sensitivity) ? r.sensitivity : 0) * 1000;
    const allocated = S > 1e-12 ? target / (S * Math.sqrt(N)) : r.delta;
    return { row: r, S, allocated };
  });
  const check = Math.sqrt(lines.reduce((acc, l) => acc + (l.S * l.allocated) ** 2, 0));
  return { lines, check, current: (answer?.rss_budget ?? NaN) * 1000 };
}

export function renderInvSensitivityInEl(el, opts = null) {
  if (!el) return;
  if (el._tolInit) { el._tolRedraw?.(); return; }
  const open = beginTolPanel(el, opts);
  el.innerHTML = `<div class="tol-inv-panel" style="display:flex;flex-direction:column;height:100%;box-sizing:border-box;padding:8px;font-size:11px;gap:6px">
${tolCommonHeaderHTML()}
<div style="display:flex;gap:6px;align-items:center"><span>Target RSS:</span><input ${ENTRY_INPUT} class="tol-target" data-cell="Target RSS (µm)" value="1.000" style="width:70px"><span>µm</span>
<button type="button" class="tol-run-inv">Run Allocate</button></div>
<div class="tol-spec-wrap" style="max-height:35%;min-height:60px;overflow:auto">${tolSpecTableHTML()}</div>
<div style="display:flex;gap:8px;flex:1;min-height:0">
<div style="flex:1;display:flex;flex-direction:column;min-width:0"><b>Sensitivity</b><div class="tol-sens-box" style="flex:1;min-height:60px"></div></div>
<div style="flex:1;display:flex;flex-direction:column;min-width:0;overflow:auto"><b>Allocated Tolerances</b>
<table class="tol-alloc-table opt-table"><thead><tr><th>Tolerance</th><th>S (µm/unit)</th><th>Current δ</th><th>Allocated δ</th><th>Units</th></tr></thead><tbody></tbody></table>
<div class="tol-inv-stats" style="display:none;font-family:monospace;margin-top:4px"></div></div></div></div>`;
  const root = el.querySelector('.tol-inv-panel');
  const q = (sel) => root.querySelector(sel);
  const ed = reducedEditor(root, open);
  let answer = null;
  const draw = () => drawSensitivityChart(q('.tol-sens-box'), answer, 'inverse');
  el._tolRedraw = draw;
  const run = () => runButton(q('.tol-run-inv'), 'Run Allocate', async () => {
    try {
      answer = await invoke('run_sensitivity', tolArgs(ed.list, ed.flags()));
    } catch (err) {
      console.error('Inverse sensitivity error:', err);
      return;
    }
    draw();
    const typed = inputNumber(q('.tol-target'), undefined, { min: 0 });
    if (refused(typed)) return;
    const target = orDefault(typed, 1.0);
    const { lines, check, current } = allocate(answer, target);
    if (lines.length === 0) return;
    const sc = unitScale();
    q('.tol-alloc-table tbody').innerHTML = lines.map(({ row, S, allocated }) => {
      const k = isLengthParam(row.param) ? sc : 1;
      const small = allocated < row.delta;
      const unit = row.param === 'index_n' ? 'Δn' : (isLengthParam(row.param) ? unitName() : 'rad');
      return `<tr><td>${esc(row.name)}</td><td>${fix(S * k, 4)}</td><td>${fix(row.delta / k, 6)}</td>`
        + `<td class="tol-alloc" style="color:${small ? '#EF5350' : '#aaa'}">${isNum(allocated) ? esc((allocated / k).toExponential(4)) : '—'}</td><td>${esc(unit)}</td></tr>`;
    }).join('');
    const stats = q('.tol-inv-stats');
    stats.textContent = `Target RSS: ${fix(target, 3)} µm   Current RSS: ${fix(current, 3)} µm   Check: ${fix(check, 3)} µm`;
    stats.style.display = '';
  });
  q('.tol-run-inv').addEventListener('click', run);
  requestAnimationFrame(() => requestAnimationFrame(() => { draw(); run(); }));
}

export function budgetLines(answer) {
  const rows = (Array.isArray(answer?.rows) ? answer.rows : []).map((r, i) => ({ r, i }));
  const wc = (x) => (isNum(x.r.worst_case) ? x.r.worst_case : 0);
  rows.sort((a, b) => (wc(b) - wc(a)) || (a.i - b.i));
  const rss = answer?.rss_budget;
  const first = rows.length > 0 ? wc(rows[0]) : 0;
  return rows.map((x) => {
    const w = wc(x);
    const f = first > 0 ? w / first : 0;
    let colour = '#aaa';
    if (f > 0.5) colour = '#EF5350';
    else if (f > 0.2) colour = '#FFA726';
    else if (f > 0.05) colour = '#FFEE58';
    return { row: x.r, contribution: w * 1000, pct: isNum(rss) && rss > 0 ? (w * w) / (rss * rss) * 100 : 0, colour };
  });
}

export function renderBudgetInEl(el, opts = null) {
  const open = beginTolPanel(el, opts);
  if (!open) return;
  el.innerHTML = `<div class="tol-budget-panel" style="display:flex;flex-direction:column;height:100%;box-sizing:border-box;padding:8px;font-size:11px;gap:6px">
${tolCommonHeaderHTML()}<div><button type="button" class="tol-run-budget">Run Budget</button></div>
<div class="tol-spec-wrap" style="max-height:35%;min-height:60px;overflow:auto">${tolSpecTableHTML()}</div>
<div style="flex:1;overflow:auto;min-height:0"><table class="tol-budget-table opt-table"><thead><tr><th>Tolerance</th><th>δ</th><th>Contribution (µm)</th><th>RSS %</th></tr></thead><tbody></tbody></table></div>
<div class="tol-budget-stats" style="display:none;font-family:monospace"></div></div>`;
  const root = el.querySelector('.tol-budget-panel');
  const q = (sel) => root.querySelector(sel);
  const ed = reducedEditor(root, open);
  const run = () => runButton(q('.tol-run-budget'), 'Run Budget', async () => {
    let answer;
    try {
      answer = await invoke('run_sensitivity', tolArgs(ed.list, ed.flags()));
    } catch (err) {
      console.error('Budget error:', err);
      return;
    }
    const sc = unitScale();
    q('.tol-budget-table tbody').innerHTML = budgetLines(answer).map(({ row, contribution, pct, colour }) => `<tr><td>${esc(row.name)}</td>`
      + `<td>${fix(row.delta, 6, isLengthParam(row.param) ? 1 / sc : 1)}</td><td class="tol-contrib" style="color:${colour}">${fix(contribution, 4)}</td>`
      + `<td class="tol-pct">${fix(pct, 1)}%</td></tr>`).join('');
    const stats = q('.tol-budget-stats');
    stats.textContent = `Nominal: ${fix(answer?.nominal_merit, 3, 1000)} µm   RSS total: ${fix(answer?.rss_budget, 3, 1000)} µm   Linear worst-case: ${fix(answer?.linear_budget, 3, 1000)} µm`;
    stats.style.display = '';
  });
  q('.tol-run-budget').addEventListener('click', run);
  requestAnimationFrame(() => run());
}
