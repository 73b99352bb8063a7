// Panels whose figures the page derives from answers it already holds:
// encircled energy (from the spot answer) and the aberration summary.
import {
  isNum, ticks, formatNum, fieldColor, add, addText, panelDrawing, plotFrame, line, list, qualityBelow, textWidth,
  qualityAbove, GREY, TEXT, TEXT_SEC, GRID,
} from './draw.js';
import { fieldText, fieldTextOnAxis } from './labels.js';
import { primarySpotRms, primaryRmsLabel, spotMicronsText } from './spot_rms.js';
import { isUndersampled, UNDERSAMPLED_TEXT, UNDERSAMPLED_COLOUR } from './undersampled.js';

// Encircled-energy curve of one spot: the sorted distances of its points
// from its centroid, EE(d_i) = (i + 1)/n.
export function encircledEnergyCurve(w) {
  const xs = list(w?.x);
  const ys = list(w?.y);
  const cx = isNum(w?.centroid_x) ? w.centroid_x : 0;
  const cy = isNum(w?.centroid_y) ? w.centroid_y : 0;
  const d = [];
  for (let k = 0; k < Math.min(xs.length, ys.length); k += 1) {
    if (isNum(xs[k]) && isNum(ys[k])) d.push(Math.hypot(xs[k] - cx, ys[k] - cy));
  }
  d.sort((a, b) => a - b);
  return d.map((r, i) => [r, (i + 1) / d.length]);
}

// Airy radius 1.22·λ·F (mm) with λ from the first spot, or null.
export function airyRadius(spot, paraxial) {
  const fno = paraxial?.fno;
  if (!isNum(fno) || fno === 0) return null;
  const um = spot?.fields?.[0]?.per_wavelength?.[0]?.wavelength;
  const lambda = isNum(um) ? um * 0.001 : 0.000587;
  return 1.22 * lambda * fno;
}

export function renderEncircledEnergy(el, spot, paraxial) {
  if (!el) return;
  const fields = list(spot?.fields);
  if (fields.length === 0) { el.replaceChildren(); return; }
  const { svg, W, H, L, T, pw, ph } = plotFrame(el, 'encircled-energy', [36, 10, 20, 50]);
  let gmax = 0;
  for (const f of fields) for (const w of list(f?.per_wavelength)) if (isNum(w?.geometric_radius) && w.geometric_radius > gmax) gmax = w.geometric_radius;
  const xmax = gmax < 1e-8 ? 0.01 : 1.1 * gmax;
  svg.setAttribute('data-xmax', String(xmax));
  const X = (r) => L + (r / xmax) * pw;
  const Y = (v) => T + ph - v * ph;
  for (const p of [20, 40, 60, 80, 100]) {
    line(svg, L, Y(p / 100), L + pw, Y(p / 100), GRID, 0.5);
    addText(svg, L - 3, Y(p / 100) + 3, `${p}%`, { fill: TEXT_SEC, size: 8, anchor: 'end', extra: { 'data-role': 'y-tick' } });
  }
  for (const v of [0.5, 0.8]) line(svg, L, Y(v), L + pw, Y(v), '#555', 1, '4,3');
  for (const t of ticks(0, xmax, 5)) {
    if (t > xmax) continue;
    addText(svg, X(t), T + ph + 11, formatNum(t), { fill: TEXT_SEC, size: 8, anchor: 'middle', extra: { 'data-role': 'x-tick' } });
  }
  const airy = airyRadius(spot, paraxial);
  if (airy !== null && airy >= 0 && airy <= xmax) {
    line(svg, X(airy), T, X(airy), T + ph, '#FFA726', 1, '4,3').setAttribute('data-role', 'airy');
    addText(svg, X(airy), T - 3, 'Airy', { fill: '#FFA726', size: 9, anchor: 'middle', extra: { 'data-role': 'airy-label', 'data-radius': String(airy) } });
  }
  fields.forEach((f, i) => {
    const curve = encircledEnergyCurve(list(f?.per_wavelength)[0]);
    if (curve.length === 0) return;
    const d = `M${X(0).toFixed(2)} ${Y(0).toFixed(2)}${curve.map(([r, e]) => `L${X(r).toFixed(2)} ${Y(e).toFixed(2)}`).join('')}`;
    add(svg, 'path', { d, fill: 'none', stroke: fieldColor(i, '#aaa'), 'stroke-width': 1.5, 'data-role': 'curve', 'data-end': String(curve[curve.length - 1][1]) });
  });
  addText(svg, L + pw / 2, T + ph + 24, 'Radius (mm)', { fill: TEXT_SEC, size: 9, anchor: 'middle' });
  addText(svg, 9, T + ph / 2, 'EE (%)', { fill: TEXT_SEC, size: 9, anchor: 'middle', extra: { transform: `rotate(-90 9 ${T + ph / 2})` } });
  addText(svg, L + pw / 2, 13, 'Encircled Energy', { size: 11, anchor: 'middle', weight: 600, extra: { 'data-role': 'title' } });
  fields.forEach((f, i) => {
    const x = L + i * 46;
    const y = H - 8;
    line(svg, x, y - 3, x + 12, y - 3, fieldColor(i, '#aaa'), 2);
    addText(svg, x + 15, y, fieldText(f?.field_angle), { fill: TEXT_SEC, size: 8, extra: { 'data-role': 'key' } });
  });
}

// ---- aberration summary ------------------------------------------------------------

const MISSING = '--';
const dec = (v, n, suffix = '') => (isNum(v) ? `${v.toFixed(n)}${suffix}` : MISSING);

export function renderSummary(el, { spot, wavefront, paraxial, chromatic }) {
  if (!el) return;
  const { svg, W, H } = panelDrawing(el, 'summary', [500, 400], [300, 250]);
  const half = Math.round(W / 2);
  const section = (x, y, width, title) => {
    addText(svg, x, y, title, { size: 11, weight: 700, extra: { 'data-role': 'section' } });
    line(svg, x, y + 5, x + width, y + 5, '#333');
    return y + 5;
  };
  const row = (x, y, width, label, value, color = TEXT) => {
    addText(svg, x, y, label, { fill: TEXT_SEC, size: 10, extra: { 'data-role': 'label' } });
    addText(svg, x + width, y, value, { fill: color, size: 10, anchor: 'end', extra: { 'data-role': 'value', 'data-for': label } });
  };

  // First-order properties.
  const cw = half - 20;
  let y = section(10, 18, cw, 'First-Order Properties');
  if (paraxial) {
    const epd = isNum(paraxial.entrance_pupil_diam) ? paraxial.entrance_pupil_diam : 0;
    for (const [label, value] of [
      ['EFL', dec(paraxial.efl, 3, ' mm')], ['BFL', dec(paraxial.bfl, 3, ' mm')], ['f/#', dec(paraxial.fno, 2)],
      ['NA', dec(paraxial.na, 4)], ['Entrance Pupil ⌀', `${epd.toFixed(2)} mm`],
    ]) { y += 15; row(10, y, cw, label, value); }
  } else {
    y += 15; row(10, y, cw, 'No paraxial data', MISSING);
  }
  let bottom = y;

  // Chromatic aberration.
  if (chromatic) {
    let cy = section(half + 10, 18, cw, 'Chromatic Aberration');
    cy += 15;
    row(half + 10, cy, cw, 'Axial Color (F–C)', dec(chromatic.axial_color_mm, 4, ' mm'), qualityBelow(chromatic.axial_color_mm, 0.05, 0.2));
    cy += 15;
    row(half + 10, cy, cw, 'Sec. Spectrum', dec(chromatic.secondary_spectrum_mm, 4, ' mm'));
    if (list(chromatic.field_angles_deg).length > 1) {
      let m = null;
      for (const v of list(chromatic.lateral_color_um)) if (isNum(v) && (m === null || Math.abs(v) > m)) m = Math.abs(v);
      cy += 15;
      row(half + 10, cy, cw, 'Max Lateral CA', dec(m, 2, ' µm'), qualityBelow(m, 1, 5));
    }
    bottom = Math.max(bottom, cy);
  }

  // Per-field performance.
  const fields = list(spot?.fields);
  if (fields.length > 0) {
    y = section(10, bottom + 26, W - 20, 'Per-Field Performance');
    y += 15;
    const cols = [10, 10 + (W - 20) * 0.3, 10 + (W - 20) * 0.55, W - 10];
    // "Spot RMS (550 nm)", or "RMS (550 nm)" where the longer head would
    // meet the one before it.
    const room = cols[3] - cols[2] - textWidth('OPD RMS (λ)', 9) - 6;
    const spotHead = textWidth(`Spot ${primaryRmsLabel()}`, 9) <= room ? `Spot ${primaryRmsLabel()}` : primaryRmsLabel();
    const heads = ['Field', 'Strehl', 'OPD RMS (λ)', spotHead];
    heads.forEach((h, k) => addText(svg, cols[k], y, h, {
      fill: TEXT_SEC, size: 9, anchor: k === 3 ? 'end' : 'start', extra: k === 3 ? { 'data-role': 'spot-rms-head' } : null,
    }));
    const wf = list(wavefront);
    fields.forEach((f, i) => {
      y += 15;
      const w = wf[i];
      // A grid too coarse for the wavefront gives no Strehl worth showing:
      // the Strehl table and the wavefront panel show none either.
      const undersampled = w && isUndersampled(w);
      const strehl = undersampled ? '—' : w ? dec(w.strehl, 3) : MISSING;
      const opd = w ? dec(w.opd_rms, 4) : MISSING;
      const strehlColor = undersampled ? UNDERSAMPLED_COLOUR : w ? qualityAbove(w.strehl, 0.8, 0.5) : GREY;
      const g = add(svg, 'g', { 'data-field-row': i });
      addText(g, cols[0], y, fieldTextOnAxis(f?.field_angle), { fill: fieldColor(i), size: 10, extra: { 'data-role': 'field' } });
      const strehlText = addText(g, cols[1], y, strehl, { fill: strehlColor, size: 10, extra: { 'data-role': 'strehl' } });
      if (undersampled) add(strehlText, 'title').textContent = UNDERSAMPLED_TEXT;
      addText(g, cols[2], y, opd, { fill: TEXT, size: 10, extra: { 'data-role': 'opd' } });
      addText(g, cols[3], y, spotMicronsText(primarySpotRms(f)), { fill: TEXT, size: 10, anchor: 'end', extra: { 'data-role': 'spot-rms' } });
    });
  }
  if (y + 10 > H) {
    svg.setAttribute('height', String(y + 10));
    svg.setAttribute('viewBox', `0 0 ${W} ${y + 10}`);
  }
}
