// The RMS spot radius of a field as every panel shows it: the rays of the
// design's primary wavelength about their own centroid, named by that
// wavelength. Panels showing a field's RMS spot read it here and nowhere
// else, so one field shows one number wherever it appears.
import { design, primaryWavelengthIndex, primaryWavelengthNm } from '../app/model.js';
import { isNum, list, DASH } from './draw.js';

// The primary wavelength in nm (null without wavelengths).
function primaryNmOf(state = design.systemState) {
  return list(state?.wavelengths).length > 0 ? primaryWavelengthNm(state) : null;
}

// The field's entry for the primary wavelength, found by its wavelength
// (the answer lists the design's wavelengths in order), or null.
function primaryEntry(field, state) {
  const per = list(field?.per_wavelength);
  const nm = primaryNmOf(state);
  if (nm === null) return per[0] ?? null;
  return per.find((w) => isNum(w?.wavelength) && Math.abs(w.wavelength * 1000 - nm) < 1e-6)
    ?? per[primaryWavelengthIndex(state)] ?? null;
}

// Index of the primary wavelength's entry in the field's list (-1 when none).
export function primarySpotIndex(field, state = design.systemState) {
  return list(field?.per_wavelength).indexOf(primaryEntry(field, state));
}

// RMS spot radius (mm) of a field at the primary wavelength; null when no
// ray arrived.
export function primarySpotRms(field, state = design.systemState) {
  const v = primaryEntry(field, state)?.rms_radius;
  return isNum(v) ? v : null;
}

// "RMS (550 nm)": the name of the primary-wavelength figure.
export function primaryRmsLabel(state = design.systemState) {
  const nm = primaryNmOf(state);
  return nm === null ? 'RMS' : `RMS (${Number(nm.toFixed(1))} nm)`;
}

// A spot radius in mm as micrometres with three significant digits
// ("4.29", "14.3", "123"); a dash when there is none.
export function spotMicrons(mm) {
  if (!isNum(mm)) return DASH;
  const um = mm * 1000;
  return Math.abs(um) >= 100 ? um.toFixed(0) : um.toPrecision(3);
}

// The same with its unit ("4.29 µm").
export function spotMicronsText(mm) {
  return isNum(mm) ? `${spotMicrons(mm)} µm` : DASH;
}
