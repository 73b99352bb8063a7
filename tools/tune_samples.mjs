// Re-tunes six sample designs with the program's own optimiser, starting
// from the prescriptions they had before, and prints each one's figures
// before and after (polychromatic RMS spot and RMS wavefront per field, EFL,
// total track) and its tuned rows for ui/editor/samples.js (for
// uv-projection, ui/editor/uv_projection.js).
//
//   node tools/tune_samples.mjs [sample ...]      (build/kestrum built)
//
// Every optimiser stage is one `optimize` request as the optimisation studio
// sends it (the spot diagram's sampling, the design's fields, the primary
// wavelength), with the operands and variables of the recipes below. Between
// them stand a few plain rules of the script: all semi-diameters opened so
// that nothing vignettes while the optimiser works, a lens held at a chosen
// shape, and at the end the semi-diameters set from the traced beam.
import { readFileSync } from 'node:fs';
import { startKestrum, repoRoot } from '../tests/page/harness.mjs';
import { sampleFigures, gapProfiles } from '../tests/page/sample_figures.mjs';

// ---- the prescriptions the samples had before tuning (native form: no
// object row, millimetres and micrometres) and the stages that tune them

const S = (radius, thick, glass, sd, flags = {}) => ({ type: 'Standard', radius, thick, glass, sd, isImg: false, isSto: false, ...flags });
const STO = { isSto: true };
const IMG = (sd) => S(null, 0, '', sd, { isImg: true });
const FDC = [0.4861, 0.5876, 0.6563];
const FDC5 = [0.48613, 0.58756, 0.65627];
// uv-projection's first prescription: 21 silica singlets, corrected on axis only.
const UV_ROWS = JSON.parse(readFileSync(`${repoRoot}/tests/fixtures/exit_pupil_behind_image.json`, 'utf8')).rows;
const UV_STOP = 19;

const STARTS = {
  'telescope-doublet': {
    surfaces: [S(227.0, 8.0, 'N-BK7', 40.0, STO), S(-400.0, 0.5, '', 40.0), S(-400.0, 5.0, 'SF2', 40.0), S(2793.0, 567.0, '', 40.0), IMG(12.0)],
    wavelengths: FDC, primary: 1, fields: [0, 0.7, 1.0], aperture: ['f/#', 8.0],
  },
  'cemented-achromat': {
    surfaces: [S(61.0, 6.0, 'N-BAK1', 12.7, STO), S(-44.0, 2.5, 'SF2', 12.7), S(-128.0, 75.85, '', 12.7), IMG(10.0)],
    wavelengths: FDC, primary: 1, fields: [0, 3.5, 5.0], aperture: ['f/#', 6.0],
  },
  'ir-triplet': {
    surfaces: [S(80.0, 8.0, 'Germanium', 27.0, STO), S(110.0, 20.0, '', 27.0), S(-300.0, 5.0, 'ZnSe', 22.0), S(-500.0, 20.0, '', 22.0),
      S(120.0, 6.0, 'Germanium', 20.0), S(300.0, 22.78, '', 20.0), IMG(10.0)],
    wavelengths: [10.6], primary: 0, fields: [0, 2.8, 4.0], aperture: ['f/#', 2.0],
  },
  telephoto: {
    surfaces: [S(40.0, 5.0, 'N-BK7', 12.0), S(-200.0, 1.0, '', 12.0), S(45.0, 3.0, 'N-BASF2', 10.5), S(30.0, 8.0, '', 9.5, STO),
      S(-60.0, 2.0, 'N-ZK7', 9.0), S(30.0, 4.0, 'N-LAF33', 9.0), S(-80.0, 20.0, '', 9.0), S(-18.0, 2.5, 'SF1', 10.0),
      S(-35.0, 44.3, '', 11.0), IMG(12.0)],
    wavelengths: FDC, primary: 1, fields: [0, 7, 10], aperture: ['f/#', 5.6],
  },
  petzval: {
    surfaces: [S(33.6931, 10.16, 'N-LAK12', 20.0), S(-68.37426, 1.524, '', 20.0), S(-50.87112, 4.064, 'SF4', 20.0),
      S(138.42746, 2.54, '', 19.0), S(null, 22.85746, '', 18.0, STO), S(29.77896, 7.62, 'N-LAK12', 16.0),
      S(-62.48908, 5.64134, '', 15.0), S(-21.8821, 2.032, 'LF5', 14.0), S(76.29906, 9.95934, '', 13.0), IMG(8.0)],
    wavelengths: FDC5, primary: 1, fields: [0, 3.5, 7.0], aperture: ['f/#', 1.4],
  },
  'uv-projection': {
    surfaces: [...UV_ROWS.map(([radius, thick, sd], i) => S(radius, thick, i % 2 === 0 ? 'SiO2_248nm' : '', sd, i === UV_STOP ? STO : {})),
      IMG(14.0)],
    wavelengths: [0.248], primary: 0, fields: [0, 32, 48], aperture: ['EPD', 220.0],
    fieldKeys: { fieldType: 'object_height', objectDist: 110.85884, objectNa: 0.133 },
  },
};

// An operand as the merit-function panel sends it; weights are 1/tolerance².
const op = (kind, target, weight, extra = {}) => ({ kind, target, weight, power: 2, direction: 'both', ...extra });
// RMS spot of each field (mm), weighted per field.
const spots = (weights) => weights.map((w, field_idx) => op('rms_spot', 0, w, { field_idx }));
// A radius variable that keeps its sign, from `least` in magnitude to flat.
const radius = (i, sign, least = 10) => (sign > 0 ? [i, 'radius', least, 1e5] : [i, 'radius', -1e5, -least]);
// A lead-in variable that puts a radius just across flat, onto `sign`: the
// optimiser moves a start outside the bounds into them.
const across = (i, sign) => (sign > 0 ? [i, 'radius', 1e5, 1e6] : [i, 'radius', -1e6, -1e5]);

// Steps of `count` holds that walk radii (in curvature) from the design's
// values to `to`, each followed by a DLS of the rest.
function walk(design, to, count, stage) {
  const from = to.map(([i]) => design.surfaces[i].radius);
  const steps = [];
  for (let k = 1; k <= count; k++) {
    steps.push({ label: 'hold', hold: to.map(([i, r], j) => [i, 1 / (1 / from[j] + ((1 / r - 1 / from[j]) * k) / count)]) });
    steps.push({ ...stage, variables: stage.variables.filter(([i, param]) => !(param === 'radius' && to.some(([h]) => h === i))) });
  }
  return steps;
}

const RECIPES = {
  // Bent for spherical aberration and coma at d, achromatised so that the
  // F and C spots straddle the d focus (their best foci lie behind it by
  // the secondary spectrum); the field weights are light so that the image
  // stays at the d focus, where the axial wavefront is judged.
  'telescope-doublet': () => {
    const lenses = [radius(0, 1, 50), radius(1, -1, 50), radius(2, -1, 50), [3, 'thickness', 400, 700]];
    const operands = [...spots([1e4, 300, 300]), op('efl', 578.4, 1), op('axial_color', -0.45, 1e4)];
    return [
      { label: 'rear face across flat', iterations: 200, variables: [...lenses, across(3, -1)], operands },
      { label: 'DLS', iterations: 1500, variables: [...lenses, radius(3, -1, 200)], operands },
    ];
  },
  'cemented-achromat': () => [{
    label: 'DLS', iterations: 1500,
    variables: [radius(0, 1, 20), radius(1, -1, 15), radius(2, -1, 30), [2, 'thickness', 50, 120]],
    operands: [...spots([1e4, 100, 100]), op('efl', 79.64, 1), op('axial_color', 0, 1e4)],
  }],
  'ir-triplet': () => [{
    label: 'DLS', iterations: 1500,
    variables: [radius(0, 1, 20), radius(1, 1, 20), radius(2, -1, 20), radius(3, -1, 20), radius(4, 1, 20), radius(5, 1, 20),
      [1, 'thickness', 5, 40], [3, 'thickness', 5, 40], [5, 'thickness', 5, 60]],
    operands: [...spots([1e4, 1e4, 1e4]), op('efl', 55.82, 1)],
  }],
  petzval: () => {
    const lenses = [radius(0, 1, 15), radius(1, -1, 15), radius(2, -1, 15), radius(3, 1, 15), radius(5, 1, 10), radius(6, -1, 10),
      radius(7, -1, 10), [0, 'thickness', 11, 16], [8, 'thickness', 2, 40]];
    const operands = [...spots([1e4, 3e3, 3e3]), op('efl', 50.585, 1), op('axial_color', 0, 1e4)];
    return [
      { label: 'DLS', iterations: 1500, variables: [...lenses, radius(8, 1, 10)], operands },
      { label: 'rear face across flat', iterations: 200, variables: [...lenses, across(8, -1)], operands },
      { label: 'DLS', iterations: 1500, variables: [...lenses, radius(8, -1, 10)], operands },
      // The edge of the field weighed as the axis, and every gap free, so
      // that no field's spot or wavefront ends worse than before.
      { label: 'DLS, field edge weighed', iterations: 800, variables: [...lenses, radius(8, -1, 10), [1, 'thickness', 0.5, 5],
        [2, 'thickness', 2, 6], [3, 'thickness', 2.54, 8], [4, 'thickness', 18, 30], [5, 'thickness', 5, 10], [6, 'thickness', 2, 10],
        [7, 'thickness', 1.5, 4]], operands: [...spots([4e4, 3e3, 4e4]), op('efl', 50.585, 1), op('axial_color', 0, 1e4)] },
    ];
  },
  // The single-wavelength merit cannot see lateral colour, which the rear
  // SF1 lens's power sets. A seeded global search (the hybrid) finds the
  // form: positive front group, the stop, a strongly negative cemented
  // doublet and a weak positive rear lens; the rear lens is then walked to
  // the held shape that balances lateral against axial colour (a scan of
  // that shape gave the best polychromatic spots) while DLS corrects the
  // rest, with F and C straddling the d focus as in the doublet.
  telephoto: (design) => {
    const box = [[0, 'radius', 15, 1000], [1, 'radius', -1000, -15], [2, 'radius', 15, 1000], [3, 'radius', 15, 1000], [4, 'radius', 15, 1000],
      [5, 'radius', -1000, -15], [6, 'radius', 15, 1000], [7, 'radius', -1000, -15], [8, 'radius', -1000, -15],
      [0, 'thickness', 2.5, 8], [2, 'thickness', 2, 6], [3, 'thickness', 1, 60], [4, 'thickness', 2, 6], [5, 'thickness', 2, 8],
      [6, 'thickness', 1, 40], [7, 'thickness', 2, 6], [8, 'thickness', 15, 70]];
    const fieldSpots = spots([1e4, 1e4, 1e4]);
    const search = {
      label: 'hybrid search', method: 'hybrid', seed: 3, iterations: 1200, variables: box,
      operands: [...fieldSpots, op('efl', 103.9, 10), op('axial_color', 0, 1e4), op('total_track', 92, 100, { direction: 'max' })],
    };
    const signs = [1, -1, 1, 1, 1, -1, 1, -1, -1];
    const polish = {
      label: 'DLS', iterations: 1500,
      variables: [...signs.map((sign, i) => radius(i, sign, 8)), [0, 'thickness', 5, 12], [2, 'thickness', 1.5, 8], [3, 'thickness', 1, 40],
        [4, 'thickness', 1.5, 12], [5, 'thickness', 1.5, 10], [6, 'thickness', 4.5, 40], [7, 'thickness', 1.5, 8], [8, 'thickness', 10, 80]],
      operands: [...spots([2e4, 1e4, 1e4]), op('efl', 103.9, 10), op('axial_color', -0.15, 1e4), op('total_track', 94, 100, { direction: 'max' })],
    };
    return [{ label: 'open', open: 20 }, search, { then: (d) => walk(d, [[7, -300], [8, -90]], 4, polish) }];
  },
  // Corrected on axis only, it loses its field edge. With the 42 radii free
  // and nothing clipping, the whole field is flattened at a tiny object NA,
  // then the NA grows by 15 % a step to 0.133, the field weights following
  // the spots. Rounds at the full NA follow (see uvRounds); their spot merit
  // is taken at 85-90 % of the NA, which brings the spot optimum onto the
  // wavefront's: the wavefront is taken about the chief ray, so a spot
  // centroid off it reads as tilt.
  'uv-projection': () => [{ label: 'continuation', run: uvContinuation }],
};

// ---- uv-projection's continuation

const UV_NA = 0.133;
const FLAT = 1e6;
// A radius keeps its sign, from 10 mm to flat; one that reached flat is
// moved across it.
function signedRadius(i, r) {
  if (r >= FLAT * 0.999) return [i, 'radius', -FLAT, -FLAT / 2];
  if (r <= -FLAT * 0.999) return [i, 'radius', FLAT / 2, FLAT];
  return r > 0 ? [i, 'radius', 10, FLAT] : [i, 'radius', -FLAT, -10];
}
const uvRadii = (d) => d.surfaces.filter((s) => !s.isImg).map((s, i) => signedRadius(i, s.radius));
const uvMerit = (weights, scale) => [...spots(weights.map((w) => w * scale)), op('magnification', -0.25, scale * 1e4)];
const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);
const worstOf = (f) => Math.max(...f.wavefront.map((w) => (Number.isFinite(w) ? w : 1e9)));
const opened = (d) => ({ ...d, surfaces: d.surfaces.map((s) => (s.isImg || s.isSto ? s : { ...s, sd: 400 })) });

// Each gap between two faces of the design, the lenses' semi-diameters
// from the full-NA beam; with `pageStop` the stop face at the page's
// semi-diameter (half the EPD), else at its lens's.
async function uvGaps(design, pageStop) {
  const heights = await beamHeights(design);
  const surfaces = clone(design.surfaces);
  for (let k = 0; k + 1 < surfaces.length - 1; k += 2) {
    const sd = roundUp(Math.max(heights[k], heights[k + 1]) * 1.02 + 0.3);
    surfaces[k].sd = sd;
    surfaces[k + 1].sd = pageStop && surfaces[k + 1].isSto ? Math.max(sd, design.aperture[1] / 2) : sd;
  }
  return gapProfiles(surfaces);
}
const leastGap = (g) => (g.glass ? 1.0 : 0.5);

// Gaps short of their least thickness (plus 0.5 mm) open by up to 3 mm: an
// optimize call whose only variables are their thicknesses, bounded below
// by the opened value (the optimiser moves the design into the bounds).
async function openShortGaps(design, weights, pageStop) {
  const variables = [];
  for (const g of await uvGaps(design, pageStop)) {
    const need = leastGap(g) + 0.5;
    if (g.least >= need) continue;
    const [lowest, highest] = g.glass || g.index === design.surfaces.length - 2 ? [5, 60] : [0.5, 150];
    variables.push([g.index, 'thickness', Math.min(Math.max(lowest, g.centre + Math.min(need - g.least, 3)), highest - 1), highest]);
  }
  if (variables.length === 0) return design;
  return (await runStage(design, { iterations: 1, variables, operands: uvMerit(weights, 1e6) })).design;
}

// The design with semi-diameters from the beam and its worst wavefront, if
// it is buildable: every glass edge 1 mm and air gap 0.5 mm (the stop face at
// its lens's semi-diameter, and with `pageStop` also at the page's), 4x,
// every ray at the image.
async function uvBuildable(design, pageStop) {
  const sized = await setSemiDiameters(clone(design));
  const f = await figures(sized);
  const asLens = clone(sized);
  const stop = asLens.surfaces.findIndex((s) => s.isSto);
  asLens.surfaces[stop].sd = asLens.surfaces[stop - 1].sd;
  const short = (d) => gapProfiles(d.surfaces).some((g) => g.least < leastGap(g));
  const ok = !short(asLens) && !(pageStop && short(sized)) && Math.abs(f.magnification + 0.25) < 1e-4
    && f.raysAtImage.every((w) => w.every((n) => n === 127));
  return ok ? { sized, worst: worstOf(f) } : null;
}

// Rounds at the full NA: short gaps open, then DLS of the radii with the
// spot merit at `ratio` of the NA; the field weights follow the wavefront
// (or the spot) of each field. Answers the best buildable design.
async function uvRounds(design, { rounds, ratio, by, scale, weights, lo = 0.2, hi = 5, pageStop = false }) {
  let best = null;
  let bestWorst = Infinity;
  for (let k = 0; k < rounds; k++) {
    design = await openShortGaps(design, weights, pageStop);
    design = (await runStage(design, {
      iterations: 300, objectNa: UV_NA * ratio, variables: uvRadii(design),
      operands: [...uvMerit(weights, scale), op('total_track', 1290, 1, { direction: 'max' })],
    })).design;
    const f = await figures(design);
    const judged = by === 'wavefront' ? f.wavefront : f.spotUm;
    const mean = judged.reduce((a, b) => a + b, 0) / 3;
    if (Number.isFinite(mean) && mean > 0) weights = weights.map((w, i) => clamp(w * (judged[i] / mean) ** 0.5, lo, hi));
    if (worstOf(f) >= bestWorst || (await uvGaps(design, pageStop)).some((g) => g.least < leastGap(g))) continue;
    const built = await uvBuildable(design, pageStop);
    if (built && built.worst < bestWorst) [best, bestWorst] = [built.sized, built.worst];
  }
  console.log(`  rounds at ${ratio} NA | worst wavefront ${bestWorst.toFixed(4)} waves`);
  return best;
}

async function uvContinuation(start) {
  let design = opened(start);
  // DLS of the radii at `na`, `calls` times; with `follow` the field weights
  // follow the spots.
  let weights = [1, 1, 1];
  const radiiRuns = async (na, calls, iterations, follow) => {
    for (let k = 0; k < calls; k++) {
      design = (await runStage(design, { iterations, objectNa: na, variables: uvRadii(design), operands: uvMerit(weights, 1e6) })).design;
      if (!follow) continue;
      const f = await figures(design, { objectNa: na });
      const mean = f.spotUm.reduce((a, b) => a + b) / 3;
      weights = weights.map((w, i) => clamp(w * Math.sqrt(f.spotUm[i] / mean), 0.2, 5));
    }
  };
  await radiiRuns(0.015, 10, 200, false);
  for (let na = 0.015; ; na = Math.min(na * 1.15, UV_NA)) {
    await radiiRuns(na, 2, 200, true);
    if (na >= UV_NA - 1e-9) break;
  }
  weights = [1, 1, 1];
  await radiiRuns(UV_NA, 15, 300, true);
  console.log(`  continuation to NA ${UV_NA} | wavefront ${(await figures(design)).wavefront.map((w) => w.toFixed(3)).join(' / ')} waves`);
  const wide = { by: 'wavefront', scale: 1e10, lo: 0.05, hi: 20 };
  for (const stage of [
    { rounds: 25, ratio: 1, by: 'spot', scale: 1e6, weights: [1, 1, 1] },
    { rounds: 12, ratio: 0.9, by: 'wavefront', scale: 1e10, weights: [1, 1, 1] },
    { rounds: 20, ratio: 0.85, by: 'wavefront', scale: 1e10, weights: [1, 1, 1] },
    { ...wide, rounds: 20, ratio: 0.85, weights: [0.2, 4.74, 0.93] },
    { ...wide, rounds: 30, ratio: 0.85, weights: [0.13, 6.2, 1.05] },
    // The stop lens kept buildable out to the page's stop too.
    { ...wide, rounds: 15, ratio: 0.85, weights: [0.11, 4.34, 1.63], pageStop: true },
  ]) design = opened(await uvRounds(opened(design), stage));
  return design;
}

// ---- running the stages

let server;
async function invoke(name, body) {
  const res = await fetch(`${server.url}api/invoke/${name}`, { method: 'POST', body: JSON.stringify(body) });
  const text = await res.text();
  if (!res.ok) throw new Error(`${name}: ${res.status} ${text}`);
  return JSON.parse(text);
}

const GLASSES = {
  Germanium: { b1: 15.024, c1: 1e-6, b2: 0, c2: 1, b3: 0, c3: 1 },
  ZnSe: { b1: 4.774, c1: 1e-6, b2: 0, c2: 1, b3: 0, c3: 1 },
  SiO2_248nm: { b1: 0.6961663, c1: 0.004679, b2: 0.4079426, c2: 0.013512, b3: 0.8974794, c3: 97.934 },
};

const clone = (value) => JSON.parse(JSON.stringify(value));
// The field keys the page sends: angles for an object at infinity, unless
// the design places its object at a finite distance.
const ANGLES = { fieldType: null, objectDist: null, objectNa: null };
const fieldKeys = (design) => design.fieldKeys ?? ANGLES;
const primary = (design) => design.wavelengths[design.primary];

// The surfaces as the page sends them: the stop at half the entrance-pupil
// diameter of the aperture setting.
async function pageSurfaces(design) {
  const surfaces = clone(design.surfaces);
  const [type, value] = design.aperture;
  let epd = value;
  if (type === 'f/#') {
    const p = await invoke('paraxial_analysis', { surfaces, wavelength: primary(design), ...fieldKeys(design) });
    epd = Math.abs(p.efl) / value;
  }
  surfaces.find((s) => s.isSto).sd = epd / 2;
  return surfaces;
}

// `keys` overrides the design's field keys (a smaller object NA).
async function figures(design, keys = {}) {
  const surfaces = await pageSurfaces(design);
  const mode = { ...fieldKeys(design), ...keys };
  return sampleFigures(invoke, {
    paraxial: { surfaces, wavelength: primary(design), ...mode },
    spot: { surfaces, fields: design.fields, wavelengths: design.wavelengths, nRays: 6, sampling: 'hexapolar', ...mode },
    wavefronts: design.fields.map((f) => ({ surfaces, fieldAngle: f, wavelength: primary(design), fNumber: null, ...mode })),
  });
}

// One stage: a rule of the script, or an `optimize` request on the design,
// answering the design it returns.
async function runStage(design, stage) {
  if (stage.open) {
    // No vignetting while the optimiser works; the beam sets them at the end.
    const out = clone(design);
    for (const surface of out.surfaces) if (!surface.isSto) surface.sd = stage.open;
    return { design: out, message: `semi-diameters ${stage.open} mm` };
  }
  if (stage.hold) {
    const out = clone(design);
    for (const [i, radius] of stage.hold) out.surfaces[i].radius = radius;
    return { design: out, message: `held ${stage.hold.map(([i, r]) => `S${i + 1} at ${Number(r.toFixed(3))}`).join(', ')}` };
  }
  if (stage.run) return { design: await stage.run(design), message: 'done' };
  const surfaces = await pageSurfaces(design);
  const answer = await invoke('optimize', {
    surfaces, fields: design.fields, wavelengths: design.wavelengths, primaryWlIdx: design.primary, ...fieldKeys(design),
    ...(stage.objectNa === undefined ? {} : { objectNa: stage.objectNa }),
    variables: stage.variables.map(([surface_idx, param, min, max]) => ({ surface_idx, param, min, max })),
    operands: stage.operands, method: stage.method ?? 'dls', maxIters: stage.iterations, sampling: 'hexapolar', nRays: 6,
    ...(stage.seed === undefined ? {} : { seed: stage.seed }),
  });
  const out = clone(design);
  answer.surfaces.forEach((s, i) => { out.surfaces[i].radius = s.radius; out.surfaces[i].thick = s.thick; });
  return { design: out, message: answer.message };
}

// Largest traced height (meridional fans of every field at the primary
// wavelength) on each surface.
async function beamHeights(design) {
  const surfaces = await pageSurfaces(design);
  const trace = await invoke('trace_prescription', {
    surfaces, fields: design.fields, wavelength: primary(design), nRays: 9, ...fieldKeys(design),
  });
  const heights = surfaces.map(() => 0);
  for (const field of trace.fields) {
    for (const ray of field.rays) {
      ray.y.forEach((y, i) => { if (ray.valid_at[i] && Number.isFinite(y)) heights[i] = Math.max(heights[i], Math.abs(y)); });
    }
  }
  return heights;
}

// The lenses (a cemented group as one) as index ranges of the surface list.
function lensGroups(surfaces) {
  const groups = [];
  for (let i = 0; i < surfaces.length - 1; i++) {
    let j = i;
    while (j + 1 < surfaces.length - 1 && surfaces[j].glass) j += 1;
    if (j > i) groups.push([i, j]);
    i = j;
  }
  return groups;
}

async function raysLost(design) {
  const answer = await invoke('spot_diagram', {
    surfaces: await pageSurfaces(design), fields: design.fields, wavelengths: design.wavelengths, nRays: 6,
    sampling: 'hexapolar', ...fieldKeys(design),
  });
  return answer.fields.reduce((sum, f) => sum + f.per_wavelength.reduce((s, w) => s + 127 - w.n_valid, 0), 0);
}

const roundUp = (sd) => Math.ceil(sd * 10 - 1e-9) / 10;

// Semi-diameters from the beam: each lens gets the largest meridional
// height on its faces plus 2 % and 0.3 mm, rounded up to 0.1 mm, and the
// image surface its own height the same way; then every lens that still
// clips rays of the spot diagram (skew rays pass higher) widens by 2 % at a
// time until none does. The stop keeps the page's semi-diameter.
async function setSemiDiameters(design) {
  const heights = await beamHeights(design);
  const stopSd = (await pageSurfaces(design)).find((s) => s.isSto).sd;
  const s = design.surfaces;
  const groups = lensGroups(s);
  const setGroup = (d, [i, j], sd) => { for (let k = i; k <= j; k++) if (!d.surfaces[k].isSto) d.surfaces[k].sd = sd; };
  for (const g of groups) setGroup(design, g, roundUp(Math.max(...heights.slice(g[0], g[1] + 1)) * 1.02 + 0.3));
  s[s.length - 1].sd = roundUp(heights[s.length - 1] * 1.02 + 0.3);
  s.find((x) => x.isSto).sd = Math.round(stopSd * 100) / 100;
  for (let round = 0, lost = await raysLost(design); lost > 0 && round < 30; round++) {
    for (const g of groups) {
      const wider = clone(design);
      setGroup(wider, g, s[g[1]].sd * 1.5);
      if (await raysLost(wider) < lost) setGroup(design, g, roundUp(s[g[1]].sd * 1.02));
    }
    lost = await raysLost(design);
  }
  return design;
}

const fixed = (v, d = 2) => (Number.isFinite(v) ? v.toFixed(d) : String(v));
function figureLine(tag, f) {
  return `${tag.padEnd(7)} spot µm ${f.spotUm.map((v) => fixed(v)).join(' / ')} | wavefront waves ${f.wavefront.map((v) => fixed(v, 3)).join(' / ')}`
    + ` | EFL ${fixed(f.efl, 3)} | track ${fixed(f.totalTrack, 3)}${Number.isFinite(f.magnification) ? ` | m ${fixed(f.magnification, 5)}` : ''}`;
}

// The rows as ui/editor/samples.js writes them (object row left out); for
// uv-projection as ui/editor/uv_projection.js does, and its image row.
function rowsText(key, design) {
  const num = (v) => (v === null ? 'I' : String(Number(v.toFixed(4))));
  if (key === 'uv-projection') {
    return [...design.surfaces.filter((s) => !s.isImg).map((s) => `  [${num(s.radius)}, ${num(s.thick)}, ${s.sd}],`),
      `  IMG(${design.surfaces.at(-1).sd})`].join('\n');
  }
  return design.surfaces.map((s) => (s.isImg ? `  IMG(${s.sd})`
    : `  S(${num(s.radius)}, ${num(s.thick)}, '${s.glass}', ${s.sd}${s.isSto ? ', STO' : ''})`)).join(',\n');
}

async function tune(key) {
  let design = clone(STARTS[key]);
  const before = await figures(design);
  console.log(`\n== ${key}\n${figureLine('before', before)}`);
  const stages = RECIPES[key](design);
  while (stages.length > 0) {
    const stage = stages.shift();
    if (stage.then) {
      stages.unshift(...stage.then(design));  // stages built from the design reached so far
      continue;
    }
    const step = await runStage(design, stage);
    design = step.design;
    console.log(`  ${stage.label} | ${step.message}`);
  }
  design = await setSemiDiameters(design);
  console.log(figureLine('after', await figures(design)));
  const thin = gapProfiles(design.surfaces).filter((g) => g.least < (g.glass ? 1.0 : 0));
  console.log(thin.length ? `  thin: ${JSON.stringify(thin)}` : '  every edge and gap physical');
  console.log(rowsText(key, design));
}

async function main() {
  const keys = process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(RECIPES);
  server = await startKestrum();
  try {
    for (const [name, g] of Object.entries(GLASSES)) await invoke('register_custom_glass', { name, ...g });
    for (const key of keys) await tune(key);
  } finally {
    await server.close();
  }
}

await main();
