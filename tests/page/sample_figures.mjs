// The figures a sample design is judged by, read through the program's own
// commands: the polychromatic RMS spot radius of each field (every ray of
// every wavelength about their common centroid, at the spot diagram's
// sampling), the RMS wavefront of each field at the primary wavelength on a
// 128 grid, and the paraxial focal length, total track and magnification.
// Also the thickness of every gap between two surfaces at every height
// within their semi-diameters, for the physical check of a prescription.

export const FIGURES_WAVEFRONT_GRID = 128;

// RMS radius (mm) of one spot-diagram field over all its wavelengths.
export function polychromaticRms(field) {
  const points = [];
  for (const w of field?.per_wavelength ?? []) {
    for (let i = 0; i < (w.x ?? []).length; i++) {
      if (Number.isFinite(w.x[i]) && Number.isFinite(w.y[i])) points.push([w.x[i], w.y[i]]);
    }
  }
  if (points.length === 0) return NaN;
  const cx = points.reduce((s, p) => s + p[0], 0) / points.length;
  const cy = points.reduce((s, p) => s + p[1], 0) / points.length;
  return Math.sqrt(points.reduce((s, [x, y]) => s + (x - cx) ** 2 + (y - cy) ** 2, 0) / points.length);
}

// `invoke(name, body)` answers a command; the bodies are the page's own
// requests (one wavefront_map body per field), sent again with the grid above.
export async function sampleFigures(invoke, { paraxial, spot, wavefronts }) {
  const p = await invoke('paraxial_analysis', paraxial);
  const s = await invoke('spot_diagram', spot);
  const wavefront = [];
  for (const body of wavefronts) {
    wavefront.push((await invoke('wavefront_map', { ...body, gridSize: FIGURES_WAVEFRONT_GRID })).opd_rms);
  }
  return {
    spotUm: s.fields.map((f) => polychromaticRms(f) * 1000),
    raysAtImage: s.fields.map((f) => f.per_wavelength.map((w) => w.n_valid)),
    wavefront,
    efl: p.efl,
    totalTrack: p.total_length,
    magnification: p.magnification,
  };
}

// Sag of a spherical surface at height h (null or infinite radius: flat).
export function sag(radius, h) {
  if (radius === null || radius === undefined || !Number.isFinite(radius)) return 0;
  return Math.sign(radius) * (Math.abs(radius) - Math.sqrt(Math.max(radius * radius - h * h, 0)));
}

// Every gap between two neighbouring surfaces of a native surface list
// (image last): its axial thickness and its least thickness over the
// heights up to the larger of the two semi-diameters, glass or air.
export function gapProfiles(surfaces) {
  const out = [];
  for (let i = 0; i + 1 < surfaces.length; i++) {
    const a = surfaces[i];
    const b = surfaces[i + 1];
    if (b.isImg) continue;
    const h = Math.max(a.sd, b.sd);
    let least = Infinity;
    for (let k = 0; k <= 64; k++) {
      const y = (h * k) / 64;
      least = Math.min(least, a.thick - sag(a.radius, y) + sag(b.radius, y));
    }
    out.push({ index: i, glass: a.glass ?? '', centre: a.thick, least, height: h });
  }
  return out;
}
