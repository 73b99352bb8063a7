// Panels that plot a figure against the field: distortion (the figure
// across, the field up), vignetting and relative illumination (the field
// across, the fraction up), each with a column of figures on the right.
import {
  isNum, nice, ticks, tickLabels, fixed, qualityBelow, qualityAbove, add, addText, plotFrame, line, list, textWidth,
  GREEN, ORANGE, RED, TEXT, TEXT_SEC, GRID, DASH,
} from './draw.js';
import { fieldText, fieldAxisTitle } from './labels.js';

const FRACTIONS = [0, 0.25, 0.5, 0.75, 1];

function rightColumn(svg, W, header) {
  const rx = W - 100 + 8;
  let y = 20;
  addText(svg, rx, y, header, { size: 11, weight: 600 });
  y += 5;
  line(svg, rx, y, W - 6, y, '#333');
  return { rx, vx: W - 6, y };
}

// Indexes 0, k, 2k, … below n.
function strideIndexes(n, parts) {
  const k = Math.max(1, Math.floor(n / parts));
  const out = [];
  for (let i = 0; i < n; i += k) out.push(i);
  return out;
}

export function distortionSummary(pct) {
  let maxAbs = null;
  for (const v of pct) if (isNum(v) && (maxAbs === null || Math.abs(v) > maxAbs)) maxAbs = Math.abs(v);
  const last = pct.length > 0 ? pct[pct.length - 1] : null;
  let cls = null;
  if (maxAbs !== null) {
    if (maxAbs < 0.5) cls = ['Excellent', '#66BB6A'];
    else if (maxAbs < 1) cls = ['Good', '#A5D6A7'];
    else if (maxAbs < 2) cls = ['Fair', '#FFA726'];
    else cls = ['Poor', '#EF5350'];
  }
  const type = isNum(last) ? (last < 0 ? 'Barrel' : 'Pincushion') : DASH;
  return { maxAbs, cls, type };
}

export function renderDistortion(el, dist) {
  if (!el) return;
  const fields = list(dist?.field_angles_deg);
  if (fields.length === 0) { el.replaceChildren(); return; }
  const pct = list(dist?.distortion_pct);
  const top = fields[fields.length - 1];
  const fmax = isNum(top) && top !== 0 ? top : 1;
  // The left margin holds the widest field tick and, beside it, the axis title.
  const widest = Math.max(...FRACTIONS.map((fr) => textWidth(fieldText(fr * fmax), 8)));
  const { svg, W, H, L, T, pw, ph } = plotFrame(el, 'distortion', [Math.max(42, Math.ceil(widest) + 20), 100, 20, 30]);
  const { maxAbs, cls, type } = distortionSummary(pct);
  const M = nice(Math.max(maxAbs ?? 0, 0.001));
  const X = (v) => L + ((v + M) / (2 * M)) * pw;
  const Y = (f) => T + ph - (f / fmax) * ph;
  const across = ticks(-M, M, 6).filter((t) => t >= -M - 1e-12 && t <= M + 1e-12);
  tickLabels(across).forEach((text, i) => {
    const t = across[i];
    line(svg, X(t), T, X(t), T + ph, t === 0 ? '#444' : GRID, 1);
    addText(svg, X(t), T + ph + 11, `${text}%`, { fill: TEXT_SEC, size: 8, anchor: 'middle', extra: { 'data-role': 'tick' } });
  });
  for (const fr of FRACTIONS) {
    line(svg, L, T + ph - fr * ph, L + pw, T + ph - fr * ph, GRID, 0.5);
    addText(svg, L - 3, T + ph - fr * ph + 3, fieldText(fr * fmax), { fill: TEXT_SEC, size: 8, anchor: 'end', extra: { 'data-role': 'field-tick' } });
  }
  let d = '';
  for (let i = 0; i < Math.min(fields.length, pct.length); i += 1) {
    if (!isNum(fields[i]) || !isNum(pct[i])) continue;
    d += `${d ? 'L' : 'M'}${X(pct[i]).toFixed(2)} ${Y(fields[i]).toFixed(2)}`;
  }
  if (d) add(svg, 'path', { d, fill: 'none', stroke: '#4FC3F7', 'stroke-width': 1.8, 'data-role': 'curve' });
  addText(svg, L + pw / 2, H - 4, 'Distortion (%)', { fill: TEXT_SEC, size: 9, anchor: 'middle' });
  addText(svg, 8, T + ph / 2, fieldAxisTitle(), { fill: TEXT_SEC, size: 9, anchor: 'middle', extra: { 'data-role': 'axis-title', transform: `rotate(-90 8 ${T + ph / 2})` } });
  addText(svg, L + pw / 2, 13, 'Distortion', { size: 11, anchor: 'middle', weight: 600, extra: { 'data-role': 'title' } });

  const col = rightColumn(svg, W, 'Distortion');
  let y = col.y + 15;
  if (cls) addText(svg, col.rx, y, cls[0], { fill: cls[1], size: 10, weight: 600, extra: { 'data-role': 'class' } });
  y += 14;
  addText(svg, col.rx, y, `Max: ${fixed(maxAbs, 2, '%')}`, { fill: TEXT, size: 9, extra: { 'data-role': 'max' } });
  y += 13;
  addText(svg, col.rx, y, `Type: ${type}`, { fill: TEXT, size: 9, extra: { 'data-role': 'type' } });
  y += 4;
  for (const i of strideIndexes(fields.length, 5)) {
    y += 13;
    const v = pct[i];
    addText(svg, col.rx, y, fieldText(fields[i]), { fill: TEXT_SEC, size: 9, extra: { 'data-role': 'list-field' } });
    addText(svg, col.vx, y, fixed(v, 2, '%'), { fill: qualityBelow(v, 1, 2), size: 9, anchor: 'end', extra: { 'data-role': 'list-value' } });
  }
}

// Field (across) against a fraction 0…1 (up), area filled under the curve;
// answers the drawing and its width.
function fractionPlot(el, kind, { fields, values, color, title }) {
  const { svg, W, H, L, T, pw, ph } = plotFrame(el, kind, [36, 100, 20, 30]);
  const last = fields[fields.length - 1];
  const fmax = isNum(last) && last !== 0 ? last : 1;
  const X = (f) => L + (f / fmax) * pw;
  const Y = (v) => T + ph - v * ph;
  for (const fr of FRACTIONS) {
    line(svg, L + fr * pw, T, L + fr * pw, T + ph, GRID, 0.5);
    addText(svg, L + fr * pw, T + ph + 11, fieldText(fr * fmax), { fill: TEXT_SEC, size: 8, anchor: 'middle', extra: { 'data-role': 'field-tick' } });
  }
  for (const [v, label] of [[0.5, '50%'], [0.8, '80%']]) {
    line(svg, L, Y(v), L + pw, Y(v), '#555', 1, '4,3');
    addText(svg, L + pw - 2, Y(v) - 2, label, { fill: TEXT_SEC, size: 8, anchor: 'end' });
  }
  for (const [v, label] of [[0, '0%'], [0.5, '50%'], [1, '100%']]) {
    addText(svg, L - 3, Y(v) + 3, label, { fill: TEXT_SEC, size: 8, anchor: 'end', extra: { 'data-role': 'y-tick' } });
  }
  const pts = [];
  for (let i = 0; i < Math.min(fields.length, values.length); i += 1) {
    if (isNum(fields[i]) && isNum(values[i])) pts.push([X(fields[i]), Y(values[i])]);
  }
  if (pts.length > 0) {
    const d = pts.map(([x, y], i) => `${i ? 'L' : 'M'}${x.toFixed(2)} ${y.toFixed(2)}`).join('');
    add(svg, 'path', { d: `${d}L${pts[pts.length - 1][0].toFixed(2)} ${Y(0)}L${pts[0][0].toFixed(2)} ${Y(0)}Z`, fill: color, opacity: 0.12, stroke: 'none' });
    add(svg, 'path', { d, fill: 'none', stroke: color, 'stroke-width': 1.8, 'data-role': 'curve' });
  }
  addText(svg, L + pw / 2, H - 4, fieldAxisTitle(), { fill: TEXT_SEC, size: 9, anchor: 'middle' });
  addText(svg, L + pw / 2, 13, title, { size: 11, anchor: 'middle', weight: 600, extra: { 'data-role': 'title' } });
  return { svg, W };
}

const pctText = (v) => (isNum(v) ? `${(v * 100).toFixed(1)}%` : DASH);
const pctColor = (v) => qualityAbove(isNum(v) ? v * 100 : v, 80, 50);

export function renderVignetting(el, vig) {
  if (!el) return;
  const fields = list(vig?.field_angles_deg);
  if (fields.length === 0) { el.replaceChildren(); return; }
  const tr = list(vig?.transmission);
  const { svg, W } = fractionPlot(el, 'vignetting', { fields, values: tr, color: '#4FC3F7', title: 'Vignetting / Transmission' });
  const col = rightColumn(svg, W, 'Vignetting');
  const edge = tr[fields.length - 1];
  let y = col.y + 15;
  if (isNum(edge)) {
    const p = edge * 100;
    const [word, color] = p > 80 ? ['Low vignetting', GREEN] : p > 50 ? ['Moderate', ORANGE] : ['High vignetting', RED];
    addText(svg, col.rx, y, word, { fill: color, size: 10, weight: 600, extra: { 'data-role': 'class' } });
  }
  y += 14;
  addText(svg, col.rx, y, `Edge: ${pctText(edge)}`, { fill: TEXT, size: 9, extra: { 'data-role': 'edge' } });
  y += 4;
  for (const i of strideIndexes(fields.length, 6)) {
    y += 13;
    addText(svg, col.rx, y, fieldText(fields[i]), { fill: TEXT_SEC, size: 9, extra: { 'data-role': 'list-field' } });
    addText(svg, col.vx, y, pctText(tr[i]), { fill: pctColor(tr[i]), size: 9, anchor: 'end', extra: { 'data-role': 'list-value' } });
  }
}

// Share of valid rays per field against the first field, capped at 1.
export function relativeIllumination(spot) {
  const sums = list(spot?.fields).map((f) => list(f?.per_wavelength)
    .reduce((acc, w) => acc + (isNum(w?.n_valid) ? w.n_valid : 0), 0));
  const ref = sums.length > 0 && sums[0] > 0 ? sums[0] : 1;
  return sums.map((s) => Math.min(s / ref, 1.0));
}

export function renderRelIllumination(el, spot) {
  if (!el) return;
  const flist = list(spot?.fields);
  if (flist.length === 0) { el.replaceChildren(); return; }
  const fields = flist.map((f) => f?.field_angle);
  const ri = relativeIllumination(spot);
  const { svg, W } = fractionPlot(el, 'rel-illumination', { fields, values: ri, color: '#66BB6A', title: 'Relative Illumination' });
  const col = rightColumn(svg, W, 'RI');
  let y = col.y + 15;
  const edge = ri[ri.length - 1];
  addText(svg, col.rx, y, `Edge: ${pctText(edge)}`, { fill: pctColor(edge), size: 10, weight: 600, extra: { 'data-role': 'edge' } });
  y += 4;
  ri.forEach((v, i) => {
    y += 13;
    addText(svg, col.rx, y, fieldText(fields[i]), { fill: TEXT_SEC, size: 9, extra: { 'data-role': 'list-field' } });
    addText(svg, col.vx, y, pctText(v), { fill: pctColor(v), size: 9, anchor: 'end', extra: { 'data-role': 'list-value' } });
  });
}
