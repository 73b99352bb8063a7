// The design being edited: surface rows, system settings and the helpers
// that turn a row into the record every command receives.

export const VERSION = '0.2.0';

// Length of one design unit in millimetres.
export const UNIT_TO_MM = Object.freeze({ mm: 1, cm: 10, m: 1000, in: 25.4, 'µm': 0.001 });

export const COLORS = Object.freeze({
  FIELD: Object.freeze(['#4FC3F7', '#66BB6A', '#FFA726', '#EF5350', '#AB47BC', '#26C6DA']),
  ACCENT: '#4FC3F7',
  WARNING: '#FFA726',
  PANEL: '#232323',
  PLOT_BG: '#1A1A1A',
  PLOT_GRID: '#2A2A2A',
  BORDER: '#3A3A3A',
  TEXT_PRI: '#E0E0E0',
  TEXT_SEC: '#A0A0A0',
  TEXT_DIS: '#606060',
});

// The settings of a fresh page; every caller gets its own copy.
export function defaultSystemState() {
  return {
    wavelengths: [486.1, 587.6, 656.3],
    primaryWavelength: 1,
    fields: [0, 14, 20],
    fieldWeights: [1.0, 1.0, 1.0],
    apertureType: 'EPD',
    apertureValue: 10.0,
    telecentric: false,
    units: 'mm',
    objectDistance: Infinity,
    fieldType: 'angle',
    objectNA: null,
    solves: [],
    pickups: [],
  };
}

function row(radius, thick, glass, sd, flags = {}) {
  return { type: 'Standard', radius, thick, glass, sd, detail: '', ...flags };
}

// The Cooke triplet the page starts with (millimetres).
export function defaultSurfaces() {
  return [
    { ...row(Infinity, Infinity, '', 0.0, { isObj: true }), detail: 'Collimated' },
    row(22.0136, 3.259, 'N-SK16', 7.5),
    row(-435.7604, 6.008, '', 7.5),
    row(-22.2133, 1.0, 'F2', 5.5),
    row(20.2919, 4.75, '', 5.0, { isSto: true }),
    row(79.6836, 2.952, 'N-SK16', 5.5),
    row(-18.3953, 42.415, '', 8.0),
    row(Infinity, 0.0, '', 22.0, { isImg: true }),
  ];
}

// The three rows of New: object at infinity, a flat stop, the image.
export function emptySurfaces() {
  return [
    { ...row(Infinity, Infinity, '', 0.0, { isObj: true }), detail: 'Collimated' },
    row(Infinity, 10.0, '', 5.0, { isSto: true }),
    row(Infinity, 0.0, '', 10.0, { isImg: true }),
  ];
}

export function emptySystemState() {
  return { ...defaultSystemState(), fields: [0], fieldWeights: [1.0] };
}

// The live design. Other modules replace its members; nobody keeps a copy.
export const design = {
  surfaceData: defaultSurfaces(),
  systemState: defaultSystemState(),
  selectedRowIndex: -1,
  currentAnalysisMode: null,
};

// Index of the design's primary wavelength: the setting when it names an
// entry of the list, else the first entry (the wavelength the analyses run
// their single-wavelength figures at).
export function primaryWavelengthIndex(state = design.systemState) {
  const n = Array.isArray(state?.wavelengths) ? state.wavelengths.length : 0;
  const p = state?.primaryWavelength;
  return Number.isInteger(p) && p >= 0 && p < n ? p : 0;
}

// The primary wavelength in nm; 587.6 stands in when the design names none.
export function primaryWavelengthNm(state = design.systemState) {
  const v = Array.isArray(state?.wavelengths) ? state.wavelengths[primaryWavelengthIndex(state)] : undefined;
  return typeof v === 'number' && Number.isFinite(v) ? v : 587.6;
}

export function unitScale(state = design.systemState) {
  const sc = UNIT_TO_MM[state?.units];
  return Number.isFinite(sc) && sc > 0 ? sc : 1;
}

const finiteOr = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

// A row as the native commands read it, lengths in millimetres.
export function serializeSurface(r, state = design.systemState) {
  const sc = unitScale(state);
  const type = r.type || 'Standard';
  const out = {
    type,
    radius: Number.isFinite(r.radius) ? r.radius * sc : null,
    thick: Number.isFinite(r.thick) ? r.thick * sc : 0,
    glass: r.glass || '',
    sd: finiteOr(r.sd, 0) * sc,
    isImg: !!r.isImg,
    isSto: !!r.isSto,
  };
  const nonEmpty = (a) => Array.isArray(a) && a.length > 0;
  switch (type) {
    case 'Conic':
      out.k = finiteOr(r.k, 0);
      if (nonEmpty(r.asphereCoeffs)) out.asphereCoeffs = r.asphereCoeffs;
      break;
    case 'Axicon':
      out.coneAngle = finiteOr(r.coneAngle, 0);
      break;
    case 'Cylindrical':
      out.radiusX = Number.isFinite(r.radiusX) ? r.radiusX * sc : null;
      out.radiusY = Number.isFinite(r.radiusY) ? r.radiusY * sc : null;
      out.kX = finiteOr(r.kX, 0);
      out.kY = finiteOr(r.kY, 0);
      break;
    case 'OddAsphere':
      out.k = finiteOr(r.k, 0);
      if (nonEmpty(r.oddCoeffs)) out.oddCoeffs = r.oddCoeffs;
      break;
    case 'Zernike':
      out.zernikeCoeffs = Array.isArray(r.zernikeCoeffs) ? r.zernikeCoeffs : new Array(36).fill(0);
      break;
    default:
      break;
  }
  return out;
}

// The surface table's number of row `index`: the running count of the rows
// that are neither object nor image (the stop counts); null for those two.
export function surfaceNumber(index, rows = design.surfaceData) {
  const r = rows[index];
  return !r || r.isObj || r.isImg ? null : opticalRowsUpTo(index, rows);
}

function opticalRowsUpTo(index, rows) {
  let n = 0;
  for (let i = 0; i <= index && i < rows.length; i++) {
    if (!rows[i].isObj && !rows[i].isImg) n++;
  }
  return n;
}

// "S" and the surface table's number of row `index` ("OBJ" or "IMG" for those,
// "S?" for an index past the rows).
export function surfaceName(index, rows = design.surfaceData) {
  const n = surfaceNumber(index, rows);
  if (n !== null) return `S${n}`;
  if (rows[index]?.isObj) return 'OBJ';
  return rows[index]?.isImg ? 'IMG' : 'S?';
}

// The row index of surface number n (null when there is none).
export function rowOfSurfaceNumber(n, rows = design.surfaceData) {
  let count = 0;
  for (let i = 0; i < rows.length; i++) {
    if (rows[i].isObj || rows[i].isImg) continue;
    count += 1;
    if (count === n) return i;
  }
  return null;
}

// "OBJ", "IMG", "STO" or the running number of an optical row.
export function getSurfaceNum(r, index, rows = design.surfaceData) {
  if (r.isObj) return 'OBJ';
  if (r.isImg) return 'IMG';
  if (r.isSto) return 'STO';
  return String(opticalRowsUpTo(index, rows));
}

// JSON with infinities kept as marker texts (design files, undo snapshots).
const INF = '__INF__';
const NEGINF = '__NEGINF__';
const UNSAFE_KEYS = new Set(['__proto__', 'constructor', 'prototype']);

function infReplacer(_key, value) {
  if (value === Infinity) return INF;
  if (value === -Infinity) return NEGINF;
  return value;
}

export function stringifyWithInf(value, indent) {
  return JSON.stringify(value, infReplacer, indent);
}

// Reads marker texts back as infinities and drops keys that could reach
// an object's prototype when the result is copied by assignment.
export function parseWithInf(text) {
  return JSON.parse(text, (key, value) => {
    if (UNSAFE_KEYS.has(key)) return undefined;
    if (value === INF) return Infinity;
    if (value === NEGINF) return -Infinity;
    return value;
  });
}

export function fileNameOf(path) {
  const s = String(path ?? '');
  const i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return i >= 0 ? s.slice(i + 1) : s;
}
