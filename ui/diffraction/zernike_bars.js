// The Zernike bars under the wavefront map: where the title, the bars, their
// values and their term names go in the area (a layout of its own, so that
// what is drawn can be checked without drawing it), and their drawing.
import { isNum, add, addText } from '../panels/draw.js';
import { textBox, textMetrics, textWidth, labelStep, placeLabels } from '../shell/label_fit.js';

const MAX_TERMS = 11;
// The title in full, else shorter, as the area's width allows.
const TITLES = ['Zernike coefficients (waves)', 'Zernike (waves)', 'Zernike'];
const TITLE_SIZE = 9;
const VALUE_SIZE = 7;
const TERM_SIZE = 8;
// Least height of the bars' band with room for values above and below it;
// lower than that, the bars keep the room and their values stand across
// the zero line where they can.
const LEAST_BARS = 12;

function barColor(j) {
  if (j === 4) return '#64B5F6';
  if (j === 11) return '#EF9A9A';
  if (j <= 3) return '#A5D6A7';
  return '#B39DDB';
}

const label = (text, x, y, size, anchor) => ({ text, x, y, size, anchor, box: textBox(text, x, y, size, anchor) });

// The layout of the first eleven coefficients in the area from x to
// x + width and from top to bottom: { title (null when too narrow), zero:
// { x1, x2, y }, bars: [{ term, value, x, y, w, h }], terms: [label],
// values: [label] }, each label { text, x, y (baseline), size, anchor,
// box }; null when there is nothing to draw or no room. The title, the term names along the foot and the
// values at the bars never cover one another: term names thin out to every
// k-th when they would run together, and a value that finds no free place
// is left out, the smaller coefficients first.
export function zernikeBarsLayout(coefficients, { x, top, width, bottom }) {
  const n = Math.min(Array.isArray(coefficients) ? coefficients.length : 0, MAX_TERMS);
  if (n === 0 || bottom - top <= 20) return null;
  const c = coefficients.slice(0, n).map((v) => (isNum(v) ? v : 0));
  const M = Math.max(0.001, ...c.map(Math.abs));
  const pitch = (width - 8) / n;
  const bw = Math.max(1, pitch - 2);
  const centre = (k) => x + 4 + k * (bw + 2) + bw / 2;

  const titleText = TITLES.find((t) => textWidth(t, TITLE_SIZE) <= width);
  const title = titleText ? label(titleText, x, top + 9, TITLE_SIZE, 'start') : null;
  const names = c.map((_, k) => `Z${k + 1}`);
  const step = labelStep(Math.max(...names.map((t) => textWidth(t, TERM_SIZE))), bw + 2);
  const terms = names.flatMap((text, k) => (k % step === 0 ? [label(text, centre(k), bottom - 1, TERM_SIZE, 'middle')] : []));

  // The bars' band: below the title and above the term names, with a line
  // of room for the values on whichever side has one.
  const value = textMetrics('0', VALUE_SIZE);
  const valueH = value.ascent + value.descent;
  const shown = c.map((v) => Math.abs(v) > 0.05 * M);
  const above = c.some((v, k) => shown[k] && v >= 0);
  const below = c.some((v, k) => shown[k] && v < 0);
  const floor = Math.min(...terms.map((t) => t.box.y)) - 2;
  const ceiling = title ? title.box.y + title.box.h + 2 : top;
  let bandTop = ceiling + (above ? valueH + 2 : 0);
  let bandBottom = floor - (below ? valueH + 2 : 0);
  if (bandBottom - bandTop < LEAST_BARS) { bandTop = ceiling; bandBottom = floor; }
  if (bandBottom - bandTop < 2) return null;
  const zero = (bandTop + bandBottom) / 2;
  const half = (bandBottom - bandTop) / 2;

  const bars = c.map((v, k) => {
    const h = Math.max(1, (Math.abs(v) / M) * half);
    return { term: k + 1, value: v, x: x + 4 + k * (bw + 2), y: v >= 0 ? zero - h : zero, w: bw, h };
  });

  // Values: the largest coefficients choose first. A value stands beyond
  // its bar's end, else (no room there, or a neighbour's value in the way)
  // across the zero line from its bar; it keeps inside the area, over its
  // bar as far as the area's edges allow.
  const area = { x, y: top, w: width, h: bottom - top };
  const above0 = zero - 2 - value.descent;
  const below0 = zero + 2 + value.ascent;
  const candidates = bars.filter((b, k) => shown[k]).map((b) => {
    const text = b.value.toFixed(2);
    const w = textWidth(text, VALUE_SIZE);
    const cx = Math.min(Math.max(b.x + b.w / 2, x + w / 2), x + width - w / 2);
    const ys = b.value >= 0 ? [b.y - 2 - value.descent, below0] : [b.y + b.h + 2 + value.ascent, above0];
    return { of: Math.abs(b.value), places: ys.map((y) => label(text, cx, y, VALUE_SIZE, 'middle')) };
  }).sort((a, b) => b.of - a.of);
  const placed = placeLabels(candidates.map((v) => ({ boxes: v.places.map((p) => p.box) })),
    { keepOut: [...(title ? [title.box] : []), ...terms.map((t) => t.box)], within: area });
  const values = candidates.flatMap((v, i) => (placed[i] >= 0 ? [v.places[placed[i]]] : []));

  return { title, zero: { x1: x, x2: x + width, y: zero }, bars, terms, values };
}

export function drawZernikeBars(svg, layout) {
  if (!layout) return;
  const g = add(svg, 'g', { 'data-role': 'zernike' });
  const { title, zero } = layout;
  if (title) addText(g, title.x, title.y, title.text, { fill: '#707070', size: title.size, extra: { 'data-role': 'zernike-title' } });
  add(g, 'line', { x1: zero.x1, y1: zero.y, x2: zero.x2, y2: zero.y, stroke: '#3A3A3A', 'stroke-width': 1 });
  for (const b of layout.bars) {
    add(g, 'rect', {
      x: b.x, y: b.y, width: b.w, height: b.h, fill: barColor(b.term), opacity: 0.85, 'data-role': 'bar', 'data-term': b.term,
    });
  }
  for (const t of layout.terms) {
    addText(g, t.x, t.y, t.text, { fill: '#707070', size: t.size, anchor: t.anchor, extra: { 'data-role': 'bar-label' } });
  }
  for (const v of layout.values) {
    addText(g, v.x, v.y, v.text, { fill: '#A0A0A0', size: v.size, anchor: v.anchor, extra: { 'data-role': 'bar-value' } });
  }
}
