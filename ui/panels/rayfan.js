// Ray fan of a `ray_fan` answer: tangential and sagittal transverse
// aberration per field, with a hover readout of every wavelength at the
// pointer's pupil coordinate.
import {
  isNum, nice, wavelengthColor, nmLabel, add, addText, newDrawing, panelSize, plotBox, line, list,
  htmlEl, TEXT_SEC, DASH,
} from './draw.js';
import { spotMicronsText } from './spot_rms.js';
import { fieldText } from './labels.js';

const LABEL_COL = 28;

// Common vertical half-scale over the valid, finite samples of both fans.
export function fanScale(fan) {
  let m = 0;
  for (const f of list(fan?.fields)) {
    for (const w of list(f?.per_wavelength)) {
      for (const [vals, ok] of [[list(w?.tan_dy), list(w?.tan_valid)], [list(w?.sag_dx), list(w?.sag_valid)]]) {
        const n = Math.min(vals.length, ok.length);
        for (let k = 0; k < n; k += 1) if (ok[k] === true && isNum(vals[k]) && Math.abs(vals[k]) > m) m = Math.abs(vals[k]);
      }
    }
  }
  return nice(m < 1e-8 ? 0.001 : m);
}

function fanOf(w, kind) {
  return kind === 'T'
    ? { p: list(w?.tan_pupil), v: list(w?.tan_dy), ok: list(w?.tan_valid) }
    : { p: list(w?.sag_pupil), v: list(w?.sag_dx), ok: list(w?.sag_valid) };
}

const usable = (s, k) => s.ok[k] === true && isNum(s.v[k]) && isNum(s.p[k]);

// Path of the runs of consecutive usable samples; a lone sample draws nothing.
function fanPath(s, x0, pw, cy, half, scale) {
  const n = Math.min(s.p.length, s.v.length, s.ok.length);
  if (n < 2) return '';
  let d = '';
  let run = 0;
  for (let k = 0; k < n; k += 1) {
    if (!usable(s, k)) { run = 0; continue; }
    const x = x0 + ((s.p[k] + 1) / 2) * pw;
    const y = cy - (s.v[k] / scale) * half;
    d += `${run === 0 ? 'M' : 'L'}${x.toFixed(2)} ${y.toFixed(2)}`;
    run += 1;
  }
  return d;
}

// The value of a fan at pupil coordinate p: linear between the first pair of
// neighbouring usable samples that brackets p; null when none does.
export function fanValueAt(s, p) {
  const n = Math.min(s.p.length, s.v.length, s.ok.length);
  for (let k = 0; k + 1 < n; k += 1) {
    if (!(s.p[k] <= p && p <= s.p[k + 1])) continue;
    if (!usable(s, k) || !usable(s, k + 1)) continue;
    const span = s.p[k + 1] - s.p[k];
    const t = span === 0 ? 0 : (p - s.p[k]) / span;
    return s.v[k] + t * (s.v[k + 1] - s.v[k]);
  }
  return null;
}

export function renderRayFan(el, fan) {
  if (!el) return;
  const fields = list(fan?.fields);
  const oldTip = el.querySelector(':scope > .rayfan-tooltip');
  if (fields.length === 0) { el.replaceChildren(); return; }
  const [W, H] = panelSize(el, [400, 300], [200, 150]);
  // The tooltip is placed inside the element: it must be positioned. Asked
  // before drawing, while the style is still clean.
  if (getComputedStyle(el).position === 'static') el.style.position = 'relative';
  const svg = newDrawing(el, W, H, 'ray-fan');
  const scale = fanScale(fan);
  const nf = fields.length;
  const padX = 10;
  const padY = 8;
  const title = 16;
  const legend = 14;
  const pw = Math.max(Math.floor((W - LABEL_COL - 30) / 2), 60);
  const ph = Math.max(Math.floor((H - title - legend - (nf + 1) * padY) / nf), 40);
  const cols = [['T', 'Tangential', LABEL_COL + padX], ['S', 'Sagittal', LABEL_COL + padX + pw + padX]];
  const plots = [];

  for (const [, head, x0] of cols) addText(svg, x0 + pw / 2, 12, head, { size: 11, anchor: 'middle', weight: 600, extra: { 'data-role': 'head' } });
  fields.forEach((f, i) => {
    const y0 = title + padY + i * (ph + padY);
    const label = fieldText(f?.field_angle);
    const ly = y0 + ph / 2;
    addText(svg, 14, ly, label, { fill: TEXT_SEC, size: 9, anchor: 'middle', extra: { transform: `rotate(-90 14 ${ly})`, 'data-role': 'row' } });
    for (const [kind, , x0] of cols) {
      const g = add(svg, 'g', { 'data-plot': `${kind}${i}` });
      plotBox(g, x0, y0, pw, ph, 2);
      const cy = y0 + ph / 2;
      line(g, x0, cy, x0 + pw, cy);
      line(g, x0 + pw / 2, y0, x0 + pw / 2, y0 + ph);
      // The half-height of the plot, as the aberration it stands for.
      addText(g, x0 + 3, y0 + 9, spotMicronsText(scale), { fill: TEXT_SEC, size: 8, extra: { 'data-role': 'scale' } });
      addText(g, x0 + 3, y0 + ph - 3, spotMicronsText(-scale), { fill: TEXT_SEC, size: 8, extra: { 'data-role': 'scale-neg' } });
      const series = [];
      list(f?.per_wavelength).forEach((w, j) => {
        const s = fanOf(w, kind);
        series.push({ s, color: wavelengthColor(j), nm: nmLabel(w?.wavelength) });
        const d = fanPath(s, x0, pw, cy, ph / 2, scale);
        if (d) add(g, 'path', { d, fill: 'none', stroke: wavelengthColor(j), 'stroke-width': 1.2, 'data-role': 'fan' });
      });
      const hit = add(g, 'rect', { x: x0, y: y0, width: pw, height: ph, fill: 'transparent', 'data-hit': plots.length });
      hit.style.cursor = 'crosshair';
      plots.push({ kind, label, x0, y0, pw, ph, series });
    }
  });

  const wls = list(fields[0]?.per_wavelength);
  if (wls.length > 1) {
    wls.forEach((w, j) => {
      const x = LABEL_COL + padX + j * 55;
      add(svg, 'rect', { x, y: H - 9, width: 18, height: 4, fill: wavelengthColor(j) });
      addText(svg, x + 21, H - 4, nmLabel(w?.wavelength), { fill: TEXT_SEC, size: 9, extra: { 'data-role': 'legend' } });
    });
  }
  if (oldTip) el.appendChild(oldTip);
  initRayFanHover(el, svg, plots, { W, H, scale });
}

// The hover readout: a dashed line, a dot per wavelength and a tooltip.
export function initRayFanHover(el, svg, plots, { W, H, scale }) {
  let tip = el.querySelector(':scope > .rayfan-tooltip');
  if (!tip) {
    tip = htmlEl('div', {
      position: 'absolute', display: 'none', pointerEvents: 'none', background: 'rgba(20,20,20,0.94)',
      border: '1px solid #444', borderRadius: '3px', padding: '4px 6px', font: '11px monospace', color: '#E0E0E0',
      whiteSpace: 'pre', zIndex: 'var(--z-in-panel-float)',
    });
    tip.className = 'rayfan-tooltip';
    el.appendChild(tip);
  }
  tip.style.display = 'none';
  const hover = add(svg, 'g', { 'data-role': 'hover', 'pointer-events': 'none' });
  hover.style.display = 'none';
  const vline = line(hover, 0, 0, 0, 0, '#444', 1, '3,2');
  const dots = [];

  const hide = () => { hover.style.display = 'none'; tip.style.display = 'none'; };
  const show = (event) => {
    const idx = Number(event.target?.getAttribute?.('data-hit'));
    const plot = plots[idx];
    if (!plot) { hide(); return; }
    const box = svg.getBoundingClientRect();
    const mx = event.clientX - box.left;
    const my = event.clientY - box.top;
    const p = ((mx - plot.x0) / plot.pw) * 2 - 1;
    hover.style.display = '';
    vline.setAttribute('x1', mx); vline.setAttribute('x2', mx);
    vline.setAttribute('y1', plot.y0); vline.setAttribute('y2', plot.y0 + plot.ph);
    const rows = [];
    plot.series.forEach((sr, j) => {
      const v = fanValueAt(sr.s, p);
      if (!dots[j]) dots[j] = add(hover, 'circle', { r: 3 });
      const dot = dots[j];
      if (v === null) dot.style.display = 'none';
      else {
        const y = plot.y0 + plot.ph / 2 - (v / scale) * (plot.ph / 2);
        dot.style.display = '';
        dot.setAttribute('cx', mx);
        dot.setAttribute('cy', Math.min(plot.y0 + plot.ph, Math.max(plot.y0, y)));
        dot.setAttribute('fill', sr.color);
      }
      rows.push([sr.color, `${sr.nm}: ${v === null ? DASH : spotMicronsText(v)}`]);
    });
    for (let j = plot.series.length; j < dots.length; j += 1) dots[j].style.display = 'none';
    const head = htmlEl('div', null, `${plot.kind} · ${plot.label} · p=${p >= 0 ? '+' : ''}${p.toFixed(3)}`);
    const lines = rows.map(([color, text]) => {
      const d = htmlEl('div');
      d.appendChild(htmlEl('span', { display: 'inline-block', width: '8px', height: '8px', background: color, marginRight: '5px' }));
      d.appendChild(document.createTextNode(text));
      return d;
    });
    tip.replaceChildren(head, ...lines);
    tip.style.display = 'block';
    const tw = tip.offsetWidth;
    const th = tip.offsetHeight;
    const host = el.getBoundingClientRect();
    const ox = box.left - host.left - el.clientLeft + el.scrollLeft;
    const oy = box.top - host.top - el.clientTop + el.scrollTop;
    let x = mx + 14;
    if (x + tw > W - 4) x = mx - 14 - tw;
    x = Math.max(4, x);
    const y = Math.max(4, Math.min(H - th - 4, my - th / 2));
    tip.style.left = `${ox + x}px`;
    tip.style.top = `${oy + y}px`;
  };
  svg.addEventListener('mousemove', show);
  svg.addEventListener('mouseleave', hide);
}
