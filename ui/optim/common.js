// Pieces shared by the optimisation and tolerancing panels: reading number
// inputs, the design's rows as the native side counts them, the surface
// table's numbers, unit scaling, the field mode keys, the bridge's invoke and
// event subscription, and the one escaping function.
import {
  design, serializeSurface, unitScale, surfaceName, surfaceNumber, rowOfSurfaceNumber,
} from '../app/model.js';
import { fieldModeArgs } from '../app/refresh.js';
import { escapeHtml, setStatus, flashStatus } from '../shell/util.js';
import { readEntryInput, ENTRY_INPUT } from '../shell/entry.js';
import { callShell } from '../app/shell_link.js';

export {
  design, serializeSurface, unitScale, surfaceName, surfaceNumber, rowOfSurfaceNumber, fieldModeArgs,
  escapeHtml, setStatus, flashStatus, callShell, ENTRY_INPUT,
};

export const esc = escapeHtml;
export const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

// An input's value by the page's entry rule: NaN for an empty field (the
// caller's default then applies), undefined when the text is refused (the
// status bar names the cell: `cell`, else the field's data-cell or its label).
export function inputNumber(input, cell, rule = {}) {
  if (!input) return NaN;
  const name = cell ?? input.dataset?.cell ?? input.closest?.('label')?.textContent?.trim() ?? 'Value';
  return readEntryInput(input, name, { blank: NaN, ...rule }, { restore: false });
}

// Several fields read at once: undefined when any of them is refused.
export const refused = (...values) => values.some((v) => v === undefined);

// A number that falls back when it reads as 0 or not a number.
export function orDefault(v, fallback) {
  return Number.isFinite(v) && v !== 0 ? v : fallback;
}

export function fixedOr(v, digits, fallback = '—') {
  return isNum(v) ? v.toFixed(digits) : fallback;
}

// A merit as the user reads it, as the native side writes it in its
// messages: four significant digits (or `digits`), in exponent form
// (6.206e-5) below 1e-3 and from 1e6 on, plain otherwise (0.6206, 12.35,
// 12346); "—" when it is not a finite number.
export function meritText(v, digits = 4) {
  if (!isNum(v)) return '—';
  if (v === 0) return '0';
  // Rounded first, so that the exponent is the rounded value's.
  const [mantissa, exponentText] = v.toExponential(digits - 1).split('e');
  const exponent = Number(exponentText);
  if (exponent < -3 || exponent >= 6) return `${mantissa}e${exponent}`;
  return v.toFixed(Math.max(0, digits - 1 - exponent));
}

export function objectRowCount(rows = design.surfaceData) {
  return rows.filter((r) => r.isObj).length;
}

// Rows without the object rows, as the native side numbers them.
export function nativeRows(rows = design.surfaceData) {
  return rows.filter((r) => !r.isObj);
}

// The page row of the native side's surface i (-1 when there is none).
export function rowOfNative(i, rows = design.surfaceData) {
  let seen = -1;
  for (let k = 0; k < rows.length; k++) {
    if (!rows[k].isObj && (seen += 1) === i) return k;
  }
  return -1;
}

export function nativeSurfaces(rows = design.surfaceData) {
  return nativeRows(rows).map((r) => serializeSurface(r));
}

export function designFields() {
  const f = design.systemState.fields;
  return Array.isArray(f) && f.length > 0 ? f : [0];
}

export function wavelengthsMicrons() {
  const w = design.systemState.wavelengths;
  return (Array.isArray(w) ? w : []).map((v) => v / 1000);
}

export { primaryWavelengthIndex as primaryIndex } from '../app/model.js';

export function unitName() {
  return String(design.systemState.units ?? 'mm');
}

export function invoke(name, args) {
  const b = window.nativeBridge;
  if (!b || typeof b.invoke !== 'function') return Promise.reject('no native side available');
  return b.invoke(name, args);
}

// Subscribes to a native event; answers the function that ends it.
export function listen(event, fn) {
  const b = window.nativeBridge;
  if (!b || typeof b.listen !== 'function') return () => {};
  try {
    const off = b.listen(event, ({ payload }) => fn(payload ?? {}));
    return typeof off === 'function' ? off : () => {};
  } catch {
    return () => {};
  }
}

// Opens the page's event stream ahead of a run (the subscription ends at
// once), so that the first events of a short run are not lost while the
// stream connects.
export function warmEvents(event) {
  listen(event, () => {})();
}

export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

export const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
