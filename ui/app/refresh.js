// The analysis refresh: the aperture setting becomes a stop semi-diameter,
// the design goes to the standard analyses, and the newest answers are kept
// in the caches every analysis panel reads. Also the status bar.
import { design, serializeSurface, unitScale, primaryWavelengthNm } from './model.js';
import { callShell, bridge, invoke, errorMessage } from './shell_link.js';
import { pageStorage } from '../bridge.js';
import { clearFailures, recordWavefrontFailures, recordRefreshFailure, failureStatus } from './failures.js';

export const TRACE_CACHE_KEY = 'sablon_trace_cache_v3';

// The answers of the last refresh that was kept (null until one arrives).
export const caches = {
  paraxial: null,
  traceResult: null,
  spot: null,
  rayFan: null,
  wavefront: null,
  chromatic: null,
  seidel: null,
  distortion: null,
  vignetting: null,
  aptEPD: null,
  // Glass names of the design that the engine could not resolve (traced as air).
  unknownGlasses: [],
  // Owned by the diffraction panels; the refresh only empties them.
  huygensPsf: [],
  wfExtra: {},
  mtfOverride: null,
  mtfMethodActive: 'fft',
};

export const samplingState = { pattern: 'hexapolar', n: 6 };

// Pupil grid side the wavefront maps ask for: the engine traces a finer grid
// wherever this one is too coarse for the wavefront's phase, and sends the map
// at most 128 samples wide.
export const WAVEFRONT_GRID = 64;

// Answer caches by their stored name (trace cache keys).
const STORED = [
  ['trace', 'traceResult'], ['paraxial', 'paraxial'], ['spot', 'spot'], ['rayFan', 'rayFan'],
  ['wavefront', 'wavefront'], ['chromatic', 'chromatic'], ['seidel', 'seidel'],
  ['distortion', 'distortion'], ['vignetting', 'vignetting'],
];

let traceGeneration = 0;
let backendAvailable = false;

export const traceState = {
  get generation() { return traceGeneration; },
  get backendAvailable() { return backendAvailable; },
};

export function clearAnswerCaches() {
  for (const [, name] of STORED) caches[name] = null;
  caches.huygensPsf = [];
  clearFailures();
}

// The refresh's commands (all but the wavefront maps, one per field) by the
// cache their answer goes to.
const REFRESH_COMMANDS = [
  ['paraxial', 'paraxial_analysis'], ['traceResult', 'trace_prescription'], ['spot', 'spot_diagram'],
  ['rayFan', 'ray_fan'], ['chromatic', 'chromatic_aberration'], ['seidel', 'seidel_aberrations'],
  ['distortion', 'distortion_curve'], ['vignetting', 'vignetting_map'],
];

// ---- unknown glasses ------------------------------------------------------------

let glassWarning = null;

// Reads the paraxial answer's unresolved surfaces (indices into the rows
// sent, the object row left out) back into names and row numbers.
function unknownGlassesOf(paraxial, rows) {
  const sent = rows.map((r, i) => [r, i]).filter(([r]) => !r.isObj);
  const list = Array.isArray(paraxial?.unresolved_glasses) ? paraxial.unresolved_glasses : [];
  const found = [];
  for (const i of list) {
    const entry = Number.isInteger(i) ? sent[i] : undefined;
    if (entry && typeof entry[0].glass === 'string' && entry[0].glass !== '') found.push({ row: entry[1], name: entry[0].glass });
  }
  return found;
}

// Marks the unknown glasses in the table and says so in the status bar.
export function noteUnknownGlasses(paraxial, rows = design.surfaceData) {
  const found = unknownGlassesOf(paraxial, rows);
  caches.unknownGlasses = [...new Set(found.map((g) => g.name))];
  callShell('updateSurfaceTableFigures');
  if (found.length > 0) {
    const numbers = [...new Set(found.map((g) => g.row))];
    glassWarning = `Unknown glass on surface${numbers.length > 1 ? 's' : ''} ${numbers.join(', ')}`;
    showStatus(glassWarning);
  } else if (glassWarning !== null) {
    if (document.getElementById('status-ready-text')?.textContent === glassWarning) showStatus('Ready');
    glassWarning = null;
  }
}

export function resetMtfMethod() {
  if (typeof window.kestrum?.resetMtfMethod === 'function' && window.kestrum.resetMtfMethod !== resetMtfMethod) {
    window.kestrum.resetMtfMethod();
    return;
  }
  caches.mtfOverride = null;
  caches.mtfMethodActive = 'fft';
}

// ---- status bar ---------------------------------------------------------------

// The status line belongs to the page shell; these forward to it.
export function showStatus(text) {
  window.kestrum?.setStatus?.(text);
}

// A message that returns to "Ready" after the caller's delay, unless a newer
// message replaced it first.
export function flashStatus(text, ms) {
  window.kestrum?.flashStatus?.(text, ms);
}

// The status while a long run waits for a thread (the native side refused it
// as busy; the bridge sends it again when a run has ended).
const LONG_RUNS = {
  optimize: 'the optimisation',
  run_monte_carlo: 'the Monte Carlo run',
  run_sensitivity: 'the sensitivity analysis',
  compute_mtf_curves: 'the MTF curves',
  through_focus_mtf: 'the through-focus MTF',
  update_check: 'the update check',
  update_download_only: 'the update download',
};
export function busyStatus(command) {
  return `The program is busy with other long runs: ${LONG_RUNS[command] ?? `'${command}'`} will be sent again when one ends`;
}

const hasGlass = (r) => typeof r?.glass === 'string' && r.glass !== '';

// Thin-lens focal length in the design's unit, for use before any paraxial answer.
export function computeEFL(rows = design.surfaceData) {
  let power = 0;
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i];
    if (r.isObj || r.isImg) continue;
    if (typeof r.radius !== 'number' || !Number.isFinite(r.radius) || r.radius === 0) continue;
    const n = hasGlass(r) ? 1.52 : 1.0;
    const nPrev = i > 1 && hasGlass(rows[i - 1]) ? 1.52 : 1.0;
    power += (n - nPrev) / (r.radius / 1000);
  }
  return Math.abs(power) < 0.0001 ? 100.0 : Math.abs(1000 / power);
}

const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);

export function firstStop(rows = design.surfaceData) {
  return rows.find((r) => r.isSto) ?? null;
}

export function updateStatusBar() {
  const state = design.systemState;
  const unit = String(state.units ?? 'mm');
  let efl;
  let fno;
  if (caches.paraxial) {
    // The paraxial answer is in millimetres; the bar speaks the design's unit.
    efl = isFiniteNumber(caches.paraxial.efl) ? caches.paraxial.efl / unitScale(state) : null;
    fno = caches.paraxial.fno;
  } else {
    efl = computeEFL();
    const stop = firstStop();
    const sd = stop && isFiniteNumber(stop.sd) ? stop.sd : 5.0;
    fno = Math.abs(efl) / (2 * sd);
  }
  // Unchanged texts are not written again: every write costs the page a new layout.
  const write = (el, text) => { if (el && el.textContent !== text) el.textContent = text; };
  const set = (id, text) => write(document.getElementById(id), text);
  set('stat-efl', `EFL: ${isFiniteNumber(efl) ? efl.toFixed(2) : '∞'} ${unit}`);
  set('stat-fnum', `f/${isFiniteNumber(fno) ? fno.toFixed(1) : '∞'}`);
  const nWaves = Array.isArray(state.wavelengths) ? state.wavelengths.length : 0;
  set('stat-waves', `${nWaves} wavelength${nWaves === 1 ? '' : 's'}`);
  const tele = document.getElementById('stat-telecentric');
  if (tele) {
    write(tele, 'TELECENTRIC');
    const display = state.telecentric === true ? '' : 'none';
    if (tele.style.display !== display) tele.style.display = display;
  }
  const table = document.getElementById('surface-table');
  if (table) {
    const heads = { 'col-radius': 'Radius', 'col-thick': 'Thickness', 'col-sd': 'Semi-Dia' };
    for (const [cls, label] of Object.entries(heads)) {
      for (const th of table.querySelectorAll(`th.${cls}`)) write(th, `${label} (${unit})`);
    }
  }
}

// ---- trace cache ----------------------------------------------------------------

function lengthText(v) {
  return isFiniteNumber(v) ? v.toFixed(5) : 'Inf';
}

export function traceFingerprint() {
  const rows = design.surfaceData.map((r) => [
    r.type, lengthText(r.radius), lengthText(r.thick), r.glass || '', String(r.sd),
    String(!!r.isObj), String(!!r.isImg), String(!!r.isSto),
  ].join('|'));
  const s = design.systemState;
  const list = (a) => (Array.isArray(a) ? a.join(',') : '');
  return rows.join(';')
    + `__wl:${list(s.wavelengths)}__pw:${s.primaryWavelength}__f:${list(s.fields)}`
    + `__apt:${s.apertureType}:${s.apertureValue}__n:${samplingState.n}__pat:${samplingState.pattern}`
    + `__fm:${s.fieldType ?? ''}:${s.objectNA ?? ''}`;
}

export function saveTraceCache() {
  try {
    const value = { fp: traceFingerprint() };
    for (const [key, name] of STORED) value[key] = caches[name];
    pageStorage.setItem(TRACE_CACHE_KEY, JSON.stringify(value));
  } catch { /* no storage or over quota: the cache is only a head start */ }
}

export function loadTraceCache() {
  try {
    const text = pageStorage.getItem(TRACE_CACHE_KEY);
    if (!text) return false;
    const stored = JSON.parse(text);
    if (!stored || stored.fp !== traceFingerprint()) return false;
    for (const [key, name] of STORED) caches[name] = stored[key] ?? null;
    caches.unknownGlasses = unknownGlassesOf(caches.paraxial, design.surfaceData).map((g) => g.name);
    return true;
  } catch {
    return false;
  }
}

// ---- refresh ----------------------------------------------------------------------

export function redrawLayout() {
  callShell('resetLayoutWidth');
  callShell('drawLayout', true);
  callShell('applyLayoutTransform');
}

// Entrance-pupil diameter in millimetres from the aperture setting, or null.
export function apertureEPD(state = design.systemState, paraxial = caches.paraxial) {
  const sc = unitScale(state);
  const value = Number(state.apertureValue);
  const efl = paraxial?.efl;
  const eflOk = isFiniteNumber(efl) && efl > 0;
  let epd = null;
  switch (state.apertureType) {
    case 'EPD': epd = value * sc; break;
    case 'f/#': epd = eflOk ? efl / value : null; break;
    case 'NA': epd = eflOk ? 2 * efl * Math.tan(Math.asin(Math.min(value, 0.9999999))) : null; break;
    default: epd = null;
  }
  return isFiniteNumber(epd) && epd > 0 ? epd : null;
}

// Apertures whose pupil follows from the focal length of the design itself.
export function apertureNeedsFocalLength(state = design.systemState) {
  return state.apertureType === 'f/#' || state.apertureType === 'NA';
}

// The field mode keys every ray-set request sends: object heights at a finite
// distance (millimetres) with their object-side NA, or null keys for angles.
export function fieldModeArgs(state = design.systemState, rows = design.surfaceData) {
  if (state.fieldType !== 'object_height') return { fieldType: null, objectDist: null, objectNa: null };
  const obj = rows.find((r) => r.isObj);
  return {
    fieldType: 'object_height',
    objectDist: obj && isFiniteNumber(obj.thick) ? obj.thick * unitScale(state) : 100.0,
    objectNa: isFiniteNumber(state.objectNA) ? state.objectNA : 0.1,
  };
}

// The figures of an object at a finite distance, or null for one at
// infinity: its distance (mm) and NA as the analyses take them, and the
// paraxial magnification of the answer.
export function finiteObject(paraxial, state = design.systemState) {
  const m = paraxial?.magnification;
  if (!isFiniteNumber(m)) return null;
  const keys = fieldModeArgs(state);
  return { distance: keys.objectDist, na: keys.objectNa, magnification: m };
}

// How far the field plots (distortion, vignetting) and the Seidel chief ray
// reach: the design's largest field, in either field mode; 1.0 only when no
// field lies off the axis.
export function fieldPlotExtent(fields) {
  const largest = Math.max(0, ...fields.filter(isFiniteNumber).map((f) => Math.abs(f)));
  return largest > 0 ? largest : 1.0;
}

// Everything a refresh sends, built from the design as it stands; the pupil
// of an f/# or NA aperture comes from `paraxial`, the answer for this design
// (without one the stop keeps its own size).
export function buildTraceRequests(paraxialAnswer = null) {
  const state = design.systemState;
  const rows = design.surfaceData;
  const sc = unitScale(state);
  const epd = apertureEPD(state, paraxialAnswer);
  caches.aptEPD = epd;
  if (epd !== null) {
    const stop = firstStop(rows);
    if (stop) stop.sd = epd / 2 / sc;
    // The table shows the stop as this refresh sends it.
    callShell('updateSurfaceTableFigures');
  }
  const surfaces = rows.filter((r) => !r.isObj).map((r) => {
    const s = serializeSurface(r, state);
    if (r.isSto && epd !== null) s.sd = epd / 2;
    return s;
  });
  const finite = fieldModeArgs(state, rows);
  const fields = Array.isArray(state.fields) ? state.fields : [];
  const wavelengths = (Array.isArray(state.wavelengths) ? state.wavelengths : []).map((w) => w / 1000);
  const wavelength = primaryWavelengthNm(state) / 1000;
  const maxField = fieldPlotExtent(fields);
  // Every analysis reads the object as the ray commands do: angles, or object
  // heights at a finite distance.
  const paraxial = { surfaces, wavelength, ...finite };
  const rest = (fNumber) => ({
    trace_prescription: { surfaces, fields, wavelength, nRays: 9, ...finite },
    spot_diagram: { surfaces, fields, wavelengths, nRays: samplingState.n, sampling: samplingState.pattern, ...finite },
    ray_fan: { surfaces, fields, wavelengths, nRays: 41, ...finite },
    wavefront_map: fields.map((f) => ({ surfaces, fieldAngle: f, wavelength, gridSize: WAVEFRONT_GRID, fNumber, ...finite })),
    chromatic_aberration: { surfaces, fields, nRays: 60, ...finite },
    seidel_aberrations: { surfaces, fieldAngle: maxField, wavelength, ...finite },
    distortion_curve: { surfaces, maxField, wavelength, nPoints: 21, ...finite },
    vignetting_map: { surfaces, maxField, wavelength, nRays: 200, nFieldSamples: 21, ...finite },
  });
  return { paraxial, rest };
}

// The status line of the newest refresh's failures while it is shown: a
// refresh without failures takes it away.
let failureShown = null;

// Draws every open panel from the caches and the failures just recorded,
// and says in the status bar which analyses failed.
function showRefreshOutcome() {
  const text = failureStatus();
  if (text !== null) {
    showStatus(text);
    failureShown = text;
  } else if (failureShown !== null) {
    if (document.getElementById('status-ready-text')?.textContent === failureShown) showStatus('Ready');
    failureShown = null;
  }
  callShell('updateAnalysisPanels');
}

// The answers of the trace cache are written once the design has rested for
// a second and the page is idle: the write copies every answer (about a
// megabyte), and a user typing into the table refreshes many times a second.
const TRACE_CACHE_REST_MS = 1000;
let traceCacheTimer = null;
function saveTraceCacheSoon() {
  clearTimeout(traceCacheTimer);
  traceCacheTimer = setTimeout(() => {
    const generation = traceGeneration;
    const save = () => { if (generation === traceGeneration) saveTraceCache(); };
    if (typeof requestIdleCallback === 'function') requestIdleCallback(save, { timeout: 1000 });
    else save();
  }, TRACE_CACHE_REST_MS);
}

// A failed command of a refresh, by name: it fails the whole refresh.
class AnalysisFailure {
  constructor(command, err) {
    this.command = command;
    this.text = errorMessage(err);
  }
}
const naming = (command, promise) => promise.catch((err) => { throw new AnalysisFailure(command, err); });
// A wavefront map's answer, or its failure's text: one field's failure
// leaves the other fields' maps standing.
const settled = (promise) => promise.then((answer) => ({ answer }), (err) => ({ failure: errorMessage(err) }));

// Sends a refresh's requests, which all carry the design's surfaces first:
// their text is written once and set into each request. A design of 10,000
// surfaces is a megabyte of JSON, and a refresh sends it a dozen times.
function designSender(surfaces) {
  const b = bridge();
  if (typeof b?.invokeJson !== 'function') return invoke;
  const surfacesText = JSON.stringify(surfaces);
  return (name, args) => {
    if (args.surfaces !== surfaces) return invoke(name, args);
    const { surfaces: _sent, ...rest } = args;
    const tail = JSON.stringify(rest);
    return b.invokeJson(name, `{"surfaces":${surfacesText}${tail === '{}' ? '}' : `,${tail.slice(1)}`}`);
  };
}

// Sends the design to every analysis at once and draws all the answers in
// one pass once they are in: the engine answers them in a few milliseconds,
// and one pass costs the page one layout and paint where a pass per answer
// costs one each. The wavefront maps go without an F-number: the engine
// takes the design's own, the one the paraxial answer holds. The engine
// answers one command at a time, in the order sent; the largest answers go
// last, so the small ones are not held up behind them.
export async function requestBackendTrace() {
  if (!backendAvailable) return;
  const generation = ++traceGeneration;
  try {
    const sentRows = [...design.surfaceData];
    let { paraxial: paraxialArgs, rest } = buildTraceRequests();
    let send = designSender(paraxialArgs.surfaces);
    let paraxialAnswer;
    if (apertureNeedsFocalLength()) {
      // The pupil follows from this design's own focal length; the paraxial
      // answer is asked again only when that changed the stop.
      const probe = await naming('paraxial_analysis', send('paraxial_analysis', paraxialArgs));
      if (generation !== traceGeneration) return;
      const stopSd = (args) => args.surfaces.find((s) => s.isSto)?.sd;
      const sentSd = stopSd(paraxialArgs);
      ({ paraxial: paraxialArgs, rest } = buildTraceRequests(probe));
      send = designSender(paraxialArgs.surfaces);
      paraxialAnswer = stopSd(paraxialArgs) !== sentSd ? send('paraxial_analysis', paraxialArgs) : Promise.resolve(probe);
    } else {
      paraxialAnswer = send('paraxial_analysis', paraxialArgs);
    }
    const args = rest(null);
    const answers = Promise.all([
      naming('paraxial_analysis', paraxialAnswer),
      ...REFRESH_COMMANDS.slice(1).map(([, command]) => naming(command, send(command, args[command]))),
      Promise.all(args.wavefront_map.map((a) => settled(send('wavefront_map', a)))),
    ]);
    paraxialAnswer.then((paraxial) => {
      if (generation === traceGeneration) noteUnknownGlasses(paraxial, sentRows);
    }, () => { /* the refresh below reports it */ });
    const results = await answers;
    if (generation !== traceGeneration) return;
    REFRESH_COMMANDS.forEach(([cacheName], i) => { caches[cacheName] = results[i]; });
    const wavefront = results[REFRESH_COMMANDS.length];
    caches.wavefront = wavefront.map((o) => o.answer ?? null);
    recordWavefrontFailures(wavefront.map((o) => o.failure ?? null));
    caches.wfExtra = {};
    resetMtfMethod();
    // The panels first: which of them are shown is read from the page's
    // styles, which cost nothing to read before the tree and the layout
    // below change the page and a whole new style pass after.
    showRefreshOutcome();
    updateStatusBar();
    // The tree's first-order section shows the new paraxial answer.
    callShell('buildSystemTree');
    redrawLayout();
    saveTraceCacheSoon();
  } catch (err) {
    const failure = err instanceof AnalysisFailure ? err : new AnalysisFailure(null, err);
    console.error('[requestBackendTrace] error:', failure.text);
    if (generation !== traceGeneration) return;
    // No answer of this refresh is kept: every panel drawn from one shows
    // the failure.
    clearAnswerCaches();
    resetMtfMethod();
    recordRefreshFailure(failure.command, failure.text);
    showRefreshOutcome();
    // The layout and tree show the design as it stands, without old rays.
    updateStatusBar();
    callShell('buildSystemTree');
    redrawLayout();
  }
}

// ---- start-up: bridge and close hook ------------------------------------------------

async function onCloseRequest() {
  const b = bridge();
  if (design.isDirty) {
    const answer = await callShell('showModal', 'Unsaved Changes', 'You have unsaved changes.<br>Close without saving?',
      { okLabel: 'Close', cancelLabel: 'Cancel', width: 340 });
    if (answer !== 'ok') return;
  }
  try {
    await b.window.destroy();
  } catch {
    try { await b.window.close(); } catch { /* the window stays */ }
  }
}

export function initBackend() {
  const b = bridge();
  if (!b || typeof b.invoke !== 'function') return;
  backendAvailable = true;
  requestBackendTrace();
  try {
    Promise.resolve(b.window?.onCloseRequested(onCloseRequest, () => design.isDirty))
      .catch((err) => console.warn('[initBackend] close hook:', errorMessage(err)));
  } catch (err) {
    console.warn('[initBackend] close hook:', errorMessage(err));
  }
}

export { onCloseRequest as _onCloseRequested };
