// Analysis modes: titles, pop-up sizes, paddings and the registry of the
// renderers that later modules plug in with `registerMode`.

export const ANALYSIS_LABELS = {
  mtf: 'MTF',
  'spot-diagram': 'Spot Diagram',
  'spot-grid': 'Spot Grid',
  'ray-fan': 'Ray Fan',
  vignetting: 'Vignetting',
  distortion: 'Distortion',
  seidel: 'Seidel Aberrations',
  pickups: 'Pickups',
  solves: 'Solves',
  'surface-properties': 'Surface Properties',
  'system-properties': 'System Properties',
  'depth-of-focus': 'Depth of Focus',
  'mtf-at-frequency': 'MTF at Frequency',
  'through-focus-psf': 'Through-Focus PSF',
  summary: 'Aberration Summary',
  chromatic: 'Chromatic Aberration',
  wavefront: 'Wavefront / OPD',
  psf: 'PSF',
  'encircled-energy': 'Encircled Energy',
  ghost: 'Ghost Analysis',
  'rel-illumination': 'Relative Illumination',
  variables: 'Variables',
  'merit-function': 'Merit Function',
  'opt-dls': 'DLS Optimizer',
  'opt-nelder-mead': 'Nelder-Mead Optimizer',
  'opt-de': 'Differential Evolution',
  'opt-hybrid': 'Hybrid DE+DLS',
  'opt-studio': 'Optimization Studio',
  'tol-studio': 'Tolerance Studio',
  'tol-table': 'Tolerance Table',
  'inv-sensitivity': 'Inverse Sensitivity',
  'tol-budget': 'Budget',
  'tol-sensitivity': 'Sensitivity Analysis',
  'tol-monte-carlo': 'Monte Carlo',
  wavelengths: 'Wavelengths',
  fields: 'Fields',
  aperture: 'Aperture',
  'glass-catalog': 'Glass Catalog',
  'custom-glasses': 'Custom Glasses',
  'coating-catalog': 'Coating Catalog',
  'custom-coating': 'Custom Coating',
  'glass-picker': 'Glass Picker',
  'coating-picker': 'Coating Picker',
  'through-focus-mtf': 'Through-Focus MTF',
  layout: '2D Layout',
  'surface-table': 'Surface Table',
  'system-tree': 'System Tree',
};

export function modeTitle(mode) {
  return ANALYSIS_LABELS[mode] ?? String(mode);
}

// Modes that are not redrawn after new answers.
const NOT_REFRESHED = new Set(['ghost', 'aperture', 'surface-table', 'system-tree']);

// Padding (and clipping) applied before drawing; others style themselves.
const PADDED_4 = new Set(['spot-diagram', 'spot-grid', 'ray-fan', 'psf', 'chromatic', 'seidel', 'distortion',
  'vignetting', 'rel-illumination', 'encircled-energy', 'summary']);
const PADDED_0 = new Set(['system-properties', 'depth-of-focus', 'mtf-at-frequency', 'through-focus-psf', 'ghost']);

export const MEASURED_MODES = new Set(['opt-studio', 'tol-studio', 'tol-table', 'inv-sensitivity', 'tol-budget',
  'tol-sensitivity', 'tol-monte-carlo', 'variables']);
export const HIDDEN_FIRST_MODES = new Set(['glass-catalog', 'coating-catalog']);

// Minimum width of the measured modes (the height rule is shared).
const MEASURED_MIN_W = {
  variables: 420, 'opt-studio': 540, 'tol-studio': 700, 'tol-table': 600, 'inv-sensitivity': 700,
  'tol-budget': 550, 'tol-sensitivity': 600, 'tol-monte-carlo': 600,
};

// Fixed pop-up sizes as functions of the window's inner size.
const FIXED_SIZES = {
  wavelengths: (vw, vh) => [320, Math.min(vh - 60, 380)],
  fields: (vw, vh) => [320, Math.min(vh - 60, 380)],
  aperture: (vw, vh) => [360, Math.min(vh - 60, 500)],
  'glass-catalog': (vw, vh) => [Math.min(vw - 40, 860), Math.min(vh - 60, 680)],
  'custom-glasses': (vw, vh) => [Math.min(vw - 40, 760), Math.min(vh - 60, 500)],
  'coating-catalog': (vw, vh) => [Math.min(vw - 40, 820), Math.min(vh - 60, 680)],
  'custom-coating': (vw, vh) => [Math.min(vw - 40, 560), Math.min(vh - 60, 680)],
  'glass-picker': (vw, vh) => [Math.min(vw - 40, 360), Math.min(vh - 80, 520)],
  'coating-picker': (vw, vh) => [Math.min(vw - 40, 360), Math.min(vh - 80, 520)],
  'through-focus-mtf': (vw, vh) => [Math.min(vw - 40, 520), Math.min(vh - 60, 420)],
  layout: (vw, vh) => [Math.min(vw - 40, 700), Math.min(vh - 60, 480)],
};

// Default pop-up size: that of the right panel, with floors.
export function defaultPopupSize() {
  const right = document.getElementById('right-panel');
  if (!right) return [480, 400];
  const r = right.getBoundingClientRect();
  return [Math.max(360, Math.round(r.width)), Math.max(280, Math.round(r.height))];
}

// Height of a measured mode's pop-up; the Variables table, a list that
// grows with the design, takes the height of its content (`natural`).
export function measuredPopupHeight(mode, vh, natural = 0) {
  if (mode === 'variables') return Math.min(vh - 60, Math.max(240, Math.round(natural) + 40));
  const floor = mode === 'opt-studio' ? 640 : 680;
  return Math.min(vh - 60, Math.max(floor, Math.round(0.82 * vh)));
}

// Width of a measured mode's pop-up from the drawn content's natural width.
export function measuredPopupWidth(mode, vw, natural) {
  return Math.min(vw - 40, Math.max(MEASURED_MIN_W[mode] ?? 700, Math.round(natural || 0)));
}

// Pop-up size of a mode that is not measured. `natural` is the natural width of
// the copied table or tree (0 when there is none).
export function popupSize(mode, vw, vh, natural = 0) {
  if (FIXED_SIZES[mode]) return FIXED_SIZES[mode](vw, vh);
  if (mode === 'surface-table') {
    const w = natural > 0 ? Math.max(560, natural + 24) : 640;
    return [Math.min(vw - 40, w), Math.min(vh - 60, Math.max(320, Math.round(0.6 * vh)))];
  }
  if (mode === 'system-tree') {
    const w = natural > 0 ? Math.max(260, natural + 24) : 300;
    return [Math.min(vw - 40, w), Math.min(vh - 60, Math.max(280, Math.round(0.55 * vh)))];
  }
  return defaultPopupSize();
}

export function isDefaultSizeMode(mode) {
  return !FIXED_SIZES[mode] && !MEASURED_MODES.has(mode) && mode !== 'surface-table' && mode !== 'system-tree';
}

// Renderers by mode. A registered entry may override `refreshed`, `padding`
// and `popupSize` (a function (vw, vh) -> [w, h]).
const modeRegistry = new Map();

export function registerMode(key, spec = {}) {
  if (!key || typeof key !== 'string') return;
  const previous = modeRegistry.get(key) ?? {};
  modeRegistry.set(key, { ...previous, ...spec });
  if (spec.title && !ANALYSIS_LABELS[key]) ANALYSIS_LABELS[key] = String(spec.title);
  if (typeof spec.popupSize === 'function') FIXED_SIZES[key] = spec.popupSize;
}

export function registeredMode(key) {
  return modeRegistry.get(key) ?? null;
}

export function isRefreshed(mode) {
  if (!(mode in ANALYSIS_LABELS) && !modeRegistry.has(mode)) return false;
  const spec = modeRegistry.get(mode);
  if (spec && typeof spec.refreshed === 'boolean') return spec.refreshed;
  return !NOT_REFRESHED.has(mode);
}

// Applies the padding rule of a mode before it is drawn.
export function applyModePadding(el, mode) {
  const spec = modeRegistry.get(mode);
  if (spec && spec.padding != null) {
    el.style.padding = typeof spec.padding === 'number' ? `${spec.padding}px` : String(spec.padding);
    el.style.overflow = 'hidden';
    return;
  }
  if (PADDED_4.has(mode)) { el.style.padding = '4px'; el.style.overflow = 'hidden'; }
  else if (mode === 'wavefront') { el.style.padding = '0'; el.style.overflow = 'hidden'; }
  else if (PADDED_0.has(mode)) el.style.padding = '0';
}
