// Shared pieces of the analysis panels: number formats, scales and ticks,
// quality and wavelength colours, and the SVG/HTML element builders. Every
// text reaches the page as a text node, never as markup.

export const SVG_NS = 'http://www.w3.org/2000/svg';

export const GREEN = '#66BB6A';
export const ORANGE = '#FFA726';
export const RED = '#EF5350';
export const GREY = '#A0A0A0';
export const BG = '#1A1A1A';
export const PLOT_BG = '#111';
export const GRID = '#2A2A2A';
export const TEXT = '#E0E0E0';
export const TEXT_SEC = '#A0A0A0';
export const DASH = '—';

export const FIELD_COLORS = ['#4FC3F7', '#66BB6A', '#FFA726', '#EF5350', '#AB47BC', '#26C6DA'];

// A number of an answer: JSON null (a non-finite value) and anything that is
// not a finite number count as missing.
export function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// Rounded-up scale: one significant digit, never below m.
export function nice(m) {
  if (!isNum(m) || m <= 0) return m;
  const s = 10 ** Math.floor(Math.log10(m));
  return Math.ceil(m / s) * s;
}

// About n tick values between lo and hi on a 1-2-5 step.
export function ticks(lo, hi, n) {
  let range = hi - lo;
  if (range === 0) range = 0.001;
  if (!isNum(range) || !isNum(lo) || n <= 0) return [];
  const s = 10 ** Math.floor(Math.log10(range / n));
  let step = s;
  for (const c of [s, 2 * s, 5 * s, 10 * s]) {
    if (Math.ceil(range / c) <= n) { step = c; break; }
  }
  const out = [];
  const start = Math.ceil(lo / step) * step;
  const end = hi + 0.01 * step;
  for (let i = 0; i < 1000; i += 1) {
    const v = start + i * step;
    if (v > end) break;
    out.push(Number(v.toPrecision(6)));
  }
  return out;
}

// Texts of one axis's ticks, all written alike with the fewest digits that
// give every tick as it is, so neighbouring ticks never read the same (ticks
// 0.05 apart read "0.05", not "0.1"). Ticks all below 0.001 in size are
// written in powers of ten.
export function tickLabels(values) {
  const largest = Math.max(0, ...values.filter(isNum).map(Math.abs));
  const tolerance = 1e-9 * largest;
  const powers = largest > 0 && largest < 1e-3;
  const write = (v, k) => (powers ? (v === 0 ? '0' : v.toExponential(k)) : v.toFixed(k));
  let k = 0;
  while (k < 12 && !values.every((v) => !isNum(v) || Math.abs(Number(write(v, k)) - v) <= tolerance)) k += 1;
  return values.map((v) => (isNum(v) ? write(v, k) : DASH));
}

// Compact number text of the plots: "—" for a missing value, "∞" for an
// infinite computed scale.
export function formatNum(v) {
  if (v === Infinity || v === -Infinity) return '∞';
  if (!isNum(v)) return DASH;
  if (v === 0) return '0';
  const a = Math.abs(v);
  if (a >= 1) return v.toFixed(3);
  if (a >= 0.1) return v.toFixed(4);
  return v.toExponential(2);
}

// Fixed decimals, or "—" for a missing value.
export function fixed(v, digits, suffix = '') {
  return isNum(v) ? `${v.toFixed(digits)}${suffix}` : DASH;
}

// Green below `good`, orange below `fair`, else red (of |v|).
export function qualityBelow(v, good, fair) {
  if (!isNum(v)) return GREY;
  const a = Math.abs(v);
  if (a < good) return GREEN;
  if (a < fair) return ORANGE;
  return RED;
}

// Green above `good`, orange above `fair`, else red.
export function qualityAbove(v, good, fair) {
  if (!isNum(v)) return GREY;
  if (v > good) return GREEN;
  if (v > fair) return ORANGE;
  return RED;
}

const FAN_EXTRA = ['#4FC3F7', '#66BB6A', '#FFA726', '#EF5350', '#AB47BC', '#26C6DA'];
const FIRST_THREE = ['#4a9eff', '#66BB6A', '#EF5350'];
const GRID_ROWS = ['#4a9eff', '#66BB6A', '#EF5350', '#FFA726', '#AB47BC'];

// Wavelength colour of the spot diagram and the ray fan.
export function wavelengthColor(i) {
  return i < 3 ? FIRST_THREE[i] : FAN_EXTRA[i % 6];
}

// Wavelength (row) colour of the spot grid.
export function gridRowColor(i) {
  return GRID_ROWS[i % 5];
}

export function fieldColor(i, beyond = null) {
  if (beyond !== null && i >= FIELD_COLORS.length) return beyond;
  return FIELD_COLORS[i % FIELD_COLORS.length];
}

// "{nm}nm" of a wavelength in micrometres.
export function nmLabel(um, fallback = DASH) {
  return isNum(um) ? `${Math.round(um * 1000)}nm` : fallback;
}

// ---- element builders ---------------------------------------------------------

export function svgEl(tag, attrs = null, text = null) {
  const node = document.createElementNS(SVG_NS, tag);
  if (attrs) for (const k in attrs) { const v = attrs[k]; if (v !== undefined && v !== null) node.setAttribute(k, v); }
  if (text !== null) node.textContent = String(text);
  return node;
}

export function add(parent, tag, attrs = null, text = null) {
  const node = svgEl(tag, attrs, text);
  parent.appendChild(node);
  return node;
}

// A text element; `anchor` start/middle/end.
export function addText(parent, x, y, text, { fill = TEXT, size = 10, anchor = 'start', weight = null, extra = null } = {}) {
  const attrs = { x, y, fill, 'font-size': size, 'text-anchor': anchor, 'font-family': 'sans-serif' };
  if (weight) attrs['font-weight'] = weight;
  if (extra) Object.assign(attrs, extra);
  return add(parent, 'text', attrs, text);
}

// Width in pixels of `text` drawn by addText at `size`.
export { textWidth } from '../shell/label_fit.js';

export function htmlEl(tag, style = null, text = null) {
  const node = document.createElement(tag);
  if (style) Object.assign(node.style, style);
  if (text !== null) node.textContent = String(text);
  return node;
}

// Width and height of the drawing: the element's client size, a default
// when it has none, never below the minimum.
export function panelSize(el, [defW, defH], [minW, minH]) {
  let w = el.clientWidth;
  let h = el.clientHeight;
  if (w > 0 || h > 0) {
    const cs = getComputedStyle(el);
    w -= (parseFloat(cs.paddingLeft) || 0) + (parseFloat(cs.paddingRight) || 0);
    h -= (parseFloat(cs.paddingTop) || 0) + (parseFloat(cs.paddingBottom) || 0);
  }
  if (!(w > 0)) w = defW;
  if (!(h > 0)) h = defH;
  return [Math.max(Math.floor(w), minW), Math.max(Math.floor(h), minH)];
}

// A fresh SVG drawing that replaces the element's content.
export function newDrawing(el, W, H, kind) {
  const svg = svgEl('svg', { width: W, height: H, viewBox: `0 0 ${W} ${H}`, 'data-panel': kind });
  svg.style.display = 'block';
  svg.style.background = BG;
  el.replaceChildren(svg);
  return svg;
}

// A fresh drawing sized to its panel: the element's size, `defaults` when
// it has none, never below `minimum`.
export function panelDrawing(el, kind, defaults, minimum) {
  const [W, H] = panelSize(el, defaults, minimum);
  return { svg: newDrawing(el, W, H, kind), W, H };
}

// A drawing with one plot area inside the margins [left, right, top,
// bottom], its box drawn; answers the drawing, its size and the plot's
// place (left L, top T, width pw, height ph).
export function plotFrame(el, kind, [L, R, T, B], defaults = [400, 300], minimum = [240, 180]) {
  const { svg, W, H } = panelDrawing(el, kind, defaults, minimum);
  const pw = W - L - R;
  const ph = H - T - B;
  plotBox(svg, L, T, pw, ph);
  return { svg, W, H, L, T, pw, ph };
}

export function plotBox(parent, x, y, w, h, r = 3) {
  return add(parent, 'rect', { x, y, width: Math.max(0, w), height: Math.max(0, h), rx: r, ry: r, fill: PLOT_BG });
}

export function line(parent, x1, y1, x2, y2, stroke = GRID, width = 1, dash = null) {
  return add(parent, 'line', { x1, y1, x2, y2, stroke, 'stroke-width': width, 'stroke-dasharray': dash });
}

export const list = (v) => (Array.isArray(v) ? v : []);
