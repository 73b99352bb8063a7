// Sample designs loaded by the ribbon and the start card, and the special
// glasses some of them need. The design editor adds the remaining samples
// to PRESETS.
import { design } from './model.js';
import { bridge, callShell } from './shell_link.js';
import { caches, flashStatus } from './refresh.js';
import { confirmProceed, markSaved, refreshAll, resetHistory } from './history.js';
import { setCurrentPath } from './design_files.js';

export const PRESET_CUSTOM_GLASSES = Object.freeze({
  Germanium: { b1: 15.024, c1: 1e-6, b2: 0, c2: 1, b3: 0, c3: 1 },
  ZnSe: { b1: 4.774, c1: 1e-6, b2: 0, c2: 1, b3: 0, c3: 1 },
  Cornea: { b1: 0.8934, c1: 1e-6, b2: 0, c2: 1, b3: 0, c3: 1 },
  AqueousHumor: { b1: 0.7849, c1: 1e-6, b2: 0, c2: 1, b3: 0, c3: 1 },
  VitreousHumor: { b1: 0.7849, c1: 1e-6, b2: 0, c2: 1, b3: 0, c3: 1 },
  CrystallineLens: { b1: 1.0164, c1: 1e-6, b2: 0, c2: 1, b3: 0, c3: 1 },
  'N-CAF2': { b1: 0.5675888, c1: 0.002526437, b2: 0.4710914, c2: 0.010078343, b3: 3.8484723, c3: 1200.554 },
  SiO2_248nm: { b1: 0.6961663, c1: 0.004679, b2: 0.4079426, c2: 0.013512, b3: 0.8974794, c3: 97.934 },
});

export const PRESET_GLASS_DEPS = Object.freeze({
  'ir-triplet': ['Germanium', 'ZnSe'],
  'navarro-eye': ['Cornea', 'AqueousHumor', 'VitreousHumor', 'CrystallineLens'],
  'objective-60x': ['N-CAF2'],
  'uv-projection': ['SiO2_248nm'],
});

// Answers a promise that settles once every registration has been answered.
export function registerPresetGlasses(names) {
  const b = bridge();
  if (!b) return Promise.resolve();
  const sent = [];
  for (const name of names ?? []) {
    const g = PRESET_CUSTOM_GLASSES[name];
    if (!g) continue;
    sent.push(b.invoke('register_custom_glass', { name, b1: g.b1, b2: g.b2, b3: g.b3, c1: g.c1, c2: g.c2, c3: g.c3 }).catch(() => {}));
  }
  return Promise.all(sent);
}

const S = (radius, thick, glass, sd, extra = {}) => ({ type: 'Standard', radius, thick, glass, sd, detail: '', ...extra });
const OBJECT = () => ({ ...S(Infinity, Infinity, '', 0.0, { isObj: true }), detail: 'Collimated' });

// key -> () => { surfaces, state }
export const PRESETS = {
  'cooke-triplet': () => ({
    surfaces: [
      OBJECT(),
      S(22.01359, 3.25896, 'N-SK16', 7.5),
      S(-435.76044, 6.00755, '', 7.5),
      S(-22.21328, 0.99997, 'F2', 5.5),
      S(20.29192, 4.75041, '', 5.0, { isSto: true }),
      S(79.6836, 2.95208, 'N-SK16', 5.5),
      S(-18.39533, 42.20778, '', 8.0),
      S(Infinity, 0.0, '', 22.0, { isImg: true }),
    ],
    state: { wavelengths: [480, 550, 650], primaryWavelength: 1, fields: [0, 14, 20], apertureType: 'EPD', apertureValue: 10.0 },
  }),
  hubble: () => ({
    surfaces: [
      OBJECT(),
      S(Infinity, 4910.01016, '', 1200.0),
      { ...S(-11040.02286, -4910.01016, 'MIRROR', 1200.0, { isSto: true }), type: 'Conic', k: -1.001152, asphereCoeffs: [], innerSd: 178.0 },
      { ...S(-1349.31166, 6365.20955, 'MIRROR', 178.0), type: 'Conic', k: -1.483014, asphereCoeffs: [] },
      S(-635.38227, 0.0, '', 300.0, { isImg: true }),
    ],
    state: { wavelengths: [550], primaryWavelength: 0, fields: [0, 0.15], apertureType: 'EPD', apertureValue: 2400.0 },
  }),
};

function presetTitle(key) {
  return key.split('-').map((w) => (w ? w[0].toUpperCase() + w.slice(1) : w)).join(' ');
}

export async function loadPreset(key) {
  const make = PRESETS[key];
  if (typeof make !== 'function') {
    console.warn(`[loadPreset] no sample design "${key}"`);
    return;
  }
  if (!(await confirmProceed())) return;
  registerPresetGlasses(PRESET_GLASS_DEPS[key] ?? []);
  const preset = make();
  design.surfaceData = preset.surfaces;
  caches.paraxial = null;
  // Sample designs are written in millimetres, whatever unit was in use.
  design.systemState = {
    ...design.systemState, fieldType: 'angle', objectNA: null, solves: [], pickups: [], units: 'mm', ...(preset.state ?? {}),
  };
  design.selectedRowIndex = -1;
  callShell('resetLayoutView');
  // A sample is a new, untitled design: Save asks for a path.
  setCurrentPath(null);
  resetHistory();
  markSaved();
  refreshAll();
  flashStatus(`Loaded: ${presetTitle(key)}`, 1500);
}
