// The PSF panel (FFT or Huygens image, linear or logarithmic scale, scale
// bar) and the through-focus PSF estimate (Maréchal) computed in the page.
import {
  caches, fieldLabel, fieldModeArgs, fieldValue, primaryWavelengthNm, cachedFNumber, cachedEfl, ownedBy, firstWavefront, placeholder,
  rasterImage, isUndersampled, undersampledNotice, UNDERSAMPLED_TEXT, UNDERSAMPLED_COLOUR,
} from './common.js';
import { invoke, errorMessage } from '../app/shell_link.js';
import { isNum, list, htmlEl, svgEl, add, addText, panelSize } from '../panels/draw.js';
import { COLORS } from '../app/model.js';
import { rayleighDepthOfFocus } from '../panels/tables.js';

export const psfState = { mode: 'fft', logScale: false };

export const INFERNO = [
  [0, 0, 4], [23, 11, 59], [67, 10, 104], [107, 16, 114], [145, 21, 107],
  [186, 46, 101], [221, 91, 103], [250, 137, 112], [254, 191, 132], [252, 255, 164],
];

export function infernoRgb(t) {
  const x = 9 * Math.min(1, Math.max(0, Number.isFinite(t) ? t : 0));
  const i = Math.min(8, Math.floor(x));
  const s = x - i;
  const a = INFERNO[i];
  const b = INFERNO[i + 1];
  return [0, 1, 2].map((k) => Math.round(a[k] + (b[k] - a[k]) * s));
}

export function infernoColor(t) {
  const [r, g, b] = infernoRgb(t);
  return `rgb(${r},${g},${b})`;
}

// Huygens answers by field; they belong to the wavefront answers they were
// computed from.
export function huygensCache() {
  return ownedBy('huygensPsf', () => []);
}

const SCALE_STEPS = [0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500];

// Length (µm) of the scale bar for an image of `side` pixels of `pitch` µm.
export function scaleBarLength(pitch, side) {
  const target = pitch * side * 0.15;
  return SCALE_STEPS.find((s) => s >= target) ?? 500;
}

function stripButton(text, width, active, onClick, role) {
  const b = htmlEl('button', {
    width: `${width}px`, height: '14px', padding: '0', fontSize: '8px', lineHeight: '12px', borderRadius: '2px',
    border: 'none', cursor: 'pointer', marginRight: '4px',
    background: active ? '#4a9eff' : '#2a2a2a', color: active ? '#fff' : '#aaa',
  }, text);
  b.type = 'button';
  b.setAttribute('data-role', role);
  if (active) b.classList.add('active');
  b.addEventListener('click', onClick);
  return b;
}

function notice(contentEl, text, colour) {
  const d = htmlEl('div', {
    height: '100%', display: 'flex', alignItems: 'center', justifyContent: 'center', color: colour, fontSize: '9px',
    textAlign: 'center', padding: '6px', boxSizing: 'border-box',
  }, text);
  d.setAttribute('data-role', 'psf-message');
  contentEl.replaceChildren(d);
}

const requests = new Map();

export async function switchPsfMode(contentEl, mode, fieldIdx = 0) {
  psfState.mode = mode === 'huygens' ? 'huygens' : 'fft';
  const wf = list(caches.wavefront);
  const data = wf[fieldIdx];
  if (psfState.mode === 'fft') { renderPsf(contentEl, data, fieldIdx); return; }
  if (!data) return;
  const cache = huygensCache();
  if (!cache[fieldIdx]) {
    notice(contentEl, 'Computing Huygens PSF…', '#666');
    const forList = caches.wavefront;
    let request = requests.get(fieldIdx);
    if (!request || request.forList !== forList) {
      request = {
        forList,
        promise: invoke('huygens_psf', {
          opdGrid: data.opd_grid, gridSize: data.grid_size, fNumber: cachedFNumber(), eflMm: cachedEfl(),
          wavelength: data.wavelength, ...fieldModeArgs(),
        }),
      };
      requests.set(fieldIdx, request);
      request.promise.then(() => {}, () => {}).finally(() => {
        if (requests.get(fieldIdx) === request) requests.delete(fieldIdx);
      });
    }
    let answer;
    try {
      answer = await request.promise;
    } catch (err) {
      if (caches.wavefront === forList && psfState.mode === 'huygens') {
        notice(contentEl, `Huygens error: ${errorMessage(err)}`, '#EF5350');
      }
      return;
    }
    // A result for wavefront answers that have been replaced is dropped.
    if (caches.wavefront !== forList) return;
    huygensCache()[fieldIdx] = answer;
    if (psfState.mode !== 'huygens') return;
  }
  renderPsf(contentEl, data, fieldIdx);
}

export function renderPsf(contentEl, data, fieldIdx = 0) {
  if (!contentEl || !data || !Array.isArray(data.psf) || !(data.psf_size >= 1)) return;
  const huy = psfState.mode === 'huygens' ? huygensCache()[fieldIdx] : null;
  // A redraw while the Huygens image is on its way keeps saying so.
  if (psfState.mode === 'huygens' && !huy && requests.get(fieldIdx)?.forList === caches.wavefront) {
    notice(contentEl, 'Computing Huygens PSF…', '#666');
    return;
  }
  const fromHuygens = huy && Array.isArray(huy.psf) && huy.psf_size >= 1;
  const image = fromHuygens ? huy.psf : data.psf;
  const S = fromHuygens ? huy.psf_size : data.psf_size;
  // An aliased traced grid makes either image unreliable; the Huygens image
  // is summed from the map's grid, which may be a coarser sampling of it.
  const undersampled = isUndersampled(data) || (fromHuygens && isUndersampled(huy));
  const strehl = undersampled ? null : (fromHuygens ? huy.strehl : data.strehl);
  const pitch = fromHuygens ? huy.pixel_size_um : data.wavelength * cachedFNumber() / 4;

  const [W, H] = panelSize(contentEl, [280, 280], [1, 1]);
  const side = Math.max(20, Math.min(W - 12, H - 50));
  const root = htmlEl('div', { width: '100%', height: '100%', position: 'relative', overflow: 'hidden', boxSizing: 'border-box' });
  root.setAttribute('data-panel', 'psf-panel');

  // Control strip.
  const strip = htmlEl('div', { height: '22px', display: 'flex', alignItems: 'center', padding: '0 6px', position: 'relative' });
  strip.append(
    stripButton('FFT', 30, psfState.mode === 'fft', () => switchPsfMode(contentEl, 'fft', fieldIdx), 'psf-fft'),
    stripButton('Huygens', 46, psfState.mode === 'huygens', () => switchPsfMode(contentEl, 'huygens', fieldIdx), 'psf-huygens'),
  );
  const imgLeft = Math.max(0, (W - side) / 2);
  const toggle = stripButton(psfState.logScale ? 'LIN' : 'LOG', 28, psfState.logScale, () => {
    psfState.logScale = !psfState.logScale;
    renderPsf(contentEl, data, fieldIdx);
  }, 'psf-scale');
  Object.assign(toggle.style, { position: 'absolute', left: `${Math.max(0, imgLeft + side - 28)}px`, marginRight: '0' });
  strip.appendChild(toggle);

  // Info strip.
  const wlNm = isNum(data.wavelength) ? Math.round(data.wavelength * 1000) : '—';
  const info = htmlEl('div', {
    height: '16px', lineHeight: '16px', fontSize: '8px', color: '#A0A0A0', padding: '0 6px', whiteSpace: 'pre', overflow: 'hidden',
  }, `${fieldLabel(fieldValue(fieldIdx))}  |  Strehl: ${isNum(strehl) ? strehl.toFixed(3) : '—'}  |  λ = ${wlNm} nm  |  ${psfState.mode === 'huygens' ? 'Huygens' : 'FFT'}`);
  info.setAttribute('data-role', 'psf-info');

  if (undersampled) {
    root.append(strip, info, undersampledNotice({ width: `${side}px`, height: `${side}px`, marginLeft: `${imgLeft}px`, paddingTop: `${side / 2 - 8}px`, background: '#000' }));
    contentEl.replaceChildren(root);
    return;
  }
  const svg = svgEl('svg', { width: W, height: side + 6, viewBox: `0 0 ${W} ${side + 6}`, 'data-panel': 'psf' });
  svg.setAttribute('xmlns', 'http://www.w3.org/2000/svg');
  svg.style.display = 'block';
  drawPsfImage(svg, image, S, imgLeft, 0, side, pitch);
  root.append(strip, info, svg);
  contentEl.replaceChildren(root);
}

// The image itself: black square, one rectangle per lit pixel, border, scale bar.
export function drawPsfImage(svg, image, S, x0, y0, side, pitch) {
  add(svg, 'rect', { x: x0, y: y0, width: side, height: side, fill: '#000', 'data-role': 'psf-bg' });
  let peak = 0;
  for (let i = 0; i < S * S; i++) { const v = image[i]; if (isNum(v) && v > peak) peak = v; }
  if (peak > 0) {
    const log = psfState.logScale;
    const floor = peak * 1e-6;
    const lmin = Math.log10(Math.max(floor, 1e-30));
    const span = Math.log10(peak) - lmin;
    // Pixels that map to 0 stay black.
    rasterImage(svg, x0, y0, side, S, (i) => {
      const v = image[i];
      if (!isNum(v) || v <= 0) return null;
      const t = log ? Math.max(0, (Math.log10(Math.max(v, floor)) - lmin) / span) : v / peak;
      return t > 0 ? infernoRgb(t) : null;
    }, { 'data-role': 'psf-pixels' });
  }
  add(svg, 'rect', { x: x0, y: y0, width: side, height: side, fill: 'none', stroke: '#555', 'stroke-width': 0.5 });
  if (!(isNum(pitch) && pitch > 0) || peak <= 0) return;
  const len = scaleBarLength(pitch, S);
  const px = (len / (pitch * S)) * side;
  const bx = x0 + 0.06 * side;
  const by = y0 + 0.91 * side;
  const tick = 0.018 * side;
  const bar = add(svg, 'g', { 'data-role': 'scale-bar' });
  add(bar, 'line', { x1: bx, y1: by, x2: bx + px, y2: by, stroke: '#fff', 'stroke-width': 1.5 });
  add(bar, 'line', { x1: bx, y1: by - tick, x2: bx, y2: by + tick, stroke: '#fff', 'stroke-width': 1.5 });
  add(bar, 'line', { x1: bx + px, y1: by - tick, x2: bx + px, y2: by + tick, stroke: '#fff', 'stroke-width': 1.5 });
  const text = len < 1 ? `${Math.round(len * 1000)}nm` : `${len}μm`;
  addText(bar, bx + px / 2, by - tick - 2, text, { fill: '#fff', size: 8, anchor: 'middle', extra: { 'data-role': 'scale-label' } });
}

// ---- through-focus PSF --------------------------------------------------------------

// Strehl estimate at defocus d (mm) for an RMS error sigma0 (waves).
export function marechalStrehl(sigma0, d, F, lambdaMm) {
  const w = d / (8 * F * F * lambdaMm);
  const sd = Math.abs(w) / (2 * Math.sqrt(3));
  const s = Math.sqrt(sigma0 * sigma0 + sd * sd);
  return Math.exp(-((2 * Math.PI * s) ** 2));
}

// The RMS error (waves) whose Maréchal estimate is the field's Strehl at
// focus, so that the curve passes through the figure the PSF panel shows.
// The map's own RMS also counts the tilt that only moves the image (the
// Strehl is the peak wherever it lies), and would put the curve far too low.
export function focusRmsWaves(answer) {
  if (isNum(answer.strehl) && answer.strehl > 0) return answer.strehl >= 1 ? 0 : Math.sqrt(-Math.log(answer.strehl)) / (2 * Math.PI);
  return isNum(answer.opd_rms) ? answer.opd_rms : 0;
}

// A length in µm that stays readable however small: whole µm from `whole`
// up, one decimal from 1 µm, two significant digits below.
function micronsText(mm, whole = 10) {
  const um = Math.abs(mm) * 1000;
  if (um >= whole) return um.toFixed(0);
  if (um >= 1) return um.toFixed(1);
  return String(Number(um.toPrecision(2)));
}

const signedUm = (mm) => `${mm > 0 ? '+' : mm < 0 ? '-' : ''}${micronsText(mm)}µm`;

export function renderThroughFocusPsfInEl(el) {
  if (!el) return;
  if (!firstWavefront() || !caches.paraxial) { placeholder(el, 'Through-Focus PSF'); return; }
  const F = caches.paraxial.fno;
  const nm = primaryWavelengthNm();
  const lambdaMm = nm * 1e-6;
  if (!isNum(F) || F <= 0) {
    const d = htmlEl('div', {
      height: '100%', display: 'flex', alignItems: 'center', justifyContent: 'center', color: '#A0A0A0', fontSize: '11px',
    }, 'F-number not available (mirror/telecentric system?)');
    d.setAttribute('data-role', 'tfpsf-message');
    el.replaceChildren(d);
    return;
  }
  // The curve spans twice the depth of focus ±2λF² on either side.
  const dof = rayleighDepthOfFocus(lambdaMm, F);
  const h = dof / 2;
  const ds = Array.from({ length: 61 }, (_, i) => -4 * h + (8 * h / 60) * i);

  const [W, H] = panelSize(el, [400, 300], [240, 200]);
  const L = 38; const R = 90; const T = 16; const B = 30;
  const pw = W - L - R;
  const ph = H - T - B;
  const X = (d) => L + ((d + 4 * h) / (8 * h)) * pw;
  const Y = (s) => T + (1 - Math.min(1, Math.max(0, s))) * ph;
  const svg = svgEl('svg', { width: W, height: H, viewBox: `0 0 ${W} ${H}`, 'data-panel': 'through-focus-psf' });
  svg.setAttribute('xmlns', 'http://www.w3.org/2000/svg');
  svg.style.display = 'block';
  svg.style.background = '#1A1A1A';
  add(svg, 'rect', { x: 0, y: 0, width: W, height: H, fill: '#1A1A1A' });
  add(svg, 'rect', { x: L, y: T, width: pw, height: ph, rx: 2, ry: 2, fill: '#111', 'data-role': 'plot' });
  for (const s of [0, 0.2, 0.4, 0.6, 0.8, 1.0]) {
    add(svg, 'line', { x1: L, y1: Y(s), x2: L + pw, y2: Y(s), stroke: '#2A2A2A', 'stroke-width': 1 });
    addText(svg, L - 4, Y(s) + 3, s.toFixed(1), { fill: '#707070', size: 8, anchor: 'end' });
  }
  for (const d of [-dof, dof]) {
    add(svg, 'line', { x1: X(d), y1: T, x2: X(d), y2: T + ph, stroke: '#222', 'stroke-width': 1, 'stroke-dasharray': '4,3' });
    addText(svg, X(d), T + ph + 10, signedUm(d), { fill: '#707070', size: 8, anchor: 'middle', extra: { 'data-role': 'marker' } });
  }
  add(svg, 'line', { x1: X(0), y1: T, x2: X(0), y2: T + ph, stroke: '#3A3A3A', 'stroke-width': 1 });
  addText(svg, X(0), T + ph + 10, 'Focus', { fill: '#707070', size: 8, anchor: 'middle', extra: { 'data-role': 'marker' } });

  const path = (sigma0) => ds.map((d, i) => `${i ? 'L' : 'M'}${X(d).toFixed(2)},${Y(marechalStrehl(sigma0, d, F, lambdaMm)).toFixed(2)}`).join('');
  add(svg, 'path', { d: path(0), fill: 'none', stroke: '#3A3A3A', 'stroke-width': 1.2, 'stroke-dasharray': '4,3', 'data-role': 'reference' });

  // A field whose wavefront request failed has no curve and no legend line;
  // nor has one whose pupil grid aliases its wavefront, and the notice says so.
  const legend = [];
  if (list(caches.wavefront).some(isUndersampled)) {
    addText(svg, L + pw / 2, T + 12, UNDERSAMPLED_TEXT, { fill: UNDERSAMPLED_COLOUR, size: 9, anchor: 'middle', extra: { 'data-role': 'undersampled' } });
  }
  list(caches.wavefront).forEach((answer, i) => {
    if (!answer || isUndersampled(answer)) return;
    const sigma0 = focusRmsWaves(answer);
    const colour = COLORS.FIELD[i % 6];
    add(svg, 'path', { d: path(sigma0), fill: 'none', stroke: colour, 'stroke-width': 1.6, 'data-role': 'curve', 'data-field': i });
    const s0 = marechalStrehl(sigma0, ds[30], F, lambdaMm);
    add(svg, 'circle', { cx: X(ds[30]), cy: Y(s0), r: 3, fill: colour, 'data-role': 'focus-dot', 'data-field': i });
    legend.push([fieldLabel(fieldValue(i)), colour]);
  });

  addText(svg, L + pw / 2, H - 4, 'Defocus (µm)', { fill: '#606060', size: 9, anchor: 'middle', extra: { 'data-role': 'axis-title' } });
  addText(svg, 10, T + ph / 2, 'Strehl Ratio', { fill: '#606060', size: 9, anchor: 'middle', extra: { transform: `rotate(-90 10 ${T + ph / 2})` } });
  addText(svg, L + pw / 2, T - 4, 'Through-Focus PSF (Maréchal)', { fill: '#A0A0A0', size: 9, anchor: 'middle', extra: { 'data-role': 'title' } });

  const lx = L + pw + 10;
  let ly = T + 10;
  for (const [label, colour] of legend) {
    add(svg, 'line', { x1: lx, y1: ly - 3, x2: lx + 14, y2: ly - 3, stroke: colour, 'stroke-width': 1.6 });
    addText(svg, lx + 18, ly, label, { fill: colour, size: 8, extra: { 'data-role': 'legend' } });
    ly += 13;
  }
  add(svg, 'line', { x1: lx, y1: ly - 3, x2: lx + 14, y2: ly - 3, stroke: '#3A3A3A', 'stroke-width': 1.2, 'stroke-dasharray': '4,3' });
  addText(svg, lx + 18, ly, 'Diff. limit', { fill: '#707070', size: 8, extra: { 'data-role': 'legend' } });
  ly += 20;
  addText(svg, lx, ly, 'Rayleigh DOF', { fill: '#707070', size: 8 });
  ly += 11;
  addText(svg, lx, ly, '±2λF²:', { fill: '#707070', size: 8 });
  addText(svg, lx, ly + 12, `±${micronsText(dof, Infinity)}µm`, { fill: '#A0A0A0', size: 8, extra: { 'data-role': 'dof' } });
  el.replaceChildren(svg);
}
