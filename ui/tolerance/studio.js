// The Tolerance Studio (editor, sensitivity run and Monte Carlo run with
// their charts) and the Tolerance Table (the editor alone, whose list the
// sensitivity panel reads).
import { esc, isNum, invoke, listen, warmEvents, errorText, nextFrame } from '../optim/common.js';
import {
  tolCommonHeaderHTML, tolSpecTableHTML, makeSpecEditor, beginTolPanel, fillFromOpenOptions, tolArgs, surfaceChoices,
  deltaInDesignUnit, SAMPLE_COUNT_HTML, sampleCount, wireSampleCount, passLimit, wirePassLimit, ENTRY_INPUT, sampleCountText,
} from './specs.js';
import { drawSensitivityChart, drawMonteCarloChart } from './charts.js';

// The Tolerance Table's list, replaced every time that table is drawn.
export const tolShared = { specs: [] };

const fix3 = (v) => (isNum(v) ? (v * 1000).toFixed(3) : '—');

export function mcStatsText(a) {
  return `${sampleCountText(a)}  Nom=${fix3(a.nominal_merit)}  Mean=${fix3(a.mean)}  σ=${fix3(a.std_dev)}  P90=${fix3(a.p90)} µm`;
}

function errorBox(box, err) {
  box.innerHTML = `<div class="tol-error" style="color:#EF5350;padding:8px">${esc(errorText(err))}</div>`;
}

function studioHtml() {
  return `<div class="tol-studio" style="display:flex;flex-direction:column;height:100%;box-sizing:border-box;padding:8px;font-size:11px;gap:6px">
${tolCommonHeaderHTML()}
<div class="tol-spec-wrap" style="max-height:42%;min-height:80px;overflow:auto">${tolSpecTableHTML()}</div>
<div class="tol-run-row" style="display:flex;gap:8px;align-items:center">
<button type="button" class="tol-run-sens">Run Sensitivity</button>
<div class="tol-mc-track" style="display:none;flex:1;max-width:200px;height:6px;background:#2A2A2A"><div class="tol-mc-bar" style="height:6px;width:0%;background:#4a8ebd"></div></div>
<span style="flex:1"></span><span>Dist:</span><select class="tol-dist"><option value="normal">Normal</option><option value="uniform">Uniform</option></select>
${SAMPLE_COUNT_HTML}
<button type="button" class="tol-run-mc">Run Monte Carlo</button>
<button type="button" class="tol-stop" disabled title="Stop the running analysis">■ Stop</button></div>
<div class="tol-chart-row" style="display:flex;gap:8px;flex:1;min-height:0">
<div style="flex:1;display:flex;flex-direction:column;min-width:0"><b>Sensitivity Analysis</b>
<div class="tol-sens-box" style="flex:1;min-height:60px;overflow:auto"></div>
<div class="tol-sens-table-wrap" style="display:none;max-height:160px;overflow:auto"><table class="tol-sens-table opt-table"><thead><tr><th>Tolerance</th><th>Nominal</th><th>±δ</th><th>+ΔM (µm)</th><th>−ΔM (µm)</th></tr></thead><tbody></tbody></table></div></div>
<div style="flex:1;display:flex;flex-direction:column;min-width:0"><b>Monte Carlo Simulation</b>
<div style="display:flex;gap:6px;align-items:center"><span>Pass limit:</span><input ${ENTRY_INPUT} class="tol-pass" data-cell="Pass limit (µm)" value="0.00" style="width:70px"><span>µm</span>
<label><input type="checkbox" class="tol-cdf"> CDF</label></div>
<div class="tol-mc-box" style="flex:1;min-height:60px"></div>
<div class="tol-mc-stats" style="display:none;font-family:monospace"></div></div></div></div>`;
}

export function renderTolerancingStudioInEl(el, opts = null) {
  if (!el) return;
  if (el._tolInit) { el._tolStudio?.redraw(); return; }
  const open = beginTolPanel(el, opts);
  el.innerHTML = studioHtml();
  const root = el.querySelector('.tol-studio');
  const q = (sel) => root.querySelector(sel);
  const ed = makeSpecEditor(root, { addRowIndex: () => 0 });
  const st = { sens: null, mc: null, mcRunning: false };
  const drawSens = () => drawSensitivityChart(q('.tol-sens-box'), st.sens, 'studio');
  const drawMc = () => drawMonteCarloChart(q('.tol-mc-box'), st.mc, {
    cdf: q('.tol-cdf').checked, passLimit: passLimit(q('.tol-pass')), variant: 'studio',
  });
  const redraw = () => { if (!st.sensError) drawSens(); if (!st.mcError) drawMc(); };
  el._tolStudio = { redraw, editor: ed, state: st };
  // Stop ends a running sensitivity analysis or Monte Carlo run (a Monte Carlo
  // run answers the samples it has); a failed request is ignored.
  let running = 0;
  const stopBtn = q('.tol-stop');
  const runStarted = () => { running += 1; stopBtn.disabled = false; };
  const runEnded = () => { running = Math.max(0, running - 1); stopBtn.disabled = running === 0; };
  stopBtn.addEventListener('click', () => { invoke('stop_optimization').catch(() => {}); });
  fillFromOpenOptions(ed, open, true);

  q('.tol-run-sens').addEventListener('click', async (e) => {
    const btn = e.currentTarget;
    btn.textContent = 'Running…';
    btn.disabled = true;
    runStarted();
    const off = listen('sens-progress', (p) => {
      if (p.total > 0) btn.textContent = `Running… ${Math.round(Math.min(1, p.done / p.total) * 100)}%`;
    });
    try {
      const answer = await invoke('run_sensitivity', tolArgs(ed.list, ed.flags()));
      st.sens = answer;
      st.sensError = false;
      drawSens();
      const rows = Array.isArray(answer?.rows) ? answer.rows : [];
      q('.tol-sens-table tbody').innerHTML = rows.map((r) => `<tr><td>${esc(r.name)}</td><td>${fix3(r.merit_nominal)}</td>`
        + `<td>${esc(isNum(deltaInDesignUnit(r)) ? deltaInDesignUnit(r).toFixed(4) : '—')}</td><td>${fix3(r.delta_merit_plus)}</td><td>${fix3(r.delta_merit_minus)}</td></tr>`).join('');
      q('.tol-sens-table-wrap').style.display = '';
    } catch (err) {
      st.sensError = true;
      errorBox(q('.tol-sens-box'), err);
    } finally {
      off();
      runEnded();
      btn.textContent = 'Run Sensitivity';
      btn.disabled = false;
    }
  });

  q('.tol-run-mc').addEventListener('click', async (e) => {
    const btn = e.currentTarget;
    if (btn.disabled || st.mcRunning) return;
    st.mcRunning = true;
    btn.textContent = 'Running…';
    btn.disabled = true;
    const n = sampleCount(q('.tol-n'));
    const track = q('.tol-mc-track');
    const bar = q('.tol-mc-bar');
    bar.style.width = '0%';
    track.style.display = '';
    const off = listen('tol-progress', (p) => {
      if (p.total > 0) bar.style.width = `${Math.round(Math.min(1, p.done / p.total) * 100)}%`;
    });
    runStarted();
    try {
      const answer = await invoke('run_monte_carlo', {
        ...tolArgs(ed.list, ed.flags()), nSamples: n, distribution: q('.tol-dist').value,
      });
      st.mc = answer;
      st.mcError = false;
      const stats = q('.tol-mc-stats');
      stats.textContent = mcStatsText(answer ?? {});
      stats.style.display = '';
      await nextFrame();
      drawMc();
    } catch (err) {
      st.mcError = true;
      errorBox(q('.tol-mc-box'), err);
    } finally {
      off();
      runEnded();
      bar.style.width = '100%';
      setTimeout(() => { track.style.display = 'none'; bar.style.width = '0%'; }, 800);
      btn.textContent = 'Run Monte Carlo';
      btn.disabled = false;
      st.mcRunning = false;
    }
  });
  wireSampleCount(q('.tol-n'));
  q('.tol-cdf').addEventListener('change', () => { if (st.mc) drawMc(); });
  wirePassLimit(q('.tol-pass'), () => { if (st.mc) drawMc(); });
  warmEvents('tol-progress');
  warmEvents('sens-progress');
  requestAnimationFrame(() => requestAnimationFrame(() => { drawSens(); drawMc(); }));
}

// ---- Tolerance Table ----------------------------------------------------------------------------

function lastLensIndex() {
  const choices = surfaceChoices();
  return choices.length > 0 ? choices[choices.length - 1].value : 0;
}

export function renderTolTableInEl(el, opts = null) {
  const open = beginTolPanel(el, opts);
  if (!open) return;
  el.innerHTML = `<div class="tol-table-panel" style="display:flex;flex-direction:column;height:100%;box-sizing:border-box;padding:8px;font-size:11px;gap:6px">
${tolCommonHeaderHTML()}<div class="tol-spec-wrap" style="flex:1;overflow:auto">${tolSpecTableHTML()}</div></div>`;
  const root = el.querySelector('.tol-table-panel');
  const ed = makeSpecEditor(root, { addRowIndex: lastLensIndex, onDrawn: (list) => { tolShared.specs = list; } });
  fillFromOpenOptions(ed, open, false);
}
