// The analyses of the newest refresh that failed, with the native side's
// text. Every panel drawn from a failed analysis shows the failure in place
// of a drawing, so nothing of an earlier design stays on screen as if it
// were current, and the status bar names what failed.

// The refresh's analyses in the page's words.
export const ANALYSIS_NAMES = Object.freeze({
  paraxial_analysis: 'Paraxial analysis',
  trace_prescription: 'Ray trace',
  spot_diagram: 'Spot diagram',
  ray_fan: 'Ray fan',
  wavefront_map: 'Wavefront',
  chromatic_aberration: 'Chromatic aberration',
  seidel_aberrations: 'Seidel aberrations',
  distortion_curve: 'Distortion',
  vignetting_map: 'Vignetting',
});

// Panels by the analyses they are drawn from. A refresh that fails as a
// whole leaves every one of them without figures. 'wavefront_map' is the
// first field's map (the one these panels draw); the MTF chart and the
// wavefront panel draw every field and fail only when every field failed.
const FED_BY = {
  'spot-diagram': ['spot_diagram'],
  'spot-grid': ['spot_diagram'],
  'rel-illumination': ['spot_diagram'],
  'encircled-energy': ['spot_diagram', 'paraxial_analysis'],
  'ray-fan': ['ray_fan'],
  chromatic: ['chromatic_aberration'],
  seidel: ['seidel_aberrations'],
  distortion: ['distortion_curve'],
  vignetting: ['vignetting_map'],
  'system-properties': ['paraxial_analysis'],
  'depth-of-focus': ['paraxial_analysis'],
  summary: ['spot_diagram'],
  psf: ['wavefront_map'],
  'mtf-at-frequency': ['wavefront_map'],
  'through-focus-psf': ['paraxial_analysis', 'wavefront_map'],
  mtf: ['every wavefront'],
  wavefront: ['every wavefront'],
};

// A refresh that failed as a whole: the command it failed on (null: not
// known) and the text; else the wavefront maps' texts, one (or null) per field.
const failed = { whole: null, wavefront: [] };

export function clearFailures() {
  failed.whole = null;
  failed.wavefront = [];
}

// The failures of a refresh whose answers were kept: one text or null per
// field's wavefront map.
export function recordWavefrontFailures(texts) {
  clearFailures();
  failed.wavefront = texts.map((t) => (t == null ? null : String(t)));
}

// A refresh failed as a whole on `command`: no answer of it is kept, and
// every panel drawn from one shows that failure.
export function recordRefreshFailure(command, text) {
  clearFailures();
  failed.whole = { command, text: String(text) };
}

const saying = (command, text) => `${ANALYSIS_NAMES[command] ?? 'Analysis'} failed: ${text}`;

// The failure text of one field's wavefront map, or null.
export function wavefrontFailure(fieldIndex) {
  if (failed.whole) return saying(failed.whole.command, failed.whole.text);
  const text = failed.wavefront[fieldIndex];
  return text == null ? null : saying('wavefront_map', text);
}

function commandFailure(command) {
  if (failed.whole) return saying(failed.whole.command, failed.whole.text);
  if (command === 'wavefront_map') return wavefrontFailure(0);
  if (command === 'every wavefront') {
    const texts = failed.wavefront;
    return texts.length > 0 && texts.every((t) => t !== null) ? wavefrontFailure(0) : null;
  }
  return null;
}

// What a panel of `mode` shows in place of a drawing, or null.
export function analysisFailure(mode) {
  for (const command of FED_BY[mode] ?? []) {
    const text = commandFailure(command);
    if (text !== null) return text;
  }
  return null;
}

// The status-bar text naming what failed, or null.
export function failureStatus() {
  if (failed.whole) return saying(failed.whole.command, failed.whole.text);
  const fields = failed.wavefront.flatMap((t, i) => (t === null ? [] : [i + 1]));
  if (fields.length === 0) return null;
  const which = fields.length === failed.wavefront.length ? '' : ` (field${fields.length > 1 ? 's' : ''} ${fields.join(', ')})`;
  return `${ANALYSIS_NAMES.wavefront_map}${which} failed: ${failed.wavefront[fields[0] - 1]}`;
}
