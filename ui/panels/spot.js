// Spot diagram (one plot per field, every wavelength overlaid) and spot grid
// (fields across, wavelengths down) of a `spot_diagram` answer.
import {
  isNum, nice, formatNum, wavelengthColor, gridRowColor, nmLabel, add, addText, panelDrawing,
  plotBox, line, list, textWidth, GRID, TEXT_SEC,
} from './draw.js';
import { fieldText, fieldTextOnAxis } from './labels.js';
import { primarySpotIndex, primarySpotRms, primaryRmsLabel, spotMicronsText } from './spot_rms.js';

// Common half-size of all plots: the largest finite geometric radius,
// rounded up; 0.01 mm for a spot without extent.
export function spotHalfSize(spot) {
  let m = 0;
  for (const f of list(spot?.fields)) {
    for (const w of list(f?.per_wavelength)) if (isNum(w?.geometric_radius) && w.geometric_radius > m) m = w.geometric_radius;
  }
  return m < 1e-8 ? 0.01 : nice(m);
}

// Dots of one wavelength relative to its centroid: one path whose
// zero-length round-capped segments are the dots (one element per spot,
// not one per ray). `data-dots` holds the number drawn.
function drawDots(parent, w, color, cx, cy, scale, radius, clip) {
  const xs = list(w?.x);
  const ys = list(w?.y);
  const ox = isNum(w?.centroid_x) ? w.centroid_x : 0;
  const oy = isNum(w?.centroid_y) ? w.centroid_y : 0;
  const n = Math.min(xs.length, ys.length);
  const parts = [];
  for (let k = 0; k < n; k += 1) {
    const x = xs[k];
    const y = ys[k];
    if (!isNum(x) || !isNum(y)) continue;
    const px = cx + (x - ox) * scale;
    const py = cy - (y - oy) * scale;
    if (clip && (px < clip[0] || px > clip[2] || py < clip[1] || py > clip[3])) continue;
    parts.push(`M${px.toFixed(1)} ${py.toFixed(1)}h0`);
  }
  return add(parent, 'path', {
    d: parts.join(''), stroke: color, 'stroke-width': 2 * radius, 'stroke-linecap': 'round', fill: 'none',
    'stroke-opacity': 0.75, 'data-wl-dots': parts.length,
  });
}

export function renderSpotDiagram(el, spot) {
  if (!el) return;
  const fields = list(spot?.fields);
  if (fields.length === 0) { el.replaceChildren(); return; }
  const { svg, W, H } = panelDrawing(el, 'spot-diagram', [400, 300], [200, 150]);
  const plotR = spotHalfSize(spot);
  const pad = 10;
  const titleBand = 18;
  const legendBand = 16;
  const nf = fields.length;
  const pw = Math.max(Math.floor((W - (nf + 1) * pad) / nf), 60);
  const ph = Math.max(H - 20 - titleBand - legendBand, 60);
  const r = Math.min(pw, ph) / 2 - 4;
  const scale = r / plotR;
  const top = pad + legendBand + titleBand;

  const wls = list(fields[0]?.per_wavelength);
  if (wls.length > 1) {
    wls.forEach((w, j) => {
      const x = pad + j * 55;
      add(svg, 'rect', { x, y: pad, width: 8, height: 8, fill: wavelengthColor(j) });
      addText(svg, x + 11, pad + 8, nmLabel(w?.wavelength), { fill: TEXT_SEC, size: 9, extra: { 'data-role': 'legend' } });
    });
  }

  fields.forEach((f, i) => {
    const x0 = pad + i * (pw + pad);
    const g = add(svg, 'g', { 'data-field': i });
    const title = fieldTextOnAxis(f?.field_angle);
    const titleSize = Math.max(7, Math.min(11, 11 * (pw - 4) / Math.max(textWidth(title, 11, 600), 1)));
    addText(g, x0 + pw / 2, pad + legendBand + 13, title,
      { size: Number(titleSize.toFixed(1)), anchor: 'middle', weight: 600, extra: { 'data-role': 'title' } });
    plotBox(g, x0, top, pw, ph);
    const cx = x0 + pw / 2;
    const cy = top + ph / 2;
    add(g, 'circle', { cx, cy, r: Math.max(r, 0), fill: 'none', stroke: GRID });
    line(g, x0, cy, x0 + pw, cy);
    line(g, cx, top, cx, top + ph);
    const per = list(f?.per_wavelength);
    per.forEach((w, j) => drawDots(g, w, wavelengthColor(j), cx, cy, scale, 1, [x0, top, x0 + pw, top + ph]));
    // The circle and the figure are the primary wavelength's, the figure
    // every other panel shows for this field.
    const rms = primarySpotRms(f);
    const primary = primarySpotIndex(f);
    if (rms !== null && rms * scale < r) {
      add(g, 'circle', {
        cx, cy, r: rms * scale, fill: 'none', stroke: wavelengthColor(primary), 'stroke-dasharray': '3,2',
        opacity: 0.6, 'data-role': 'rms-circle',
      });
    }
    const foot = footLabels(rms !== null ? spotMicronsText(rms) : null, formatNum(plotR), pw - 8, primaryRmsLabel());
    const rmsY = top + ph - 4 - (foot.stacked ? foot.size + 3 : 0);
    if (foot.rms) addText(g, x0 + 4, rmsY, foot.rms, { fill: TEXT_SEC, size: foot.size, extra: { 'data-role': 'rms' } });
    if (foot.scale) addText(g, x0 + pw - 4, top + ph - 4, foot.scale, { fill: TEXT_SEC, size: foot.size, anchor: 'end', extra: { 'data-role': 'scale' } });
  });
}

// The RMS and scale labels at the foot of a plot `room` pixels wide: side
// by side when both fit, else the RMS figure on a line of its own above the
// scale, from full texts at 9 px down to the RMS figure alone; never two
// labels over each other. `name` names the figure ("RMS (550 nm)").
export function footLabels(rms, scale, room, name = 'RMS') {
  const gap = 6;
  const named = rms !== null ? `${name} ${rms}` : null;
  const withUnit = `±${scale} mm`;
  const width = (text, size) => (text ? textWidth(text, size) : 0);
  for (const size of [9, 7.5]) {
    if (width(named, size) + width(withUnit, size) + (named ? gap : 0) <= room) {
      return { size, rms: named, scale: withUnit, stacked: false };
    }
    for (const text of [named, rms]) {
      if (width(text, size) <= room && width(withUnit, size) <= room) return { size, rms: text, scale: withUnit, stacked: true };
    }
  }
  for (const text of [named, rms]) if (text && width(text, 7.5) <= room) return { size: 7.5, rms: text, scale: null, stacked: false };
  return { size: 7.5, rms: null, scale: null, stacked: false };
}

export function renderSpotGrid(el, spot) {
  if (!el) return;
  const fields = list(spot?.fields);
  const rows = list(fields[0]?.per_wavelength);
  if (fields.length === 0 || rows.length === 0) { el.replaceChildren(); return; }
  const { svg, W, H } = panelDrawing(el, 'spot-grid', [400, 300], [200, 150]);
  const plotR = spotHalfSize(spot);
  const labelCol = 46;
  const pad = 4;
  const titleBand = 16;
  // A band of its own at the foot for the scale, clear of every cell.
  const footBand = 12;
  const nf = fields.length;
  const nw = rows.length;
  const cw = Math.max(Math.floor((W - labelCol - (nf + 1) * pad) / nf), 10);
  const ch = Math.max(Math.floor((H - titleBand - footBand - (nw + 1) * pad) / nw), 10);
  const rr = Math.max(Math.min(cw, ch) / 2 - 3, 1);
  const scale = rr / plotR;

  fields.forEach((f, c) => {
    const x = labelCol + pad + c * (cw + pad);
    addText(svg, x + cw / 2, 12, fieldText(f?.field_angle), { size: 10, anchor: 'middle', weight: 600, extra: { 'data-role': 'col' } });
  });
  rows.forEach((w, rIdx) => {
    const y = titleBand + pad + rIdx * (ch + pad);
    addText(svg, 4, y + ch / 2 + 4, nmLabel(w?.wavelength, `λ${rIdx + 1}`),
      { fill: gridRowColor(rIdx), size: 10, extra: { 'data-role': 'row' } });
  });
  fields.forEach((f, c) => {
    const per = list(f?.per_wavelength);
    for (let rIdx = 0; rIdx < nw; rIdx += 1) {
      const x = labelCol + pad + c * (cw + pad);
      const y = titleBand + pad + rIdx * (ch + pad);
      const g = add(svg, 'g', { 'data-cell': `${rIdx},${c}` });
      plotBox(g, x, y, cw, ch, 2);
      const cx = x + cw / 2;
      const cy = y + ch / 2;
      add(g, 'circle', { cx, cy, r: rr, fill: 'none', stroke: GRID });
      const w = per[rIdx];
      if (!w) continue;
      drawDots(g, w, gridRowColor(rIdx), cx, cy, scale, 0.8, null);
      addText(g, x + cw - 3, y + ch - 3, spotMicronsText(w.rms_radius), { fill: TEXT_SEC, size: 7, anchor: 'end', extra: { 'data-role': 'rms' } });
    }
  });
  const footY = titleBand + pad + nw * (ch + pad) + 9;
  addText(svg, labelCol + pad, footY, 'RMS radius in each cell', { fill: TEXT_SEC, size: 8, extra: { 'data-role': 'note' } });
  addText(svg, W - 4, footY, `±${formatNum(plotR)} mm`, { fill: TEXT_SEC, size: 9, anchor: 'end', extra: { 'data-role': 'scale' } });
}
