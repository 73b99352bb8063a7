// Shared pieces of the diffraction panels: what they read of the design and
// the answer caches, the charting library, and the chart styling they share.
import { design, serializeSurface, primaryWavelengthNm, primaryWavelengthIndex } from '../app/model.js';
import { caches, fieldModeArgs, WAVEFRONT_GRID } from '../app/refresh.js';
import { fieldLabel } from '../editor/ops.js';
import { isNum, list, htmlEl, add } from '../panels/draw.js';

// `fieldModeArgs()`: the field keys every request about a field sends, so an
// object height is read as one.
export { caches, design, fieldLabel, fieldModeArgs, WAVEFRONT_GRID };

// The charting library, looked up at call time (null when it did not load).
export function chartLib() {
  const C = window.Chart;
  return typeof C === 'function' ? C : null;
}

// The design as every command takes it: the rows after the object row.
export function commandSurfaces() {
  return design.surfaceData.filter((r) => !r.isObj).map((r) => serializeSurface(r, design.systemState));
}

// Field values of the design.
export function fieldValues() {
  return list(design.systemState.fields);
}

export function fieldValue(i) {
  const v = fieldValues()[i];
  return isNum(v) ? v : 0;
}

// F-number of the cached paraxial answer, 8.0 when there is none.
export function cachedFNumber() {
  const f = caches.paraxial?.fno;
  return isNum(f) ? f : 8.0;
}

export function cachedEfl() {
  const f = caches.paraxial?.efl;
  return isNum(f) ? f : 50.0;
}

// Wavelengths in nm ([587.6] without any) and the primary index.
export function wavelengthsNm() {
  const wl = list(design.systemState.wavelengths);
  return wl.length > 0 ? wl : [587.6];
}

// The primary wavelength in nm: wavelengths[primaryWavelength] (index 1 when
// unset), 587.6 nm when that entry is missing.
export { primaryWavelengthNm, primaryWavelengthIndex as primaryIndex };

export {
  UNDERSAMPLED_TEXT, UNDERSAMPLED_COLOUR, isUndersampled, undersampledNotice,
} from '../panels/undersampled.js';

// The first field's wavefront answer, or null.
export function firstWavefront() {
  const wf = caches.wavefront;
  return Array.isArray(wf) && wf[0] ? wf[0] : null;
}

// Answers that belong to one set of wavefront answers: emptied whenever the
// refresh (or a restored trace cache) replaces the list they were made from.
const owners = new Map();
export function ownedBy(cacheKey, empty) {
  if (owners.get(cacheKey) !== caches.wavefront) {
    owners.set(cacheKey, caches.wavefront);
    caches[cacheKey] = empty();
  }
  return caches[cacheKey];
}

// The "nothing to draw yet" notice of a panel.
export function placeholder(el, title, message = 'Requires backend computation') {
  const box = htmlEl('div');
  box.className = 'panel-placeholder';
  for (const [cls, text] of [['placeholder-icon', '○'], ['placeholder-title', title], ['placeholder-msg', message]]) {
    const d = htmlEl('div', null, text);
    d.className = cls;
    box.appendChild(d);
  }
  el.replaceChildren(box);
}

// An n × n raster as one image element: `colourAt(i)` answers [r, g, b] for
// pixel i (row-major, row 0 at the top) or null to leave it transparent.
// Pixels stay square and crisp at any size.
export function rasterImage(parent, x, y, size, n, colourAt, attrs = {}) {
  const canvas = document.createElement('canvas');
  canvas.width = n;
  canvas.height = n;
  const ctx = canvas.getContext('2d');
  const image = ctx.createImageData(n, n);
  const px = image.data;
  let lit = 0;
  for (let i = 0; i < n * n; i++) {
    const c = colourAt(i);
    if (!c) continue;
    const o = 4 * i;
    px[o] = c[0]; px[o + 1] = c[1]; px[o + 2] = c[2]; px[o + 3] = 255;
    lit += 1;
  }
  ctx.putImageData(image, 0, 0);
  return add(parent, 'image', {
    x, y, width: size, height: size, href: canvas.toDataURL('image/png'), preserveAspectRatio: 'none',
    style: 'image-rendering:pixelated', 'data-size': n, 'data-lit': lit, ...attrs,
  });
}

// ---- chart styling -------------------------------------------------------------

const AXIS_TITLE = { color: '#606060', font: { size: 9 } };
const TICKS = { color: '#A0A0A0', font: { size: 9 } };
const GRID = { color: '#2A2A2A' };

export function axis(title, extra = {}) {
  const { ticks = {}, ...rest } = extra;
  return {
    type: 'linear',
    title: { display: true, text: title, ...AXIS_TITLE },
    grid: GRID,
    ticks: { ...TICKS, ...ticks },
    ...rest,
  };
}

// The MTF value axis of every MTF chart: an MTF lies in 0…1, so the axis ends
// at 1, its last tick, and every tick is written with one decimal.
export function mtfAxis() {
  return axis('MTF', { min: 0, max: 1, ticks: { stepSize: 0.2, callback: (v) => Number(v).toFixed(1) } });
}

// Tooltip line " label: 0.123".
export function tooltipLine(ctx) {
  const v = ctx.parsed?.y;
  return ` ${ctx.dataset.label}: ${isNum(v) ? v.toFixed(3) : '—'}`;
}

// Fills the canvas with the plot background before anything is drawn, so an
// exported image of the chart is what the screen shows.
export const backgroundPlugin = {
  id: 'kestrumBackground',
  beforeDraw(chart) {
    const { ctx, width, height } = chart;
    ctx.save();
    ctx.globalCompositeOperation = 'destination-over';
    ctx.fillStyle = '#1A1A1A';
    ctx.fillRect(0, 0, width, height);
    ctx.restore();
  },
};

// Redraws a chart from its data and options at once. Only a chart's first
// drawing is animated: an entry animation still running is ended first, as a
// direct update leaves the line paths of the animation's current frame on
// the canvas (curves squashed towards the axis until the next resize). With
// no animation options an update also costs half as much (Chart.js resolves
// them for every point even when told not to animate).
export function drawAtOnce(chart) {
  chart.stop();
  chart.options.animation = false;
  chart.update('none');
}

// A Chart.js dataset from the page's dataset record.
export function chartDataset(d) {
  return {
    label: d.label,
    data: d.data,
    borderColor: d.color,
    backgroundColor: d.color,
    borderWidth: d.width,
    borderDash: d.dash ?? [],
    tension: d.tension ?? 0.1,
    pointRadius: 0,
    pointHoverRadius: 3,
    fill: false,
  };
}
