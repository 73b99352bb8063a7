// Re-tunes six sample designs with the program's own optimiser, starting
// from the prescriptions they had before, and prints each one's figures
// before and after (polychromatic RMS spot and RMS wavefront per field, EFL,
// total track) and its tuned rows for ui/editor/samples.js.
//
//   node tools/tune_samples.mjs [sample ...]      (build/kestrum built)
//
// Every stage is one `optimize` request as the optimisation studio sends it
// (damped least squares, the spot diagram's sampling, the design's fields and
// field mode), with the operands and variables of the recipes below. The
// recipes only hold the program's optimiser; the few steps in between are
// plain rules: a stage may stand the design at a smaller aperture or field to
// lead it in, and the semi-diameters are set last from the traced beam.
import { startKestrum } from '../tests/page/harness.mjs';
import { sampleFigures, gapProfiles } from '../tests/page/sample_figures.mjs';
import { STARTS, RECIPES } from './tune_samples_recipes.mjs';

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
const fieldKeys = (design) => design.finite ?? { fieldType: null, objectDist: null, objectNa: null };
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

async function figures(design) {
  const surfaces = await pageSurfaces(design);
  const keys = fieldKeys(design);
  return sampleFigures(invoke, {
    paraxial: { surfaces, wavelength: primary(design), ...keys },
    spot: { surfaces, fields: design.fields, wavelengths: design.wavelengths, nRays: 6, sampling: 'hexapolar', ...keys },
    wavefronts: design.fields.map((f) => ({ surfaces, fieldAngle: f, wavelength: primary(design), fNumber: null, ...keys })),
  });
}

// One stage: an `optimize` request on the design (at the stage's own field
// scale or object NA when it leads in), answering the design it returns.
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
  const lead = {
    ...design,
    fields: design.fields.map((f) => f * (stage.fieldScale ?? 1)),
    finite: design.finite && { ...design.finite, objectNa: design.finite.objectNa * (stage.naScale ?? 1) },
  };
  const surfaces = await pageSurfaces(lead);
  const answer = await invoke('optimize', {
    surfaces, fields: lead.fields, wavelengths: lead.wavelengths, primaryWlIdx: lead.primary, ...fieldKeys(lead),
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

// The rows as ui/editor/samples.js writes them (object row left out).
function rowsText(design) {
  const num = (v) => (v === null ? 'I' : String(Number(v.toFixed(4))));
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
  console.log(rowsText(design));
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
