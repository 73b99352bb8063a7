// The through-focus MTF panel (a chart of `through_focus_mtf`) and the
// MTF-at-frequency bar chart interpolated in the page from the FFT curves.
import {
  caches, fieldLabel, fieldModeArgs, fieldValues, commandSurfaces, cachedFNumber, primaryWavelengthNm, firstWavefront, placeholder,
  chartLib, axis, mtfAxis, tooltipLine, backgroundPlugin, chartDataset, isUndersampled, UNDERSAMPLED_TEXT, UNDERSAMPLED_COLOUR,
} from './common.js';
import { invoke, bridge, errorMessage } from '../app/shell_link.js';
import { ENTRY_ATTRS, readEntryInput } from '../shell/entry.js';
import { isNum, list, htmlEl, svgEl, add, addText, textWidth } from '../panels/draw.js';
import { textBox, placeLabels } from '../shell/label_fit.js';
import { COLORS } from '../app/model.js';

const FREQS = [10, 20, 40, 80, 120, 200];
const TF_COLOR = '#4FC3F7';

// The curves of the last through-focus run that was drawn (for the CSV table).
let lastThroughFocus = null;

export function throughFocusMtfTable() {
  return lastThroughFocus;
}

const label = (text) => htmlEl('span', { color: '#A0A0A0', fontSize: '10px' }, text);
const control = { background: '#2D2D2D', border: '1px solid #3A3A3A', color: '#D0D0D0', fontSize: '10px', padding: '1px 3px' };

function fillFieldChoice(select) {
  const previous = select.value;
  const values = fieldValues().filter(isNum);
  const options = (values.length > 0 ? values : [0]).map((v) => {
    const o = document.createElement('option');
    o.value = String(v);
    o.textContent = fieldLabel(v);
    return o;
  });
  select.replaceChildren(...options);
  // A redraw (new answers, a resize) keeps the chosen field while it exists.
  if (options.some((o) => o.value === previous)) select.value = previous;
}

function buildThroughFocus(el) {
  const root = htmlEl('div', { display: 'flex', flexDirection: 'column', width: '100%', height: '100%', background: '#1A1A1A' });
  root.setAttribute('data-panel', 'through-focus-mtf');
  const bar = htmlEl('div', { display: 'flex', alignItems: 'center', flexWrap: 'wrap', gap: '6px', padding: '6px 8px', flexShrink: '0' });
  const freq = htmlEl('select', control);
  freq.setAttribute('data-role', 'tf-freq');
  for (const f of FREQS) {
    const o = document.createElement('option');
    o.value = String(f);
    o.textContent = `${f} lp/mm`;
    freq.appendChild(o);
  }
  freq.value = '40';
  const field = htmlEl('select', control);
  field.setAttribute('data-role', 'tf-field');
  fillFieldChoice(field);
  const range = htmlEl('input', { ...control, width: '52px' });
  for (const [k, v] of Object.entries(ENTRY_ATTRS)) range.setAttribute(k, v);
  range.value = '0.2';
  range.setAttribute('data-role', 'tf-range');
  const button = htmlEl('button', {
    background: TF_COLOR, color: '#000', fontWeight: 'bold', border: 'none', borderRadius: '3px', padding: '2px 10px', fontSize: '10px', cursor: 'pointer',
  }, 'Compute');
  button.type = 'button';
  button.setAttribute('data-role', 'tf-compute');
  const status = htmlEl('span', { color: '#A0A0A0', fontSize: '10px', marginLeft: '4px' });
  status.setAttribute('data-role', 'tf-status');
  bar.append(label('Freq:'), freq, label('Field:'), field, label('±'), range, label('mm'), button, status);

  const wrap = htmlEl('div', { position: 'relative', flex: '1', minHeight: '0' });
  const canvas = document.createElement('canvas');
  Object.assign(canvas.style, { position: 'absolute', inset: '0', width: '100%', height: '100%' });
  wrap.appendChild(canvas);

  const footer = htmlEl('div', {
    display: 'flex', alignItems: 'center', gap: '12px', padding: '4px 8px', flexShrink: '0', fontSize: '9px', color: '#A0A0A0',
  });
  const swatch = (dashed) => htmlEl('span', {
    display: 'inline-block', width: '16px', height: '2px', marginRight: '4px', verticalAlign: 'middle',
    background: dashed ? `repeating-linear-gradient(to right, ${TF_COLOR} 0 4px, transparent 4px 7px)` : TF_COLOR,
  });
  const legendT = htmlEl('span');
  legendT.append(swatch(false), document.createTextNode('Tangential'));
  const legendS = htmlEl('span');
  legendS.append(swatch(true), document.createTextNode('Sagittal'));
  const best = htmlEl('span', { marginLeft: 'auto', color: '#ccc' });
  best.setAttribute('data-role', 'tf-best');
  footer.append(legendT, legendS, best);
  root.append(bar, wrap, footer);
  el.replaceChildren(root);

  const Chart = chartLib();
  let chart = null;
  if (Chart) {
    chart = new Chart(canvas, {
      type: 'line',
      data: {
        labels: [],
        datasets: [
          chartDataset({ label: 'Tangential', data: [], color: TF_COLOR, width: 2, tension: 0.3 }),
          chartDataset({ label: 'Sagittal', data: [], color: TF_COLOR, width: 1.5, dash: [4, 3], tension: 0.3 }),
        ].map((d) => ({ ...d, pointHoverRadius: 0 })),
      },
      plugins: [backgroundPlugin],
      options: {
        responsive: true,
        maintainAspectRatio: false,
        animation: { duration: 300 },
        interaction: { mode: 'index', axis: 'x', intersect: false },
        plugins: {
          legend: { display: false },
          tooltip: {
            callbacks: {
              title: (items) => (items.length ? `Δf = ${Number(items[0].parsed.x).toFixed(3)} mm` : ''),
              label: tooltipLine,
            },
          },
        },
        scales: {
          x: axis('Defocus (mm)'),
          y: mtfAxis(),
        },
      },
    });
  }
  const state = { root, freq, field, range, button, status, best, canvas, chart, seq: 0 };
  freq.addEventListener('change', () => runThroughFocus(state));
  field.addEventListener('change', () => runThroughFocus(state));
  button.addEventListener('click', () => runThroughFocus(state));
  el._tfMtf = state;
  return state;
}

async function runThroughFocus(state) {
  const b = bridge();
  if (!b || typeof b.invoke !== 'function') { state.status.textContent = 'Backend required'; return; }
  // An empty range asks for the usual ±0.2 mm; a refused one runs nothing.
  const rangeNum = readEntryInput(state.range, 'Through-focus range (mm)', { blank: 0.2 }, { restore: false });
  if (rangeNum === undefined) return;
  const seq = ++state.seq;
  state.button.disabled = true;
  state.status.textContent = 'Computing…';
  state.best.textContent = '';
  const frequency = Number(state.freq.value);
  const fieldNum = Number(state.field.value);
  const field = isNum(fieldNum) ? fieldNum : 0;
  try {
    const answer = await invoke('through_focus_mtf', {
      surfaces: commandSurfaces(),
      fieldAngle: field,
      wavelength: primaryWavelengthNm() / 1000,
      targetFrequency: frequency,
      defocusRange: rangeNum,
      nSteps: 21,
      // 16 samples across the pupil alias the off-axis wavefronts of
      // ordinary designs; the engine traces finer where 32 do too.
      gridSize: 32,
      fNumber: cachedFNumber(),
      ...fieldModeArgs(),
    });
    if (seq !== state.seq) return;
    const x = list(answer?.defocus_mm);
    // Curves from an aliased pupil grid are not drawn as if they were valid.
    const undersampled = isUndersampled(answer);
    const t = undersampled ? [] : list(answer?.mtf_tangential);
    const s = undersampled ? [] : list(answer?.mtf_sagittal);
    if (state.chart) {
      state.chart.data.labels = x;
      state.chart.data.datasets[0].data = t;
      state.chart.data.datasets[1].data = s;
      state.chart.options.scales.x.min = x[0];
      state.chart.options.scales.x.max = x[x.length - 1];
      state.chart.update();
    }
    lastThroughFocus = {
      header: 'Defocus (mm)', x, datasets: [{ label: 'Tangential', data: t }, { label: 'Sagittal', data: s }],
    };
    const f4 = (v) => (isNum(v) ? v.toFixed(4) : '—');
    if (undersampled) {
      state.best.textContent = '';
      state.status.textContent = UNDERSAMPLED_TEXT;
      state.status.setAttribute('data-undersampled', '');
    } else {
      state.best.textContent = `Best focus: T=${f4(answer?.best_focus_t)} mm  S=${f4(answer?.best_focus_s)} mm`;
      // Steps too far from focus for any pupil grid come without a figure.
      const blank = t.filter((v) => !isNum(v)).length;
      const gaps = blank > 0 ? ` (${blank} of ${t.length} steps too far from focus to sample)` : '';
      state.status.textContent = `${frequency} lp/mm, ${fieldLabel(field)}${gaps}`;
      state.status.removeAttribute('data-undersampled');
    }
  } catch (err) {
    if (seq === state.seq) state.status.textContent = `Error: ${errorMessage(err)}`;
  } finally {
    if (seq === state.seq) state.button.disabled = false;
  }
}

export function renderThroughFocusMtfInEl(el) {
  if (!el) return;
  const state = el._tfMtf;
  if (state && el.contains(state.root)) {
    fillFieldChoice(state.field);
    return;
  }
  runThroughFocus(buildThroughFocus(el));
}

// ---- MTF at one frequency -----------------------------------------------------------------

// Linear interpolation of y over x at f, held at both ends; null without data.
export function interpolateAt(x, y, f) {
  if (!Array.isArray(x) || !Array.isArray(y) || x.length < 2 || y.length < 2) return null;
  const n = Math.min(x.length, y.length);
  if (f <= x[0]) return y[0];
  if (f >= x[n - 1]) return y[n - 1];
  let lo = 0;
  while (lo < n - 2 && !(x[lo + 1] >= f)) lo += 1;
  const x0 = x[lo];
  const x1 = x[lo + 1];
  const t = x1 === x0 ? 0 : (f - x0) / (x1 - x0);
  return y[lo] + (y[lo + 1] - y[lo]) * t;
}

function cutoffOf() {
  const c = firstWavefront()?.cutoff;
  return isNum(c) ? c : 200;
}

function buildFrequencyControls(el) {
  const c = cutoffOf();
  const root = htmlEl('div', { display: 'flex', flexDirection: 'column', width: '100%', height: '100%', background: '#1A1A1A' });
  root.setAttribute('data-panel', 'mtf-at-frequency');
  const row = htmlEl('div', { display: 'flex', alignItems: 'center', gap: '8px', padding: '6px 8px', height: '24px', flexShrink: '0' });
  const slider = htmlEl('input', { flex: '1', minWidth: '60px' });
  Object.assign(slider, { type: 'range', min: '1', step: '1' });
  slider.max = String(Math.round(0.99 * c));
  slider.setAttribute('data-role', 'freq-slider');
  const state = { root, slider, freq: Math.round(c / 3), normalize: false };
  slider.value = String(state.freq);
  const value = htmlEl('span', { color: '#E0E0E0', fontSize: '10px', minWidth: '64px' }, `${state.freq} lp/mm`);
  value.setAttribute('data-role', 'freq-value');
  const check = htmlEl('input');
  check.type = 'checkbox';
  check.setAttribute('data-role', 'normalize');
  const checkLabel = htmlEl('label', { color: '#A0A0A0', fontSize: '10px', display: 'flex', alignItems: 'center', gap: '4px' });
  checkLabel.append(check, document.createTextNode('Normalize to diffraction limit'));
  row.append(label('Frequency'), slider, value, checkLabel);
  const drawing = htmlEl('div', { flex: '1', minHeight: '0', overflow: 'hidden' });
  root.append(row, drawing);
  el.replaceChildren(root);
  Object.assign(state, { value, check, drawing });
  slider.addEventListener('input', () => {
    state.freq = Number(slider.value);
    value.textContent = `${state.freq} lp/mm`;
    _renderMtfAtFreqSvg(el);
  });
  check.addEventListener('change', () => { state.normalize = check.checked; _renderMtfAtFreqSvg(el); });
  el._mtfAtFreq = state;
  return state;
}

export function renderMtfAtFrequencyInEl(el) {
  if (!el) return;
  if (!firstWavefront()) { placeholder(el, 'MTF at Frequency'); el._mtfAtFreq = null; return; }
  let state = el._mtfAtFreq;
  if (!state || !el.contains(state.root)) state = buildFrequencyControls(el);
  else {
    // Rebuilding the row would break a drag of the slider: only refresh it.
    const c = cutoffOf();
    state.slider.max = String(Math.round(0.99 * c));
    state.slider.value = String(Math.round(Math.min(state.freq, 0.99 * c)));
  }
  _renderMtfAtFreqSvg(el);
}

// The bars of every field at the panel's frequency.
export function _renderMtfAtFreqSvg(el) {
  const state = el?._mtfAtFreq;
  if (!state) return;
  const c = cutoffOf();
  const f = Math.min(state.freq, 0.99 * c);
  const W = Math.max(el.clientWidth || 400, 240);
  const H = Math.max((el.clientHeight || 300) - 36, 160);
  const L = 38; const R = 16; const T = 12; const B = 46;
  const pw = W - L - R;
  const ph = H - T - B;
  const Y = (v) => T + (1 - v) * ph;
  const svg = svgEl('svg', { width: W, height: H, viewBox: `0 0 ${W} ${H}`, 'data-panel': 'mtf-at-frequency' });
  svg.setAttribute('xmlns', 'http://www.w3.org/2000/svg');
  svg.style.display = 'block';
  add(svg, 'rect', { x: 0, y: 0, width: W, height: H, fill: '#1A1A1A' });
  add(svg, 'rect', { x: L, y: T, width: pw, height: ph, fill: '#111', 'data-role': 'plot' });
  // Texts no value of a bar may cover.
  const keepOut = [];
  for (const v of [0, 0.25, 0.5, 0.75, 1]) {
    add(svg, 'line', { x1: L, y1: Y(v), x2: L + pw, y2: Y(v), stroke: v === 0.5 ? '#3A3A3A' : '#2A2A2A', 'stroke-width': 1 });
    addText(svg, L - 4, Y(v) + 3, v.toFixed(2), { fill: '#707070', size: 8, anchor: 'end' });
    keepOut.push(textBox(v.toFixed(2), L - 4, Y(v) + 3, 8, 'end'));
  }

  const wf = list(caches.wavefront);
  const nF = wf.length;
  // Fields whose pupil grid aliases their wavefront get no bars.
  if (wf.some(isUndersampled)) {
    addText(svg, L + pw / 2, T + 12, UNDERSAMPLED_TEXT, { fill: UNDERSAMPLED_COLOUR, size: 9, anchor: 'middle', extra: { 'data-role': 'undersampled' } });
    keepOut.push(textBox(UNDERSAMPLED_TEXT, L + pw / 2, T + 12, 9, 'middle'));
  }
  const groupW = nF > 0 ? (pw - 10 * (nF + 1)) / nF : 0;
  const barW = Math.max(1, (groupW - 3) / 2);
  // Texts of the bars, placed once every bar is drawn (see below).
  const values = [];
  const names = [];
  wf.forEach((answer, fi) => {
    let tv = 0;
    let sv = 0;
    let mark = 1;
    if (answer && !isUndersampled(answer)) {
      const x = answer.freq_cycles_mm;
      const t = Math.max(0, interpolateAt(x, answer.tan_mtf, f) ?? 0);
      const s = Math.max(0, interpolateAt(x, answer.sag_mtf, f) ?? 0);
      const d = Math.max(1e-6, interpolateAt(x, answer.dl_mtf, f) ?? 1);
      if (state.normalize) { tv = Math.min(1, t / d); sv = Math.min(1, s / d); mark = 1; } else {
        tv = Math.min(1, t); sv = Math.min(1, s); mark = Math.min(1, d);
      }
    }
    const colour = COLORS.FIELD[fi % 6];
    const gx = L + 10 + fi * (groupW + 10);
    const g = add(svg, 'g', { 'data-role': 'field-group', 'data-field': fi });
    [[tv, 0.95, 'T', 0], [sv, 0.45, 'S', 1]].forEach(([v, opacity, name, k]) => {
      const bx = gx + k * (barW + 3);
      const bh = Math.max(0.5, v * ph);
      add(g, 'rect', {
        x: bx, y: T + ph - bh, width: barW, height: bh, fill: colour, opacity, 'data-role': 'bar', 'data-kind': name, 'data-value': v,
      });
      values.push({ g, text: v.toFixed(2), x: bx + barW / 2, y: T + ph - bh - 2 });
      names.push({ g, text: name, x: bx + barW / 2, y: T + ph + 10, size: 8, fill: '#707070', role: 'bar-name' });
    });
    add(g, 'line', {
      x1: gx - 2, y1: Y(mark), x2: gx + groupW + 2, y2: Y(mark), stroke: '#555', 'stroke-width': 1, 'stroke-dasharray': '3,2', 'data-role': 'dl-mark',
    });
    names.push({ g, text: fieldLabel(fieldValues()[fi] ?? fi), x: gx + groupW / 2, y: T + ph + 21, size: 8, fill: colour, role: 'field-label' });
  });

  // Every bar's value stands over it, or a line higher where a neighbour's
  // value already stands; a value with no free place, and a name under the
  // bars that would run into another, is left out.
  const lineH = textBox('0', 0, 0, 8).h + 1;
  const plotted = { x: 0, y: 0, w: W, h: T + ph };
  const valueAt = placeLabels(values.map((v) => ({
    boxes: [0, 1].map((k) => textBox(v.text, v.x, v.y - k * lineH, 8, 'middle')),
  })), { keepOut, within: plotted });
  values.forEach((v, i) => {
    if (valueAt[i] < 0) return;
    addText(v.g, v.x, v.y - valueAt[i] * lineH, v.text, { fill: '#A0A0A0', size: 8, anchor: 'middle', extra: { 'data-role': 'bar-value' } });
  });
  const nameAt = placeLabels(names.map((n) => ({ boxes: [textBox(n.text, n.x, n.y, n.size, 'middle')] })));
  names.forEach((n, i) => {
    if (nameAt[i] === 0) addText(n.g, n.x, n.y, n.text, { fill: n.fill, size: n.size, anchor: 'middle', extra: { 'data-role': n.role } });
  });

  // The legend: the frequency at the right, then the fields and the key
  // from the left as far as they fit beside it.
  const ly = H - 8;
  const freqText = `@ ${Math.round(f)} lp/mm`;
  const legend = [{ text: freqText, x: W - R, anchor: 'end', fill: '#A0A0A0', role: 'legend-freq' }];
  let lx = L;
  wf.forEach((_, fi) => {
    const text = fieldLabel(fieldValues()[fi] ?? fi);
    legend.push({ text, x: lx + 10, anchor: 'start', fill: '#A0A0A0', role: 'legend', swatch: { x: lx, colour: COLORS.FIELD[fi % 6] } });
    lx += 16 + textWidth(text, 8);
  });
  const key = 'T=solid  S=faded  ---=diffr.limit';
  legend.push({ text: key, x: lx + 6, anchor: 'start', fill: '#707070', role: 'legend', style: 'white-space:pre' });
  const legendAt = placeLabels(legend.map((item) => {
    const box = textBox(item.text, item.x, ly, 8, item.anchor);
    return { boxes: [item.swatch ? { ...box, x: item.swatch.x, w: box.x + box.w - item.swatch.x } : box] };
  }), { within: { x: 0, y: 0, w: W, h: H }, gap: 4 });
  legend.forEach((item, i) => {
    if (legendAt[i] < 0) return;
    if (item.swatch) add(svg, 'rect', { x: item.swatch.x, y: ly - 7, width: 7, height: 7, fill: item.swatch.colour });
    const extra = { 'data-role': item.role };
    if (item.style) extra.style = item.style;
    addText(svg, item.x, ly, item.text, { fill: item.fill, size: 8, anchor: item.anchor, extra });
  });
  state.drawing.replaceChildren(svg);
}
