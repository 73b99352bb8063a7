// Quick Focus: asks the native best-focus search for the thickness of the gap
// before the image that minimises the RMS spot radius, around the paraxial
// back focal length, and writes it into the design as one undo step.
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

// The request, with the field keys every analysis sends (the object row's
// thickness as the object distance), so the focus matches the conjugate every
// panel shows.
export function quickFocusRequest(rows = design.surfaceData, state = design.systemState, paraxial = caches.paraxial) {
  const bfl = paraxial?.bfl;
  return {
    surfaces: rows.filter((r) => !r.isObj).map((r) => serializeSurface(r, state)),
    fields: Array.isArray(state.fields) ? state.fields : [],
    wavelengths: (Array.isArray(state.wavelengths) ? state.wavelengths : []).map((w) => w / 1000),
    defocusRange: 2.0,
    centerThick: isNum(bfl) ? bfl : null,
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

// "RMS (550 nm): 4.29 / 14.3 / 12.3 µm": the spot figures of the focused
// design, field by field, as the spot diagram and the summary show them;
// null when the refresh brought no spot answer for it.
function focusedSpotText(spot, state = design.systemState) {
  const fields = Array.isArray(spot?.fields) ? spot.fields : [];
  if (fields.length === 0) return null;
  const values = fields.map((f) => spotMicrons(primarySpotRms(f, state)));
  return `${primaryRmsLabel(state)}: ${values.join(' / ')} µm`;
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
    const bfl = caches.paraxial?.bfl;
    if (isNum(bfl)) {
      if (designReplaced(rowsAtStart, target, targetRow)) { status('Ready'); return; }
      applyThickness(target, bfl);
      flash(`Quick Focus (paraxial) applied — thickness → ${bfl.toFixed(4)} mm`, 2000);
    } else {
      status(`Quick Focus failed: ${errorMessage(err)}`);
    }
    return;
  }
  const best = answer?.best_thick;
  if (!isNum(best)) {
    status('Quick Focus: ray trace failed — no valid focus found');
    return;
  }
  if (designReplaced(rowsAtStart, target, targetRow)) { status('Ready'); return; }
  const refresh = applyThickness(target, best);
  const generation = traceState.generation;
  const applied = `Quick Focus applied — thickness → ${best.toFixed(4)} mm`;
  // The search's own merit pools every field and wavelength on rays of its
  // own; the figures reported are the refreshed spot answer's, so they are
  // the ones every spot panel shows for the focused design.
  try { await refresh; } catch { /* the refresh reports its own failure */ }
  const spotText = traceState.generation === generation ? focusedSpotText(caches.spot) : null;
  flash(spotText ? `${applied}  (${spotText})` : applied, 3000);
}
