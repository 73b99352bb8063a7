// The wavefront panel (OPD map with piston removed, colour bar, statistics,
// Zernike bars, field and wavelength pickers) and the Strehl table.
import {
  caches, fieldLabel, fieldModeArgs, commandSurfaces, fieldValue, cachedFNumber, wavelengthsNm, primaryIndex, ownedBy, rasterImage,
  isUndersampled, UNDERSAMPLED_TEXT, UNDERSAMPLED_COLOUR, WAVEFRONT_GRID,
} from './common.js';
import { invoke, callShell, escapeHtml } from '../app/shell_link.js';
import { isNum, list, htmlEl, svgEl, add, addText, panelSize, GREEN, ORANGE, RED } from '../panels/draw.js';
import { COLORS } from '../app/model.js';
import { zernikeBarsLayout, drawZernikeBars } from './zernike_bars.js';
import { textBox, placeLabels } from '../shell/label_fit.js';
import { wavefrontFailure } from '../app/failures.js';
import { primarySpotRms, primaryRmsLabel, spotMicronsText } from '../panels/spot_rms.js';

// Field and wavelength shown (null wavelength: the primary one).
export const wfState = { fieldIdx: 0, wlIdx: null };

// The wavelengths and fields of the design at the last draw: a choice made
// then is kept only while its index names the same wavelength or field, so
// another design (or an edited list) opens at its primary wavelength and
// first field.
let drawnLists = null;
function sameMeaning(index, before, now) {
  return before === null || (index !== null && before[index] === now[index]);
}

const WL_COLORS = ['#4a9eff', '#66BB6A', '#EF5350', '#FFA726', '#AB47BC'];

// Answers at other wavelengths, by "f<field>_w<wavelength>"; they belong to
// the wavefront answers of the design they were computed for.
export function wfExtraCache() {
  return ownedBy('wfExtra', () => ({}));
}

// The other-wavelength requests in flight, by key, each with the wavefront
// answers it was made for: one made for answers since replaced (its answer
// will be dropped) does not stand in for a request for the new ones.
const pending = new Map();

export function strehlColor(s) {
  if (s > 0.8) return GREEN;
  if (s > 0.5) return ORANGE;
  return RED;
}

// ---- colour scale ----------------------------------------------------------------------

// Colour of an OPD value x on the symmetric scale −A … +A: blue, white, red.
export function opdRgb(x, A) {
  const t = Math.min(1, Math.max(0, (x + A) / Math.max(1e-9, 2 * A)));
  if (t < 0.5) {
    const s = 2 * t;
    return [Math.round(30 + 225 * s), Math.round(30 + 225 * s), Math.round(200 + 55 * s)];
  }
  const s = 2 * (t - 0.5);
  return [255, Math.round(255 - 225 * s), Math.round(255 - 225 * s)];
}

let gradientSerial = 0;

// ---- OPD map ---------------------------------------------------------------------------

// Draws one wavefront answer into `contentEl` (its whole content).
export function renderWavefront(contentEl, data) {
  if (!contentEl || !data || !Array.isArray(data.opd_grid) || !(data.grid_size > 0)) return;
  const [W, H] = panelSize(contentEl, [500, 400], [1, 1]);
  const N = data.grid_size;
  const m = Math.max(10, Math.min(0.52 * W, H - 110));
  const x0 = 22;
  const y0 = 16;
  const piston = isNum(list(data.zernike_coefficients)[0]) ? data.zernike_coefficients[0] : 0;
  const grid = data.opd_grid;
  const values = new Float64Array(N * N).fill(NaN);
  let vmin = Infinity;
  let vmax = -Infinity;
  for (let i = 0; i < N * N; i++) {
    const v = grid[i];
    if (!isNum(v)) continue;
    const w = v - piston;
    values[i] = w;
    if (w < vmin) vmin = w;
    if (w > vmax) vmax = w;
  }
  if (vmin === Infinity) { vmin = -1; vmax = 1; }
  const A = Math.max(Math.abs(vmin), Math.abs(vmax), 0.01);

  const svg = svgEl('svg', { width: W, height: H, viewBox: `0 0 ${W} ${H}`, 'data-panel': 'wavefront' });
  svg.style.display = 'block';
  svg.style.background = '#1A1A1A';
  svg.setAttribute('xmlns', 'http://www.w3.org/2000/svg');

  // One square per sample with a value, row 0 (pupil v = −1) at the top.
  rasterImage(svg, x0, y0, m, N, (i) => (Number.isNaN(values[i]) ? null : opdRgb(values[i], A)), { 'data-role': 'opd-cells' });
  add(svg, 'circle', {
    cx: x0 + m / 2, cy: y0 + m / 2, r: m / 2, fill: 'none', stroke: 'white', 'stroke-opacity': 0.5, 'data-role': 'pupil',
  });

  // Colour bar.
  const bx = x0 + m + 22;
  const gid = `wf-cbar-${++gradientSerial}`;
  const defs = add(svg, 'defs');
  const grad = add(defs, 'linearGradient', { id: gid, x1: 0, y1: 1, x2: 0, y2: 0 });
  add(grad, 'stop', { offset: 0, 'stop-color': 'rgb(30,30,200)' });
  add(grad, 'stop', { offset: 0.5, 'stop-color': 'rgb(255,255,255)' });
  add(grad, 'stop', { offset: 1, 'stop-color': 'rgb(255,30,30)' });
  add(svg, 'rect', { x: bx, y: y0, width: 12, height: m, fill: `url(#${gid})`, 'data-role': 'cbar' });
  // The scale's labels, the ends first; on a short bar the middle one
  // (and then the lower end) gives way rather than print over another.
  const scaleLabels = [
    [bx + 16, y0 + 8, `+${A.toFixed(2)}`, 'start'],
    [bx + 16, y0 + m / 2 + 3, '0', 'start'],
    [bx + 16, y0 + m, `\u2212${A.toFixed(2)}`, 'start'],
    [bx + 6, y0 + m + 12, 'λ', 'middle'],
  ];
  const precedence = [0, 2, 1, 3];
  const placed = placeLabels(precedence.map((i) => {
    const [x, y, text, anchor] = scaleLabels[i];
    return { boxes: [textBox(text, x, y, 9, anchor)] };
  }));
  scaleLabels.forEach(([x, y, text, anchor], i) => {
    if (placed[precedence.indexOf(i)] === 0) addText(svg, x, y, text, { fill: '#A0A0A0', size: 9, anchor, extra: { 'data-role': 'cbar-label' } });
  });

  // Statistics below the bar. The map's samples are traced rays whatever the
  // grid; the Strehl, a diffraction figure, is not shown from an aliased one.
  const undersampled = isUndersampled(data);
  if (undersampled) {
    addText(svg, x0, y0 - 5, UNDERSAMPLED_TEXT, { fill: UNDERSAMPLED_COLOUR, size: 9, extra: { 'data-role': 'undersampled' } });
  }
  const strehl = isNum(data.strehl) ? data.strehl : 0;
  const stats = [
    ['RMS', isNum(data.opd_rms) ? `${data.opd_rms.toFixed(3)} λ` : '—', '#ccc'],
    ['P-V', isNum(data.opd_pv) ? `${data.opd_pv.toFixed(3)} λ` : '—', '#ccc'],
    undersampled ? ['Strehl', '—', '#ccc'] : ['Strehl', `${(100 * strehl).toFixed(1)}%`, strehlColor(strehl)],
    ['λ', isNum(data.wavelength) ? `${Math.round(data.wavelength * 1000)} nm` : '—', '#ccc'],
  ];
  stats.forEach(([label, value, colour], i) => {
    const y = y0 + m + 32 + i * 19;
    addText(svg, bx + 36, y, label, { fill: '#707070', size: 10, anchor: 'end', extra: { 'data-role': 'stat-label' } });
    addText(svg, bx + 42, y, value, { fill: colour, size: 10, extra: { 'data-role': 'stat-value', 'data-for': label } });
  });

  drawZernikeBars(svg, zernikeBarsLayout(list(data.zernike_coefficients), { x: x0, top: y0 + m + 24, width: m + 26, bottom: H - 16 }));
  contentEl.replaceChildren(svg);
}

// ---- panel with pickers ----------------------------------------------------------------

function pickerButton(text, colour, active, onClick) {
  const b = htmlEl('button', {
    display: 'block', width: '100%', margin: '0 0 3px', padding: '2px 0', fontSize: '10px', borderRadius: '3px',
    cursor: active ? 'default' : 'pointer', border: `1px solid ${active ? colour : '#2a2a2a'}`,
    color: active ? colour : '#555', background: active ? `${colour}28` : 'transparent',
  }, text);
  b.type = 'button';
  if (active) b.classList.add('active');
  b.addEventListener('click', () => { if (!active) onClick(); });
  return b;
}

function pickerSection(title, role, buttons) {
  const sec = htmlEl('div', { marginBottom: '14px' });
  sec.setAttribute('data-role', role);
  sec.appendChild(htmlEl('div', { fontSize: '8px', textTransform: 'uppercase', color: '#444', marginBottom: '4px' }, title));
  sec.append(...buttons);
  return sec;
}

function message(area, text, colour) {
  const d = htmlEl('div', {
    height: '100%', display: 'flex', alignItems: 'center', justifyContent: 'center', color: colour, fontSize: '10px',
    padding: '0 12px', textAlign: 'center', boxSizing: 'border-box', overflowWrap: 'anywhere',
  }, text);
  d.setAttribute('data-role', 'wf-message');
  area.replaceChildren(d);
}

function extraRequest(el, area, fi, wi, key) {
  const extra = wfExtraCache();
  message(area, 'Computing…', '#555');
  const forList = caches.wavefront;
  if (pending.get(key) === forList) return;
  const args = {
    surfaces: commandSurfaces(),
    fieldAngle: fieldValue(fi),
    wavelength: wavelengthsNm()[wi] / 1000,
    gridSize: WAVEFRONT_GRID,
    fNumber: cachedFNumber(),
    ...fieldModeArgs(),
  };
  const stillShown = () => caches.wavefront === forList && wfState.fieldIdx === fi && wfState.wlIdx === wi && el.isConnected;
  pending.set(key, forList);
  const done = () => { if (pending.get(key) === forList) pending.delete(key); };
  invoke('wavefront_map', args).then((answer) => {
    done();
    // An answer for a design that has been re-traced since is dropped.
    if (caches.wavefront !== forList) return;
    extra[key] = answer;
    if (stillShown()) renderWavefrontInEl(el);
  }, () => {
    done();
    if (stillShown()) {
      const current = el.querySelector('[data-role="wf-map"]');
      if (current) message(current, 'Failed', '#EF5350');
    }
  });
}

export function renderWavefrontInEl(el) {
  const wf = caches.wavefront;
  if (!el || !Array.isArray(wf) || wf.length === 0) return;
  const nF = wf.length;
  const wls = wavelengthsNm();
  const prim = primaryIndex();
  const fields = wf.map((_, i) => fieldValue(i));
  if (wfState.wlIdx !== null && !sameMeaning(wfState.wlIdx, drawnLists?.wls ?? null, wls)) wfState.wlIdx = null;
  if (!sameMeaning(wfState.fieldIdx, drawnLists?.fields ?? null, fields)) wfState.fieldIdx = 0;
  drawnLists = { wls: [...wls], fields };
  if (!(wfState.fieldIdx < nF) || wfState.fieldIdx < 0) wfState.fieldIdx = 0;
  if (wfState.wlIdx === null || !(wfState.wlIdx < wls.length) || wfState.wlIdx < 0) wfState.wlIdx = prim;
  const fi = wfState.fieldIdx;
  const wi = wfState.wlIdx;

  const root = htmlEl('div', { display: 'flex', width: '100%', height: '100%', overflow: 'hidden' });
  root.setAttribute('data-panel', 'wavefront-panel');
  const area = htmlEl('div', { flex: '1', minWidth: '0', height: '100%', position: 'relative', overflow: 'hidden' });
  area.setAttribute('data-role', 'wf-map');
  const side = htmlEl('div', {
    width: '76px', flexShrink: '0', boxSizing: 'border-box', padding: '6px 10px', borderLeft: '1px solid #1f1f1f', overflowY: 'auto',
  });
  const redraw = () => renderWavefrontInEl(el);
  const fieldButtons = wf.map((_, i) => {
    const colour = COLORS.FIELD[i % 6];
    return pickerButton(fieldLabel(fieldValue(i), { digits: 0 }), colour, i === fi,
      () => { wfState.fieldIdx = i; redraw(); });
  });
  const wlButtons = wls.map((nm, i) => pickerButton(Number(nm).toFixed(0), WL_COLORS[i % 5], i === wi,
    () => { wfState.wlIdx = i; redraw(); }));
  side.append(pickerSection('Field', 'field-picker', fieldButtons), pickerSection('λ (nm)', 'wl-picker', wlButtons));
  root.append(area, side);
  el.replaceChildren(root);

  if (wi === prim) {
    const data = wf[fi];
    if (data) renderWavefront(area, data);
    else if (wavefrontFailure(fi)) message(area, wavefrontFailure(fi), '#E57373');
    return;
  }
  const key = `f${fi}_w${wi}`;
  const extra = wfExtraCache()[key];
  if (extra) renderWavefront(area, extra);
  else extraRequest(el, area, fi, wi, key);
}

// ---- Strehl table ---------------------------------------------------------------------

export function showStrehlModal() {
  const wf = caches.wavefront;
  if (!Array.isArray(wf) || wf.length === 0) {
    return callShell('showModal', 'Strehl Ratio',
      '<p style="margin:0;color:#A0A0A0;font-size:12px">No wavefront data yet — trace a system first.</p>',
      { okOnly: true });
  }
  const rows = wf.map((answer, i) => {
    const label = escapeHtml(fieldLabel(fieldValue(i), { onAxisLabel: 'On-axis' }));
    let strehl = '—';
    let rms = '—';
    if (answer && isUndersampled(answer)) {
      strehl = `<span data-role="strehl" title="${escapeHtml(UNDERSAMPLED_TEXT)}" style="color:${UNDERSAMPLED_COLOUR}">—</span>`;
      rms = isNum(answer.opd_rms) ? `${answer.opd_rms.toFixed(4)} λ` : '—';
    } else if (answer) {
      const s = isNum(answer.strehl) ? answer.strehl : 0;
      strehl = `<span data-role="strehl" style="color:${strehlColor(s)};font-weight:600">${(100 * s).toFixed(1)}%</span>`;
      rms = isNum(answer.opd_rms) ? `${answer.opd_rms.toFixed(4)} λ` : '—';
    }
    const spot = spotMicronsText(primarySpotRms(list(caches.spot?.fields)[i]));
    return `<tr data-row="${i}"><td style="padding:3px 8px;color:#A0A0A0">${label}</td>`
      + `<td style="padding:3px 8px;text-align:right">${strehl}</td>`
      + `<td data-role="rms" style="padding:3px 8px;color:#ccc;text-align:right">${escapeHtml(rms)} RMS</td>`
      + `<td data-role="spot-rms" style="padding:3px 8px;color:#ccc;text-align:right">${escapeHtml(spot)}</td></tr>`;
  }).join('');
  const head = ['Field', 'Strehl', 'Wavefront', `Spot ${primaryRmsLabel()}`]
    .map((t, k) => `<th style="padding:3px 8px;color:#707070;font-weight:normal;text-align:${k ? 'right' : 'left'}">${escapeHtml(t)}</th>`).join('');
  return callShell('showModal', 'Strehl Ratio',
    `<table data-panel="strehl" style="width:100%;border-collapse:collapse;font-size:12px"><tr data-role="head">${head}</tr>${rows}</table>`,
    { okOnly: true, width: 420 });
}
