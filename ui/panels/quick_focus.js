// Quick Focus: asks the native best-focus search for the thickness of the gap
// before the image that minimises the RMS spot radius, around the paraxial
// image of the object, and writes it into the design as one undo step.
import { design, serializeSurface, unitScale } from '../app/model.js';
import { caches, traceState, fieldModeArgs } from '../app/refresh.js';
import { invoke, callShell, errorMessage } from '../app/shell_link.js';
import { isNum } from './draw.js';
import { primarySpotRms, primaryRmsLabel, spotMicrons } from './spot_rms.js';

function status(text) {
  callShell('setStatus', text);
}

// A result message that returns to "Ready" after `ms` unless replaced first.
function flash(text, ms) {
  callShell('flashStatus', text, ms);
}

// The row whose thickness focuses the image: the one before the first image
// row. Null when there is no image row, it is the first row, or the row
// before it is the object row (its thickness is the object distance).
export function focusTargetIndex(rows) {
  const img = rows.findIndex((r) => r?.isImg);
  if (img <= 0) return null;
  if (rows[img - 1]?.isObj) return null;
  return img - 1;
}

// The request: the object where every analysis takes it (the refresh's field
// keys), and the search centred on the paraxial image of that object.
export function quickFocusRequest(rows = design.surfaceData, state = design.systemState, paraxial = caches.paraxial) {
  const image = isNum(paraxial?.image_distance) ? paraxial.image_distance : paraxial?.bfl;
  return {
    surfaces: rows.filter((r) => !r.isObj).map((r) => serializeSurface(r, state)),
    fields: Array.isArray(state.fields) ? state.fields : [],
    wavelengths: (Array.isArray(state.wavelengths) ? state.wavelengths : []).map((w) => w / 1000),
    defocusRange: 2.0,
    centerThick: isNum(image) ? image : null,
    nRings: 6,
    ...fieldModeArgs(state, rows),
  };
}

// Writes a thickness (mm) into the target row as one undoable edit (the
// history keeps the design as it stands after each edit); answers the
// refresh it starts.
function applyThickness(target, mm) {
  const row = design.surfaceData[target];
  if (row) row.thick = mm / unitScale(design.systemState);
  callShell('pushHistory');
  callShell('buildSurfaceTable');
  return callShell('requestBackendTrace');
}

// The primary-wavelength RMS spot radius (mm) of every field of a spot
// answer, as the spot diagram and the summary show them; null without one.
function fieldSpotRms(spot, state = design.systemState) {
  const fields = Array.isArray(spot?.fields) ? spot.fields : [];
  return fields.length === 0 ? null : fields.map((f) => primarySpotRms(f, state));
}

// "RMS (550 nm): 4.29 / 14.3 / 12.3 µm", and what grew larger than before
// the focus: the search pools every field and wavelength, so one field may
// lose what the others gain.
function focusedSpotText(after, before, state = design.systemState) {
  if (after === null) return null;
  let text = `${primaryRmsLabel(state)}: ${after.map(spotMicrons).join(' / ')} µm`;
  if (Array.isArray(before) && before.length === after.length) {
    const grown = after.map((v, i) => [i, before[i], v]).filter(([, b, a]) => isNum(a) && isNum(b) && a > b * (1 + 1e-6));
    if (grown.length > 0) {
      text += `; larger than before on ${grown.map(([i, b]) => `field ${i + 1} (was ${spotMicrons(b)} µm)`).join(', ')}`;
    }
  }
  return text;
}

// True when the design was replaced (opened, undone, new) during the search:
// the answer belongs to another design and is dropped.
function designReplaced(rowsAtStart, target, targetRow) {
  return design.surfaceData !== rowsAtStart || design.surfaceData[target] !== targetRow;
}

export async function applyQuickFocus() {
  const target = focusTargetIndex(design.surfaceData);
  if (target === null) return;
  const request = quickFocusRequest();
  // The row the answer belongs to, in case the design is replaced meanwhile.
  const rowsAtStart = design.surfaceData;
  const targetRow = rowsAtStart[target];
  status('Quick Focus: searching best RMS focus…');
  let answer;
  try {
    answer = await invoke('find_best_focus_rms', request);
  } catch (err) {
    const image = request.centerThick;
    if (isNum(image)) {
      if (designReplaced(rowsAtStart, target, targetRow)) { status('Ready'); return; }
      applyThickness(target, image);
      flash(`Quick Focus (paraxial) applied — thickness → ${image.toFixed(4)} mm`, 2000);
    } else {
      status(`Quick Focus failed: ${errorMessage(err)}`);
    }
    return;
  }
  if (answer?.found === false) {
    const half = isNum(answer.half_range_mm) ? ` within ±${answer.half_range_mm.toFixed(1)} mm` : '';
    status(`Quick Focus: no RMS focus found${half} — design unchanged`);
    return;
  }
  const best = answer?.best_thick;
  if (!isNum(best)) {
    status('Quick Focus: ray trace failed — no valid focus found');
    return;
  }
  if (designReplaced(rowsAtStart, target, targetRow)) { status('Ready'); return; }
  const before = fieldSpotRms(caches.spot);
  const refresh = applyThickness(target, best);
  const generation = traceState.generation;
  const applied = `Quick Focus applied — thickness → ${best.toFixed(4)} mm`;
  // The figures reported are the refreshed spot answer's, so they are the
  // ones every spot panel shows for the focused design.
  try { await refresh; } catch { /* the refresh reports its own failure */ }
  const spotText = traceState.generation === generation ? focusedSpotText(fieldSpotRms(caches.spot), before) : null;
  flash(spotText ? `${applied}  (${spotText})` : applied, 3000);
}
