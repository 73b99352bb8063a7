// The charts of the material windows: a glass's dispersion curve, a coating's
// reflectance/transmittance spectrum and the n, k curves of one coating
// material, with the pieces they share.
import { hiDpiCanvas, isNum } from './common.js';

const LINES = [[486.1, 'F'], [587.6, 'd'], [656.3, 'C']];

export function emptyChart(ctx, W, H, text) {
  ctx.fillStyle = '#1a1a1a';
  ctx.fillRect(0, 0, W, H);
  if (!text) return;
  ctx.fillStyle = '#555';
  ctx.font = '11px sans-serif';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.fillText(text, W / 2, H / 2);
}

// Horizontal grid lines at `values`, labelled left of the plot.
export function yGrid(ctx, m, pw, Y, values, digits) {
  ctx.strokeStyle = '#333';
  ctx.lineWidth = 1;
  ctx.fillStyle = '#666';
  ctx.font = '10px sans-serif';
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  for (const v of values) {
    ctx.beginPath(); ctx.moveTo(m.left, Y(v)); ctx.lineTo(m.left + pw, Y(v)); ctx.stroke();
    ctx.fillText(v.toFixed(digits), m.left - 4, Y(v));
  }
}

export function axisTitles(ctx, W, H, m, xTitle, yTitle) {
  const pw = W - m.left - m.right;
  const ph = H - m.top - m.bottom;
  ctx.fillStyle = '#888';
  ctx.font = '11px sans-serif';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'bottom';
  ctx.fillText(xTitle, m.left + pw / 2, H - 1);
  ctx.save();
  ctx.translate(9, m.top + ph / 2);
  ctx.rotate(-Math.PI / 2);
  ctx.textBaseline = 'middle';
  ctx.fillText(yTitle, 0, 0);
  ctx.restore();
}

export function polyline(ctx, xs, ys, X, Y, color) {
  ctx.strokeStyle = color;
  ctx.lineWidth = 2;
  ctx.beginPath();
  let started = false;
  for (let i = 0; i < xs.length; i++) {
    if (!isNum(xs[i]) || !isNum(ys[i])) { started = false; continue; }
    if (started) ctx.lineTo(X(xs[i]), Y(ys[i]));
    else { ctx.moveTo(X(xs[i]), Y(ys[i])); started = true; }
  }
  ctx.stroke();
}

// R and T at the first grid wavelength at or above `wl` (null when none).
export function spectrumValueAt(spectrum, wl) {
  const grid = spectrum?.wl ?? [];
  for (let i = 0; i < grid.length; i++) {
    if (grid[i] >= wl) return { wl: grid[i], R: spectrum.r?.[i], T: spectrum.t?.[i] };
  }
  return null;
}

export const percent = (v) => (isNum(v) ? (v * 100).toFixed(2) : '—');

// `labels`: 'stacked' ("R" then "T" below it) or 'inline' ("— R" "— T").
export function drawSpectrum(canvas, spectrum, { labels = 'stacked', emptyText = '' } = {}) {
  const { context: ctx, W, H } = hiDpiCanvas(canvas);
  const wl = spectrum?.wl ?? [];
  if (wl.length === 0) { emptyChart(ctx, W, H, emptyText); return; }
  emptyChart(ctx, W, H, '');
  const m = { left: 38, right: 20, top: 16, bottom: 28 };
  const pw = W - m.left - m.right;
  const ph = H - m.top - m.bottom;
  const x0 = wl[0];
  const x1 = wl[wl.length - 1];
  const span = x1 - x0 || 1;
  const X = (x) => m.left + ((x - x0) / span) * pw;
  const Y = (y) => m.top + (1 - y) * ph;
  const lo = Math.min(x0, x1);
  const hi = Math.max(x0, x1);
  yGrid(ctx, m, pw, Y, [0, 0.5, 1], 1);
  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  for (let x = 400; x <= 750; x += 50) {
    if (x < lo || x > hi) continue;
    ctx.beginPath(); ctx.moveTo(X(x), m.top); ctx.lineTo(X(x), m.top + ph); ctx.stroke();
    ctx.fillText(String(x), X(x), m.top + ph + 3);
  }
  ctx.setLineDash([4, 4]);
  ctx.strokeStyle = '#444';
  ctx.textBaseline = 'bottom';
  for (const [x, label] of LINES) {
    if (x < lo || x > hi) continue;
    ctx.beginPath(); ctx.moveTo(X(x), m.top); ctx.lineTo(X(x), m.top + ph); ctx.stroke();
    ctx.fillText(label, X(x), m.top);
  }
  ctx.setLineDash([]);
  axisTitles(ctx, W, H, m, 'Wavelength (nm)', 'Fraction');
  polyline(ctx, wl, spectrum.r ?? [], X, Y, '#ef5350');
  polyline(ctx, wl, spectrum.t ?? [], X, Y, '#66bb6a');
  ctx.font = '11px sans-serif';
  ctx.textAlign = 'left';
  ctx.textBaseline = 'top';
  const lx = m.left + 6;
  const ly = m.top + 4;
  ctx.fillStyle = '#ef5350';
  ctx.fillText(labels === 'inline' ? '— R' : 'R', lx, ly);
  ctx.fillStyle = '#66bb6a';
  if (labels === 'inline') ctx.fillText('— T', lx + 28, ly);
  else ctx.fillText('T', lx + 16, ly + 14);
}

export function drawNk(canvas, nk) {
  const { context: ctx, W, H } = hiDpiCanvas(canvas);
  emptyChart(ctx, W, H, '');
  canvas.dataset.samples = '0';
  if (!nk) return;
  const wl = [];
  const n = [];
  const k = [];
  (nk.wl ?? []).forEach((w, i) => {
    if (isNum(w) && w >= 380 && w <= 760) { wl.push(w); n.push(nk.n?.[i]); k.push(nk.k?.[i]); }
  });
  if (wl.length === 0) { emptyChart(ctx, W, H, 'No data in 380–760 nm'); return; }
  canvas.dataset.samples = String(wl.length);
  const values = [...n, ...k].filter(isNum);
  const yMin = values.length ? Math.max(0, Math.min(...values) - 0.05) : 0;
  const yMax = values.length ? Math.max(...values) + 0.05 : 1;
  const m = { left: 38, right: 12, top: 16, bottom: 28 };
  const pw = W - m.left - m.right;
  const ph = H - m.top - m.bottom;
  const x0 = Math.min(...wl);
  const x1 = Math.max(...wl);
  const X = (x) => m.left + ((x - x0) / (x1 - x0 || 1)) * pw;
  const Y = (y) => m.top + ((yMax - y) / (yMax - yMin || 1)) * ph;
  yGrid(ctx, m, pw, Y, [0, 0.5, 1.0, 1.5, 2.0].filter((y) => y >= yMin && y <= yMax), 1);
  let ticks = [];
  for (let x = 400; x <= 750; x += 50) if (x >= x0 && x <= x1) ticks.push(x);
  while (ticks.length > 1 && X(ticks[1]) - X(ticks[0]) < 40) ticks = ticks.filter((_, i) => i % 2 === 0);
  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  for (const x of ticks) ctx.fillText(String(x), X(x), m.top + ph + 3);
  axisTitles(ctx, W, H, m, 'Wavelength (nm)', 'Index');
  polyline(ctx, wl, n, X, Y, '#4fc3f7');
  polyline(ctx, wl, k, X, Y, '#ffa726');
  ctx.font = '11px sans-serif';
  ctx.textAlign = 'right';
  ctx.textBaseline = 'top';
  ctx.fillStyle = '#ffa726';
  ctx.fillText('─ k', W - m.right, 2);
  ctx.fillStyle = '#4fc3f7';
  ctx.fillText('─ n', W - m.right - 34, 2);
}

// n(λ) of a glass: 40 points [nm, n] over the visible band.
export function drawDispersion(canvas, points) {
  const { context: ctx, W, H } = hiDpiCanvas(canvas);
  const pts = Array.isArray(points) ? points.filter((p) => Array.isArray(p) && isNum(p[0]) && isNum(p[1])) : [];
  if (pts.length === 0) { emptyChart(ctx, W, H, 'Select a glass to view dispersion'); return; }
  emptyChart(ctx, W, H, '');
  const m = { left: 38, right: 12, top: 12, bottom: 28 };
  const pw = W - m.left - m.right;
  const ph = H - m.top - m.bottom;
  const ns = pts.map((p) => p[1]);
  const yMin = Math.min(...ns) - 0.01;
  const yMax = Math.max(...ns) + 0.01;
  const X = (wl) => m.left + ((wl - 380) / (760 - 380)) * pw;
  const Y = (n) => m.top + ((yMax - n) / (yMax - yMin)) * ph;
  const step = yMax - yMin > 0.2 ? 0.1 : 0.05;
  const levels = [];
  for (let v = Math.ceil(yMin / step - 1e-9) * step; v <= yMax + 0.001; v += step) levels.push(v);
  yGrid(ctx, m, pw, Y, levels, 3);
  ctx.setLineDash([4, 4]);
  ctx.strokeStyle = '#555';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'bottom';
  for (const [wl, label] of LINES) {
    ctx.beginPath(); ctx.moveTo(X(wl), m.top); ctx.lineTo(X(wl), m.top + ph); ctx.stroke();
    ctx.fillText(label, X(wl), m.top);
  }
  ctx.setLineDash([]);
  ctx.textBaseline = 'top';
  for (const wl of [400, 500, 600, 700]) ctx.fillText(String(wl), X(wl), m.top + ph + 3);
  axisTitles(ctx, W, H, m, 'Wavelength (nm)', 'n(λ)');
  polyline(ctx, pts.map((p) => p[0]), ns, X, Y, '#4fc3f7');
}
