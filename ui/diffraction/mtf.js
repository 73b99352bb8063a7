// The MTF chart of the right panel and of every "mtf" panel, with the
// selector of the four calculation methods.
import {
  caches, design, fieldLabel, fieldModeArgs, fieldValues, commandSurfaces, chartLib, axis, mtfAxis, tooltipLine, backgroundPlugin, chartDataset,
  drawAtOnce, isUndersampled, undersampledNotice,
} from './common.js';
import { invoke, callShell, errorMessage } from '../app/shell_link.js';
import { isNum, list, htmlEl } from '../panels/draw.js';
import { COLORS } from '../app/model.js';
import { analysisFailure } from '../app/failures.js';

export const METHODS = ['fft', 'huygens', 'geometric', 'polychromatic'];
const METHOD_LABELS = { fft: 'FFT', huygens: 'Huygens', geometric: 'Geometric', polychromatic: 'Poly' };
const METHOD_NAMES = { huygens: 'Huygens MTF', geometric: 'Geometric MTF', polychromatic: 'Polychromatic MTF' };

// ---- chart data ------------------------------------------------------------------------

const fieldText = (i) => {
  const v = fieldValues()[i];
  return fieldLabel(isNum(v) ? v : i);
};

function methodResultData(curves) {
  const first = curves[0];
  const freqs = list(first.freq_cycles_mm);
  const dl = list(first.dl_mtf);
  const last = freqs[freqs.length - 1];
  const cutoff = Array.isArray(first.dl_mtf) && isNum(last) ? last * 1.01 : 200;
  const datasets = [];
  let undersampled = false;
  curves.forEach((c, fi) => {
    // Curves from an aliased pupil grid are not drawn as if they were valid.
    if (isUndersampled(c)) { undersampled = true; return; }
    const color = COLORS.FIELD[fi % 6];
    const L = fieldText(fi);
    datasets.push({ label: `T ${L}`, data: list(c?.tan_mtf), color, width: 1.5, dash: null, tension: 0.3 });
    datasets.push({ label: `S ${L}`, data: list(c?.sag_mtf), color, width: 1, dash: [4, 2], tension: 0.3 });
  });
  if (dl.length > 0) datasets.push({ label: 'Diffr. Limit', data: dl, color: '#555', width: 1, dash: [2, 3], tension: 0.3 });
  return { freqs, datasets, cutoff, undersampled };
}

function fftData(wf, w0) {
  const datasets = [{
    label: 'Diff. Limit', data: list(w0.dl_mtf), color: 'rgba(255,255,255,0.55)', width: 1.5, dash: [5, 4], tension: 0.1,
  }];
  let undersampled = false;
  wf.forEach((e, i) => {
    if (!e || list(e.tan_mtf).length === 0) return;
    if (isUndersampled(e)) { undersampled = true; return; }
    const color = i < 6 ? COLORS.FIELD[i] : '#aaa';
    const L = fieldText(i);
    datasets.push({ label: `${L} T`, data: e.tan_mtf, color, width: 1.8, dash: null, tension: 0.1 });
    datasets.push({ label: `${L} S`, data: list(e.sag_mtf), color, width: 1.4, dash: [4, 3], tension: 0.1 });
  });
  return { freqs: list(w0.freq_cycles_mm), datasets, cutoff: w0.cutoff, undersampled };
}

// Diffraction-limited MTF of a circular pupil at x = f / cutoff.
export function diffractionLimit(x) {
  if (!(x < 1)) return 0;
  const a = Math.max(0, x);
  return (2 / Math.PI) * (Math.acos(a) - a * Math.sqrt(1 - a * a));
}

function illustrationData() {
  const freqs = Array.from({ length: 60 }, (_, i) => (i / 59) * 700);
  const f0 = 1 / (0.00055 * 5.0);
  const n = design.surfaceData.filter((r) => !r.isObj && !r.isImg).length;
  const s = Math.min(0.1, (n - 6) * 0.015);
  const g = (f, sigma) => Math.max(0, Math.exp(-(f ** 1.7) / (sigma * sigma)));
  const m = (f, q, a) => Math.min(1, Math.max(0, g(f, 700 * q) + a * Math.sin(f / 80) * Math.exp(-f / 400)));
  const F = COLORS.FIELD;
  const curve = (label, q, a, color, dashed) => ({
    label, data: freqs.map((f) => m(f, q, a)), color, width: dashed ? 1.4 : 1.8, dash: dashed ? [4, 3] : null, tension: 0.3,
  });
  return {
    freqs,
    cutoff: f0,
    datasets: [
      { label: 'Diff. Limit', data: freqs.map((f) => diffractionLimit(f / f0)), color: 'rgba(255,255,255,0.55)', width: 1.5, dash: [5, 4], tension: 0.3 },
      curve('0° T', 0.82 + s, 0, F[0], false),
      curve('14° T', 0.66 + s, 0.03, F[1], false),
      curve('14° S', 0.70 + s, -0.02, F[1], true),
      curve('20° T', 0.55 + s, 0.05, F[2], false),
      curve('20° S', 0.60 + s, -0.04, F[2], true),
    ],
  };
}

// The chart's data: the selected method's result, else the FFT curves of
// the wavefront answers, else (when the maps failed) no curves and the
// failure, else an illustration.
export function generateMtfData() {
  const method = caches.mtfMethodActive;
  const ov = caches.mtfOverride;
  if (method !== 'fft' && ov && ov.method === method && Array.isArray(ov.data) && ov.data.length > 0 && ov.data[0]) {
    return methodResultData(ov.data);
  }
  const wf = caches.wavefront;
  if (Array.isArray(wf)) {
    const w0 = wf.find((e) => e && list(e.freq_cycles_mm).length > 1);
    if (w0) return fftData(wf, w0);
  }
  const failure = analysisFailure('mtf');
  if (failure) return { freqs: [], datasets: [], cutoff: null, failure };
  return illustrationData();
}

// Shows a failure over the chart's area in place of curves (none: removes it).
function showFailure(area, failure) {
  let notice = area?.querySelector(':scope > .mtf-failure');
  if (!failure) { notice?.remove(); return; }
  if (!area) return;
  if (!notice) {
    notice = htmlEl('div');
    notice.className = 'mtf-failure panel-placeholder panel-failure';
    area.appendChild(notice);
  }
  const msg = htmlEl('div', null, failure);
  msg.className = 'placeholder-msg';
  msg.setAttribute('data-role', 'failure');
  notice.replaceChildren(msg);
}

// ---- charts ----------------------------------------------------------------------------

export function xAxisMax(cutoff) {
  return isNum(cutoff) && cutoff > 0 ? Math.ceil(cutoff / 50) * 50 : 700;
}

function chartConfig(data, animationMs) {
  return {
    type: 'line',
    data: { labels: data.freqs, datasets: data.datasets.map(chartDataset) },
    plugins: [backgroundPlugin],
    options: {
      responsive: true,
      maintainAspectRatio: false,
      // The frequencies rise without repeats: the chart need not sort or
      // check them.
      normalized: true,
      animation: { duration: animationMs, easing: 'easeOutQuart' },
      interaction: { mode: 'index', axis: 'x', intersect: false },
      plugins: {
        legend: { display: false },
        tooltip: {
          callbacks: {
            title: (items) => (items.length ? `${Number(items[0].parsed.x).toFixed(1)} cy/mm` : ''),
            label: tooltipLine,
          },
        },
      },
      scales: {
        x: axis('Spatial Frequency (cy/mm)', { min: 0, max: xAxisMax(data.cutoff), ticks: { maxTicksLimit: 8 } }),
        y: mtfAxis(),
      },
    },
  };
}

let mtfChart = null;

export function getMtfChart() {
  return mtfChart;
}

function legendItem(d, swatchW, on, off) {
  const item = htmlEl('span', { display: 'inline-flex', alignItems: 'center', gap: '4px', fontSize: '9px', color: '#A0A0A0' });
  item.setAttribute('data-role', 'legend-item');
  const swatch = htmlEl('span', { width: `${swatchW}px`, height: '2px', display: 'inline-block', flexShrink: '0' });
  swatch.style.background = d.dash
    ? `repeating-linear-gradient(to right, ${d.color} 0 ${on}px, transparent ${on}px ${on + off}px)`
    : d.color;
  item.append(swatch, document.createTextNode(d.label));
  return item;
}

// The legend's items (of chart data, or of a bare list of datasets), after
// the undersampling notice when some curves were left out for it.
function legendItems(data, swatchW, on, off) {
  const { datasets, undersampled } = Array.isArray(data) ? { datasets: data } : (data ?? {});
  const items = list(datasets).map((d) => legendItem(d, swatchW, on, off));
  if (undersampled) items.unshift(undersampledNotice({ width: '100%', padding: '0', textAlign: 'left' }));
  return items;
}

export function buildMtfLegend(data) {
  const el = document.getElementById('mtf-legend');
  if (!el) return;
  el.replaceChildren(...legendItems(data, 18, 3, 3));
}

// New curves into a drawn chart, drawn at once (no animation). Curves of the
// same names and styles only take their new values, so the chart keeps the
// options it resolved for them (most of the cost of an update).
function updateInPlace(chart, data) {
  const fresh = data.datasets.map(chartDataset);
  const old = chart.data.datasets;
  const sameStyle = (a, b) => a.label === b.label && a.borderColor === b.borderColor && a.borderWidth === b.borderWidth
    && a.tension === b.tension && String(a.borderDash) === String(b.borderDash);
  if (old.length === fresh.length && fresh.every((d, i) => sameStyle(d, old[i]))) {
    fresh.forEach((d, i) => { old[i].data = d.data; });
  } else {
    chart.data.datasets = fresh;
  }
  chart.data.labels = data.freqs;
  chart.options.scales.x.max = xAxisMax(data.cutoff);
  drawAtOnce(chart);
}

export function initMtfChart() {
  const canvas = document.getElementById('mtf-chart');
  const Chart = chartLib();
  if (!canvas || !Chart) return;
  const data = generateMtfData();
  showFailure(canvas.parentElement, data.failure);
  if (mtfChart && Chart.getChart(canvas) === mtfChart) {
    updateInPlace(mtfChart, data);
    buildMtfLegend(data);
    return;
  }
  mtfChart?.destroy();
  Chart.getChart(canvas)?.destroy();
  mtfChart = new Chart(canvas, chartConfig(data, 400));
  buildMtfLegend(data);
}

export function resizeMtfChart() {
  if (mtfChart && mtfChart.canvas?.isConnected) mtfChart.resize();
}

function methodBar() {
  const bar = htmlEl('div', { display: 'flex', padding: '6px 8px 4px', flexShrink: '0' });
  bar.setAttribute('data-role', 'mtf-method-bar');
  for (const key of METHODS) {
    const b = htmlEl('button', null, METHOD_LABELS[key]);
    b.type = 'button';
    b.className = 'mtf-method-btn';
    b.setAttribute('data-method', key);
    b.classList.toggle('active', key === caches.mtfMethodActive);
    b.addEventListener('click', () => setMtfMethod(key));
    bar.appendChild(b);
  }
  return bar;
}

// The MTF chart inside a docked panel or pop-up; later calls update it in place.
export function renderMtfInEl(el) {
  const Chart = chartLib();
  if (!el || !Chart) return;
  const data = generateMtfData();
  const state = el._mtfPanel;
  if (state && el.contains(state.canvas) && Chart.getChart(state.canvas) === state.chart) {
    const { chart } = state;
    updateInPlace(chart, data);
    chart.resize();
    state.legend.replaceChildren(...legendItems(data, 16, 4, 3));
    showFailure(state.canvas.parentElement, data.failure);
    syncMtfMethodBtns();
    return;
  }
  state?.chart?.destroy();
  const root = htmlEl('div', {
    display: 'flex', flexDirection: 'column', width: '100%', height: '100%', position: 'relative', background: '#1A1A1A',
  });
  root.setAttribute('data-panel', 'mtf-panel');
  root.classList.add('mtf-panel-root');
  const wrap = htmlEl('div', { position: 'relative', flex: '1', minHeight: '0' });
  const canvas = document.createElement('canvas');
  Object.assign(canvas.style, { position: 'absolute', inset: '0', width: '100%', height: '100%' });
  wrap.appendChild(canvas);
  const legend = htmlEl('div', {
    display: 'flex', flexWrap: 'wrap', gap: '4px 10px', padding: '4px 8px', flexShrink: '0', borderTop: '1px solid #2A2A2A',
  });
  legend.setAttribute('data-role', 'mtf-legend');
  legend.append(...legendItems(data, 16, 4, 2));
  root.append(methodBar(), wrap, legend);
  el.replaceChildren(root);
  const chart = new Chart(canvas, chartConfig(data, 700));
  showFailure(wrap, data.failure);
  el._mtfPanel = { canvas, chart, legend };
}

// ---- method selector ------------------------------------------------------------------

// Requests of the selector: only the newest one's answer is used, and none
// that was sent before the last reset.
let lastRequest = 0;
let resets = 0;

export function syncMtfMethodBtns() {
  for (const b of document.querySelectorAll('.mtf-method-btn')) {
    b.classList.toggle('active', b.getAttribute('data-method') === caches.mtfMethodActive);
  }
}

export function resetMtfMethod() {
  caches.mtfMethodActive = 'fft';
  caches.mtfOverride = null;
  resets += 1;
  syncMtfMethodBtns();
}

export function initMtfMethodSelect() {
  const group = document.getElementById('mtf-method-btns');
  if (!group || group._mtfSelect) return;
  group._mtfSelect = true;
  group.addEventListener('click', (e) => {
    const b = e.target instanceof Element ? e.target.closest('.mtf-method-btn') : null;
    if (b && group.contains(b)) setMtfMethod(b.getAttribute('data-method'));
  });
}

function redrawAll() {
  initMtfChart();
  callShell('_refreshAnalysisPanels', 'mtf');
}

function overlayHosts() {
  const hosts = [document.getElementById('mtf-chart-container')];
  for (const panel of document.querySelectorAll('[data-analysis-mode="mtf"]')) {
    hosts.push(panel.querySelector(':scope > .panel-content .mtf-panel-root, :scope > .popup-content .mtf-panel-root')
      ?? panel.querySelector(':scope > .panel-content, :scope > .popup-content'));
  }
  return hosts.filter(Boolean);
}

function showLoadingOverlays(text) {
  for (const host of overlayHosts()) {
    if (getComputedStyle(host).position === 'static') host.style.position = 'relative';
    const o = htmlEl('div');
    o.className = 'mtf-loading-overlay';
    const ring = htmlEl('div');
    ring.className = 'mtf-loading-ring';
    o.append(ring, htmlEl('div', null, text));
    host.appendChild(o);
  }
}

function removeLoadingOverlays() {
  for (const o of document.querySelectorAll('.mtf-loading-overlay')) o.remove();
}

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

export async function setMtfMethod(key) {
  caches.mtfMethodActive = key;
  syncMtfMethodBtns();
  if (key === 'fft') { caches.mtfOverride = null; redrawAll(); return; }
  if (caches.mtfOverride && caches.mtfOverride.method === key) { redrawAll(); return; }
  const name = METHOD_NAMES[key] ?? key;
  const methodIdx = Math.max(0, METHODS.indexOf(key));
  const request = ++lastRequest;
  const resetsAtSend = resets;
  const current = () => request === lastRequest && resets === resetsAtSend;
  callShell('setStatus', `Computing ${name}…`);
  showLoadingOverlays(`Computing ${name}…`);
  // Dropped for a newer request (which owns the status) or after a reset.
  const dropped = () => { if (request === lastRequest) callShell('setStatus', 'Ready'); };
  try {
    await nextFrame();
    await nextFrame();
    if (!current()) { dropped(); return; }
    const st = design.systemState;
    const fields = fieldValues().slice();
    const answer = await invoke('compute_mtf_curves', {
      surfaces: commandSurfaces(),
      fields: fields.length > 0 ? fields : [0],
      wavelengths: list(st.wavelengths).map((w) => w / 1000),
      primaryWlIdx: Number.isInteger(st.primaryWavelength) ? st.primaryWavelength : 0,
      methodIdx,
      ...fieldModeArgs(),
    });
    if (!current()) { dropped(); return; }
    caches.mtfOverride = { method: key, data: Array.isArray(answer?.[methodIdx]) ? answer[methodIdx] : [] };
    redrawAll();
    callShell('setStatus', 'Ready');
  } catch (err) {
    if (current()) callShell('flashStatus', `MTF error: ${errorMessage(err)}`, 8000);
  } finally {
    // A newer request keeps its own overlay until its answer is in.
    if (request === lastRequest) removeLoadingOverlays();
  }
}
