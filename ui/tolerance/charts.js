// The tolerancing charts, drawn as SVG text: the sensitivity bar chart (the
// studio's, the result panel's and the inverse panel's forms) and the Monte
// Carlo histogram or cumulative curve (studio and result panel forms).
import { esc, isNum } from '../optim/common.js';
import { niceAxisTicks } from './specs.js';
import { tickLabels } from '../panels/draw.js';

const AXIS = '#555';
const LABEL = '#A0A0A0';
const SENS_CAPTION = 'ΔRMS (µm)';
const MC_CAPTION = 'RMS Spot Radius (µm)';

let measureCtx = null;
function textWidth(text, font) {
  measureCtx ??= document.createElement('canvas').getContext('2d');
  measureCtx.font = font;
  return measureCtx.measureText(text).width;
}

function boxSize(box, fallbackW, fallbackH) {
  return [box.clientWidth > 0 ? box.clientWidth : fallbackW, box.clientHeight > 0 ? box.clientHeight : fallbackH];
}

function svgOpen(W, H, cls) {
  return `<svg class="${cls}" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}" style="display:block">`;
}

const txt = (x, y, text, attrs = '') => `<text x="${x.toFixed(1)}" y="${y.toFixed(1)}" ${attrs}>${esc(text)}</text>`;
const line = (x1, y1, x2, y2, stroke, extra = '') => `<line x1="${x1.toFixed(1)}" y1="${y1.toFixed(1)}" x2="${x2.toFixed(1)}" y2="${y2.toFixed(1)}" stroke="${stroke}" ${extra}/>`;

// ---- sensitivity bars -------------------------------------------------------------------------

export function studioBarColour(v, maxX) {
  if (v > 0.6 * maxX) return '#c04030';
  if (v > 0.3 * maxX) return '#c07030';
  return '#4a9d6a';
}

// variant: 'studio' (18 px rows), 'panel' (graded colours, values written),
// 'inverse' (rows fitted to the height, names cut at 16 characters).
export function drawSensitivityChart(box, answer, variant = 'studio') {
  if (!box) return;
  const rows = Array.isArray(answer?.rows) ? answer.rows : [];
  const n = rows.length;
  const font = variant === 'panel' ? '8px monospace' : '9px sans-serif';
  const shortName = (name) => {
    const s = String(name ?? '');
    return variant === 'inverse' && s.length > 16 ? `${s.slice(0, 15)}…` : s;
  };
  const names = rows.map((r) => shortName(r.name));
  const left = n > 0 ? Math.ceil(Math.max(...names.map((t) => textWidth(t, font)))) + 8 : 40;
  const top = 6;
  const bottom = 30;
  const [W, boxH] = boxSize(box, 400, 200);
  let rowH = 18;
  let barH = 12;
  let H = variant === 'inverse' ? boxH : Math.max(boxH, top + bottom + n * rowH);
  if (variant === 'inverse') {
    rowH = n > 0 ? (H - top - bottom) / n : 18;
    barH = Math.max(4, Math.min(20, 0.65 * rowH));
  }
  if (n === 0) H = Math.max(boxH, 80);
  const right = variant === 'panel' ? 44 : 12;
  const plotW = Math.max(10, W - left - right);
  const plotBottom = n > 0 ? top + n * rowH : H - bottom;
  const worst = rows.map((r) => (isNum(r.worst_case) ? r.worst_case : 0));
  const maxX = Math.max(n > 0 ? Math.max(...worst) : 0, 1e-15) * 1000;
  const parts = [svgOpen(W, Math.max(H, plotBottom + bottom), `tol-sens-chart tol-sens-${variant}`)];
  parts.push(line(left, top, left, plotBottom, AXIS), line(left, plotBottom, left + plotW, plotBottom, AXIS));
  const across = n > 0 ? niceAxisTicks(0, maxX, 5) : [];
  tickLabels(across).forEach((text, i) => {
    const x = left + (across[i] / maxX) * plotW;
    parts.push(line(x, plotBottom, x, plotBottom + 3, AXIS));
    parts.push(txt(x, plotBottom + 12, text, `font-size="8" fill="${LABEL}" text-anchor="middle" class="tol-tick"`));
  });
  parts.push(txt(left + plotW / 2, plotBottom + 25, SENS_CAPTION, `font-size="9" fill="${LABEL}" text-anchor="middle" class="tol-caption"`));
  rows.forEach((r, i) => {
    const v = worst[i] * 1000;
    const y = top + i * rowH + (rowH - barH) / 2;
    let len = (v / maxX) * plotW;
    let colour = studioBarColour(v, maxX);
    if (variant === 'panel') {
      const f = v / maxX;
      colour = `hsl(${(120 - 120 * f).toFixed(1)}, 70%, 45%)`;
      len = Math.max(1, len);
    }
    parts.push(txt(left - 4, y + barH / 2 + 3, names[i], `font-size="${variant === 'panel' ? 8 : 9}" fill="${LABEL}" text-anchor="end"${variant === 'panel' ? ' font-family="monospace"' : ''}`));
    parts.push(`<rect class="tol-bar" data-name="${esc(r.name)}" x="${left}" y="${y.toFixed(1)}" width="${len.toFixed(1)}" height="${barH.toFixed(1)}" fill="${colour}"/>`);
    if (variant === 'panel') parts.push(txt(left + len + 3, y + barH / 2 + 3, v.toFixed(2), `font-size="8" fill="${LABEL}" class="tol-bar-value"`));
  });
  parts.push('</svg>');
  box.innerHTML = parts.join('');
}

// ---- Monte Carlo ---------------------------------------------------------------------------------

// Share of the samples whose bin passes the limit (µm): bins by their centre
// in the studio, by their left edge in the result panel.
export function passYield(answer, limitUm, byCentre) {
  const n = answer?.n_samples;
  const bins = answer?.hist_bins ?? [];
  const counts = answer?.hist_counts ?? [];
  if (!(n > 0)) return 0;
  const w = binWidth(bins);
  let sum = 0;
  counts.forEach((c, i) => {
    const x = (byCentre ? bins[i] + w / 2 : bins[i]) * 1000;
    if (x <= limitUm) sum += c;
  });
  return sum / n;
}

function binWidth(bins) {
  const w = bins.length > 1 ? bins[1] - bins[0] : 0;
  return isNum(w) && w !== 0 ? w : 1e-9;
}

// The count axis of a histogram: whole-number ticks on a 1-2-5 step, at
// most five steps, up to the first tick above the tallest bar (which so
// always ends below the top of the axis).
export function countAxis(tallest) {
  const n = isNum(tallest) && tallest > 0 ? tallest : 1;
  let step = 1;
  for (let scale = 1; ; scale *= 10) {
    const fit = [1, 2, 5].map((m) => m * scale).find((s) => Math.floor(n / s) + 1 <= 5);
    if (fit) { step = fit; break; }
  }
  const top = (Math.floor(n / step) + 1) * step;
  const ticks = [];
  for (let t = 0; t <= top; t += step) ticks.push(t);
  return { top, ticks };
}

// opts: { cdf, passLimit (µm), variant: 'studio' | 'panel' }
export function drawMonteCarloChart(box, answer, { cdf = false, passLimit = 0, variant = 'studio' } = {}) {
  if (!box) return;
  const [W, H] = boxSize(box, 400, 220);
  const studio = variant === 'studio';
  const left = 40;
  const right = 12;
  const top = 16;
  const bottom = 30;
  const plotW = Math.max(10, W - left - right);
  const plotH = Math.max(10, H - top - bottom);
  const y0 = top + plotH;
  const bins = Array.isArray(answer?.hist_bins) ? answer.hist_bins : [];
  const counts = Array.isArray(answer?.hist_counts) ? answer.hist_counts : [];
  const nBins = Math.min(bins.length, counts.length);
  const parts = [svgOpen(W, H, `tol-mc-chart tol-mc-${variant}`)];
  parts.push(line(left, top, left, y0, AXIS), line(left, y0, left + plotW, y0, AXIS));
  parts.push(txt(left + plotW / 2, H - 4, MC_CAPTION, `font-size="9" fill="${LABEL}" text-anchor="middle" class="tol-caption"`));
  const yCaption = cdf ? 'Cumulative' : 'Count';
  parts.push(`<text x="10" y="${(top + plotH / 2).toFixed(1)}" font-size="9" fill="${LABEL}" text-anchor="middle" transform="rotate(-90 10 ${(top + plotH / 2).toFixed(1)})" class="tol-ycaption">${yCaption}</text>`);
  if (nBins === 0 || !(answer?.n_samples > 0)) {
    parts.push('</svg>');
    box.innerHTML = parts.join('');
    return;
  }
  const w = binWidth(bins);
  const lo = bins[0] * 1000;
  const hi = (bins[nBins - 1] + w) * 1000;
  const span = hi - lo || 1;
  const X = (um) => left + ((um - lo) / span) * plotW;
  const across = niceAxisTicks(lo, hi, 5);
  tickLabels(across).forEach((text, i) => {
    const t = across[i];
    parts.push(line(X(t), y0, X(t), y0 + 3, AXIS));
    parts.push(txt(X(t), y0 + 12, text, `font-size="8" fill="${LABEL}" text-anchor="middle" class="tol-tick"`));
  });
  const counted = countAxis(Math.max(1, ...counts.slice(0, nBins)));
  const yTop = cdf ? 1 : counted.top;
  const Y = (f) => y0 - f * plotH;
  const yTicks = cdf ? (studio ? [0, 0.2, 0.4, 0.6, 0.8, 1.0] : [0.2, 0.4, 0.6, 0.8, 1.0]) : counted.ticks;
  for (const t of yTicks) {
    const label = cdf ? t.toFixed(1) : String(t);
    parts.push(txt(left - 4, Y(t / yTop) + 3, label, `font-size="8" fill="${LABEL}" text-anchor="end" class="tol-ytick"`));
  }
  const n = answer.n_samples;
  if (cdf) {
    let run = 0;
    let d = `M${X(lo).toFixed(1)},${y0.toFixed(1)}`;
    for (let i = 0; i < nBins; i += 1) {
      run += counts[i];
      const y = Y(run / n);
      d += ` L${X(bins[i] * 1000).toFixed(1)},${y.toFixed(1)} L${X((bins[i] + w) * 1000).toFixed(1)},${y.toFixed(1)}`;
    }
    d += ` L${(left + plotW).toFixed(1)},${y0.toFixed(1)}`;
    parts.push(studio
      ? `<path class="tol-cdf" d="${d} Z" fill="#3a6a9a" fill-opacity="0.3" stroke="#4a8ebd"/>`
      : `<path class="tol-cdf" d="${d}" fill="none" stroke="#4a9eff"/>`);
  } else {
    for (let i = 0; i < nBins; i += 1) {
      if (studio && !(counts[i] > 0)) continue;
      const h = (counts[i] / yTop) * plotH;
      const x = studio ? left + i * (plotW / nBins) : X(bins[i] * 1000);
      const bw = studio ? plotW / nBins - 0.5 : Math.max(0, X((bins[i] + w) * 1000) - X(bins[i] * 1000) - 1);
      parts.push(`<rect class="tol-hist-bar" x="${x.toFixed(1)}" y="${(y0 - h).toFixed(1)}" width="${bw.toFixed(1)}" height="${h.toFixed(1)}" fill="${studio ? '#4a8ebd' : '#4a9eff'}"${studio ? '' : ' fill-opacity="0.7"'}/>`);
    }
  }
  if ((studio || !cdf) && isNum(answer.p90)) {
    const x = X(answer.p90 * 1000);
    const colour = studio ? '#e88' : '#FFA726';
    parts.push(line(x, top, x, y0, colour, 'stroke-dasharray="4,3" class="tol-p90"'));
    parts.push(txt(x + 2, top - 4, 'P90', `font-size="8" fill="${colour}"`));
  }
  if (passLimit > 0 && passLimit >= lo && passLimit <= hi) {
    const x = X(passLimit);
    const colour = studio ? '#5dba7d' : '#66BB6A';
    const y = passYield(answer, passLimit, studio) * 100;
    const label = studio ? `Yield ${y.toFixed(1)}%` : `${Math.round(y)}%`;
    parts.push(line(x, top, x, y0, colour, 'stroke-dasharray="4,3" class="tol-pass"'));
    parts.push(txt(Math.min(x + 3, left + plotW - 60), top + 10, label, `font-size="9" fill="${colour}" class="tol-yield"`));
  }
  parts.push('</svg>');
  box.innerHTML = parts.join('');
}
