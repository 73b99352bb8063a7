// The Pupil Sampling window: the spot diagram's pupil pattern and count, a
// diagram of the exact points the tracer launches and their number.
import { ENTRY_ATTRS, readEntryInput } from '../shell/entry.js';
import { callShell } from '../app/shell_link.js';
import { samplingState } from '../app/refresh.js';
import { h } from './dom.js';

export const _SAMPLING_OPTIONS = Object.freeze([
  { value: 'hexapolar', label: 'Hexapolar', countLabel: 'Rings', def: 6, min: 1, max: 10 },
  { value: 'gaussian_quadrature', label: 'Gaussian Quadrature', countLabel: 'Rings', def: 5, min: 1, max: 6 },
  { value: 'polar', label: 'Polar Grid', countLabel: 'Rays', def: 100, min: 50, max: 500 },
]);

export const _SAMPLING_DESC = Object.freeze({
  hexapolar: 'Concentric hexagonal rings: ring k has 6k rays. Standard in professional optical design software.',
  gaussian_quadrature: 'Radially optimal quadrature (G. W. Forbes, 1988): 3 rays per ring at optimal radii. Fewer rays, high accuracy for smooth pupils.',
  polar: 'Uniform polar grid. Simple and predictable, but less efficient than hexapolar for the same ray count.',
});

const POLAR_NOTE = 'Each blue dot is one ray — the diagram shows the exact count that will be launched. The input value is a target; the tracer rounds to the nearest valid ring configuration.';

// Ring radii of the Gaussian quadrature, three decimals.
const GQ_RADII = [
  [0.707], [0.460, 0.888], [0.336, 0.707, 0.942], [0.264, 0.574, 0.819, 0.965],
  [0.217, 0.480, 0.707, 0.877, 0.976], [0.184, 0.412, 0.617, 0.787, 0.911, 0.983],
];

const optionOf = (pattern) => _SAMPLING_OPTIONS.find((o) => o.value === pattern) ?? _SAMPLING_OPTIONS[0];

function polarRings(n) {
  const np = Math.max(7, n);
  const R = Math.max(1, Math.floor(Math.sqrt(np / Math.PI)));
  const P = Math.max(3, Math.floor(np / R));
  const counts = [];
  for (let k = 1; k <= R; k++) counts.push(Math.max(3, Math.floor((P * k) / R)));
  return { R, counts };
}

// Pupil points [x, y] (unit pupil) of a pattern.
export function samplingPoints(pattern, n) {
  const pts = [];
  if (pattern === 'gaussian_quadrature') {
    const radii = GQ_RADII[Math.max(1, Math.min(6, n)) - 1];
    for (const r of radii) for (let i = 0; i < 3; i++) {
      const a = (2 * Math.PI * i) / 3;
      pts.push([r * Math.cos(a), r * Math.sin(a)]);
    }
    return pts;
  }
  pts.push([0, 0]);
  if (pattern === 'polar') {
    const { R, counts } = polarRings(n);
    counts.forEach((count, idx) => {
      const r = (idx + 1) / R;
      for (let i = 0; i < count; i++) {
        const a = (2 * Math.PI * i) / count;
        pts.push([r * Math.cos(a), r * Math.sin(a)]);
      }
    });
    return pts;
  }
  for (let k = 1; k <= n; k++) {
    for (let i = 0; i < 6 * k; i++) {
      const a = (2 * Math.PI * i) / (6 * k);
      pts.push([(k / n) * Math.cos(a), (k / n) * Math.sin(a)]);
    }
  }
  return pts;
}

export function _samplingRayCount(pattern, n) {
  if (pattern === 'gaussian_quadrature') return 3 * n;
  if (pattern === 'polar') return 1 + polarRings(n).counts.reduce((a, b) => a + b, 0);
  return 1 + 3 * n * (n + 1);
}

export function _samplingDiagramSvg(pattern, n) {
  const pts = samplingPoints(pattern, n);
  const r = pts.length > 100 ? 1 : (pts.length > 40 ? 1.5 : 2);
  const dots = pts.map(([x, y]) =>
    `<circle cx="${(36 + x * 31).toFixed(3)}" cy="${(36 + y * 31).toFixed(3)}" r="${r}" fill="#4fc3f7" opacity="0.85"/>`).join('');
  return `<svg class="sampling-diagram" xmlns="http://www.w3.org/2000/svg" width="72" height="72" viewBox="0 0 72 72">`
    + `<circle cx="36" cy="36" r="31" fill="none" stroke="#2a2a2a" stroke-width="1.5"/>${dots}</svg>`;
}

function buildSamplingWindow(content) {
  const opt = () => optionOf(samplingState.pattern);
  const drop = h('div');
  drop.innerHTML = callShell('_cdropHtml', 'sampling-pattern', _SAMPLING_OPTIONS.map((o) => ({ value: o.value, label: o.label })),
    opt().value) ?? '';
  const diagram = h('div', { class: 'sampling-diagram-host', style: { display: 'flex', justifyContent: 'center', margin: '8px 0' } });
  const desc = h('div', { class: 'sampling-desc', style: { fontSize: '10px', color: '#909090', lineHeight: '1.5' } });
  const countLabel = h('span', { class: 'sampling-count-label', style: { fontSize: '11px', color: '#A0A0A0' } });
  const input = h('input', { ...ENTRY_ATTRS, class: 'sampling-n', style: { width: '46px', background: '#2D2D2D', border: '1px solid #3A3A3A', color: '#D0D0D0', padding: '2px 4px', fontSize: '11px' } });
  const countLine = h('div', { class: 'sampling-count', style: { textAlign: 'right', fontFamily: 'monospace', fontSize: '10.5px', color: '#A0A0A0', marginTop: '4px' } });
  const note = h('div', { class: 'sampling-note', style: { fontSize: '9.5px', color: '#808080', marginTop: '4px', lineHeight: '1.4' } }, POLAR_NOTE);
  const redraw = () => {
    diagram.innerHTML = _samplingDiagramSvg(samplingState.pattern, samplingState.n);
    countLine.textContent = `${_samplingRayCount(samplingState.pattern, samplingState.n)} rays · max ${opt().max}`;
  };
  const showPattern = () => {
    desc.textContent = _SAMPLING_DESC[opt().value];
    countLabel.textContent = opt().countLabel;
    input.value = String(samplingState.n);
    input.min = String(opt().min);
    input.max = String(opt().max);
    note.style.display = opt().value === 'polar' ? '' : 'none';
    redraw();
  };
  const dropEl = drop.firstElementChild;
  if (dropEl) {
    callShell('_wireCdrop', dropEl, (value) => {
      const o = optionOf(value);
      samplingState.pattern = o.value;
      samplingState.n = o.def;
      showPattern();
    });
  }
  const COUNT_RULE = { integer: true, min: 1 };
  const take = (v) => {
    samplingState.n = Math.max(opt().min, Math.min(opt().max, v));
    redraw();
  };
  // Read whole on commit: "22,5" typed key by key never leaves "22" taken.
  input.addEventListener('change', () => {
    const v = readEntryInput(input, `Sampling ${opt().countLabel}`, COUNT_RULE, { kept: String(samplingState.n) });
    if (v !== undefined) take(v);
  });
  const apply = h('button', { type: 'button', class: 'sampling-apply', style: { marginTop: '10px', width: '100%', padding: '5px', background: '#1f3a24', color: '#81C784', border: '1px solid #2e5a36', borderRadius: '3px' } }, 'Apply');
  apply.addEventListener('click', () => {
    callShell('requestBackendTrace');
    const popup = content.closest('.popup-panel');
    if (popup) callShell('closePopupPanel', popup);
  });
  content.replaceChildren(h('div', { class: 'sampling-window', style: { fontSize: '11px', width: '216px' } },
    dropEl ?? drop, diagram, desc,
    h('div', { style: { display: 'flex', alignItems: 'center', gap: '8px', marginTop: '8px' } }, countLabel, input),
    countLine, note, apply));
  showPattern();
}

export function showSamplingWindow() {
  callShell('_openToolWindow', 'sampling', 'Pupil Sampling', 240, buildSamplingWindow);
}
