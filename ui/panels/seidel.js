// Seidel panel of a `seidel_aberrations` answer: bars of the five
// coefficients per surface and the sums.
import {
  isNum, nice, ticks, tickLabels, textWidth, qualityBelow, add, addText, newDrawing, panelSize, plotBox, line, list, TEXT, TEXT_SEC, GRID, DASH,
} from './draw.js';
import { labelStep } from '../shell/label_fit.js';

export const SEIDEL_TERMS = [
  ['si', 'SI', 'Spherical', '#4a9eff'],
  ['sii', 'SII', 'Coma', '#66BB6A'],
  ['siii', 'SIII', 'Astigmatism', '#FFA726'],
  ['siv', 'SIV', 'Petzval', '#AB47BC'],
  ['sv', 'SV', 'Distortion', '#EF5350'],
];

const expo = (v) => (isNum(v) ? v.toExponential(3) : DASH);

export function renderSeidel(el, seidel) {
  if (!el || !seidel) return;
  const [W, H] = panelSize(el, [500, 320], [280, 200]);
  const svg = newDrawing(el, W, H, 'seidel');
  const split = Math.round(0.58 * W);
  const pad = 14;
  addText(svg, split / 2, pad + 4, 'Seidel Contributions per Surface (mm)', { size: 11, anchor: 'middle', weight: 600, extra: { 'data-role': 'title' } });

  const surfaces = list(seidel.per_surface);
  if (surfaces.length > 0) {
    let largest = 1e-10;
    for (const s of surfaces) for (const [key] of SEIDEL_TERMS) if (isNum(s?.[key]) && Math.abs(s[key]) > largest) largest = Math.abs(s[key]);
    // The value axis runs over ±R, a round figure at or above the largest bar.
    const R = nice(largest);
    const values = ticks(-R, R, 6).filter((t) => Math.abs(t) <= R * (1 + 1e-9));
    const valueTexts = tickLabels(values);
    const axisW = Math.ceil(Math.max(...valueTexts.map((t) => textWidth(t, 8)))) + 6;
    const ax = pad + axisW;
    const ay = pad + 14;
    const aw = Math.max(split - pad - ax, 10);
    const ah = Math.max(H - ay - pad - 12, 10);
    plotBox(svg, ax, ay, aw, ah);
    const mid = ay + ah / 2;
    const half = 0.46 * ah;
    const Y = (v) => mid - (v / R) * half;
    values.forEach((t, i) => {
      if (t !== 0) line(svg, ax, Y(t), ax + aw, Y(t), GRID, 0.5);
      addText(svg, ax - 3, Y(t) + 3, valueTexts[i], { fill: TEXT_SEC, size: 8, anchor: 'end', extra: { 'data-role': 'value-tick' } });
    });
    line(svg, ax, mid, ax + aw, mid, '#444');
    const gw = Math.max((aw - 4) / surfaces.length - 1, 2);
    const bw = gw / 5;
    // Surface labels stay apart: every k-th one when they would touch.
    const labels = surfaces.map((s) => String(s?.label ?? ''));
    const widest = Math.max(...labels.map((t) => textWidth(t, 8)));
    const every = labelStep(widest, gw + 1, 4);
    surfaces.forEach((s, i) => {
      const gx = ax + 2 + i * (gw + 1);
      const g = add(svg, 'g', { 'data-group': i });
      SEIDEL_TERMS.forEach(([key, , , color], k) => {
        const v = s?.[key];
        if (!isNum(v) || Math.abs(v) < 1e-12) return;
        const hgt = Math.max(Math.abs(v) / R * half, 1);
        add(g, 'rect', { x: gx + k * bw, y: v > 0 ? mid - hgt : mid, width: bw, height: hgt, fill: color, opacity: 0.85 });
      });
      if (i % every === 0) addText(g, gx + gw / 2, ay + ah + 10, labels[i], { fill: TEXT_SEC, size: 8, anchor: 'middle', extra: { 'data-role': 'group-label' } });
    });
  }

  const rx = split + 8;
  const vx = W - pad;
  let y = pad + 8;
  addText(svg, rx, y, 'Seidel Sums (mm)', { size: 11, weight: 600, extra: { 'data-role': 'sums-head' } });
  y += 6;
  line(svg, rx, y, vx, y, '#333');
  for (const [key, short, name] of SEIDEL_TERMS) {
    y += 16;
    addText(svg, rx, y, short, { fill: TEXT, size: 10, weight: 600 });
    addText(svg, rx + 34, y, name, { fill: TEXT_SEC, size: 9 });
    addText(svg, vx, y, expo(seidel[key]), { fill: qualityBelow(seidel[key], 0.001, 0.1), size: 10, anchor: 'end', extra: { 'data-role': 'sum', 'data-for': short } });
  }
  y += 6;
  for (const [key, label, short] of [['cl', 'CL (long. chrom.)', 'CL'], ['ct', 'CT (trans. chrom.)', 'CT'], ['lagrange_invariant', 'H (Lagrange)', 'H']]) {
    y += 15;
    addText(svg, rx, y, label, { fill: TEXT_SEC, size: 9 });
    addText(svg, vx, y, expo(seidel[key]), { fill: TEXT, size: 10, anchor: 'end', extra: { 'data-role': 'sum', 'data-for': short } });
  }
  y += 12;
  const colW = Math.max((vx - rx) / 3, 30);
  SEIDEL_TERMS.forEach(([, , name, color], k) => {
    const x = rx + (k % 3) * colW;
    const yy = y + Math.floor(k / 3) * 13 + 8;
    add(svg, 'rect', { x, y: yy - 7, width: 7, height: 7, fill: color, opacity: 0.85 });
    addText(svg, x + 10, yy, name, { fill: TEXT_SEC, size: 8, extra: { 'data-role': 'key' } });
  });
}
