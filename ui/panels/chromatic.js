// Chromatic panel of a `chromatic_aberration` answer: the focal-shift curve
// with the F, d and C lines, the longitudinal figures and the lateral colour
// of every field.
import {
  isNum, ticks, tickLabels, fixed, qualityBelow, fieldColor, add, addText, newDrawing, panelSize, plotBox, line, list,
  TEXT, TEXT_SEC, GRID,
} from './draw.js';
import { fieldTextOnAxis } from './labels.js';

const LINES = [['F', 0.48613, '#5599ff'], ['d', 0.58756, '#88cc44'], ['C', 0.65627, '#ff4444']];

export function renderChromatic(el, chrom) {
  if (!el || !chrom) return;
  const [W, H] = panelSize(el, [500, 320], [280, 200]);
  const svg = newDrawing(el, W, H, 'chromatic');
  const split = Math.round(0.6 * W);
  const pad = 14;

  // Focal shift against wavelength, over the samples that are numbers.
  const wl = list(chrom.focal_shift_wavelengths);
  const sh = list(chrom.focal_shift_mm);
  const pts = [];
  for (let i = 0; i < Math.min(wl.length, sh.length); i += 1) if (isNum(wl[i]) && isNum(sh[i])) pts.push([wl[i], sh[i]]);
  const left = pad + 40;
  // Room under the title for the F, d and C labels above the plot.
  const top = pad + 26;
  const right = split - pad;
  const bottom = H - pad - 22;
  const pw = Math.max(right - left, 10);
  const ph = Math.max(bottom - top, 10);
  addText(svg, (left + right) / 2, pad + 4, 'Chromatic Focal Shift', { size: 11, anchor: 'middle', weight: 600, extra: { 'data-role': 'title' } });
  plotBox(svg, left, top, pw, ph);
  if (pts.length > 0) {
    const x0 = pts[0][0];
    const x1 = pts[pts.length - 1][0];
    let y0 = Math.min(...pts.map((p) => p[1]));
    let y1 = Math.max(...pts.map((p) => p[1]));
    if (y1 - y0 === 0) { y0 -= 0.0005; y1 += 0.0005; }
    const xr = x1 - x0 || 1;
    const X = (v) => left + ((v - x0) / xr) * pw;
    const Y = (v) => bottom - ((v - y0) / (y1 - y0)) * ph;
    const up = ticks(y0, y1, 5).filter((t) => t >= y0 - 1e-12 && t <= y1 + 1e-12);
    tickLabels(up).forEach((text, i) => {
      line(svg, left, Y(up[i]), left + pw, Y(up[i]), GRID);
      addText(svg, left - 3, Y(up[i]) + 3, text, { fill: TEXT_SEC, size: 8, anchor: 'end', extra: { 'data-role': 'tick' } });
    });
    // The wavelength axis: ticks in µm along the bottom.
    for (const t of ticks(Math.min(x0, x1), Math.max(x0, x1), Math.max(2, Math.floor(pw / 45)))) {
      addText(svg, X(t), bottom + 10, String(Number(t.toFixed(3))), { fill: TEXT_SEC, size: 8, anchor: 'middle', extra: { 'data-role': 'x-tick' } });
    }
    for (const [name, at, color] of LINES) {
      if (at < Math.min(x0, x1) || at > Math.max(x0, x1)) continue;
      line(svg, X(at), top, X(at), bottom, color, 1, '4,3');
      addText(svg, X(at), top - 3, name, { fill: color, size: 9, anchor: 'middle', extra: { 'data-role': 'marker' } });
    }
    add(svg, 'path', {
      d: pts.map(([x, y], i) => `${i ? 'L' : 'M'}${X(x).toFixed(2)} ${Y(y).toFixed(2)}`).join(''),
      fill: 'none', stroke: '#4FC3F7', 'stroke-width': 1.5, 'data-role': 'curve',
    });
  }
  addText(svg, left + pw / 2, H - pad + 2, 'Wavelength (µm)', { fill: TEXT_SEC, size: 9, anchor: 'middle' });
  const ly = top + ph / 2;
  addText(svg, pad - 2, ly, 'Focus shift (mm)', { fill: TEXT_SEC, size: 9, anchor: 'middle', extra: { transform: `rotate(-90 ${pad - 2} ${ly})` } });

  // Figures.
  const rx = split + 8;
  const vx = W - pad;
  let y = pad + 8;
  addText(svg, rx, y, 'Chromatic', { size: 11, weight: 600 });
  y += 6;
  line(svg, rx, y, vx, y, '#333');
  const row = (label, value, color, labelColor = TEXT_SEC) => {
    y += 16;
    addText(svg, rx, y, label, { fill: labelColor, size: 10, extra: { 'data-role': 'label' } });
    addText(svg, vx, y, fixed(value, 4, ' mm'), { fill: color, size: 10, anchor: 'end', extra: { 'data-role': 'value', 'data-for': label } });
  };
  row('Axial Color (F–C)', chrom.axial_color_mm, qualityBelow(chrom.axial_color_mm, 0.01, 0.1));
  row('Focus F', chrom.focus_f_mm, TEXT, '#5599ff');
  row('Focus C', chrom.focus_c_mm, TEXT, '#ff4444');
  row('Sec. Spectrum', chrom.secondary_spectrum_mm, TEXT, '#A0A0A0');
  y += 10;
  line(svg, rx, y, vx, y, '#333');
  y += 16;
  addText(svg, rx, y, 'Lateral CA', { size: 11, weight: 600 });
  y += 15;
  addText(svg, rx, y, 'Field', { fill: TEXT_SEC, size: 9 });
  addText(svg, vx, y, 'F–C (µm)', { fill: TEXT_SEC, size: 9, anchor: 'end' });
  const lat = list(chrom.lateral_color_um);
  list(chrom.field_angles_deg).forEach((f, i) => {
    y += 14;
    const v = lat[i] === undefined ? 0 : lat[i];
    const label = fieldTextOnAxis(f);
    addText(svg, rx, y, label, { fill: fieldColor(i), size: 10, extra: { 'data-role': 'lat-field' } });
    addText(svg, vx, y, fixed(v, 2), { fill: qualityBelow(v, 1, 5), size: 10, anchor: 'end', extra: { 'data-role': 'lat-value', 'data-for': label } });
  });
}
