// The tuned sample designs perform as their kinds do. Each sample is loaded
// as the page loads it; the page's own paraxial, spot-diagram and wavefront
// requests are sent again (the wavefront on a 128 grid) and the figures held
// to the targets: polychromatic RMS spot per field, RMS wavefront per field at
// the primary wavelength. Every lens keeps a physical edge, no air gap closes
// within the semi-diameters, and each keeps the character of its form.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer, openEditor, run } from './editor_helpers.mjs';
import { sampleFigures, polychromaticRms, gapProfiles } from './sample_figures.mjs';

const MIN_GLASS_EDGE = 1.0;  // mm at the rim of every lens
const ANY = Infinity;

// key, largest RMS spot per field (µm), largest RMS wavefront per field
// (waves), the form's character. The off-axis bounds of the achromat and the
// Petzval's bounds are the figures of their earlier prescriptions: no field worse.
const TARGETS = [
  ['telescope-doublet', [12, 20, 20], [0.07, ANY, ANY], ({ rows }) => {
    assert.equal(rows[1].glass, '', 'air between crown and flint');
    assert.ok(rows[1].thick > 0);
  }],
  ['cemented-achromat', [8, 52.85, 77.99], [0.07, ANY, ANY], ({ rows }) => {
    assert.deepEqual(rows.slice(0, 3).map((r) => r.glass), ['N-BAK1', 'SF2', ''], 'flint cemented to the crown');
  }],
  ['ir-triplet', [ANY, ANY, ANY], [0.07, 0.07, 0.07], () => {}],
  ['petzval', [15, 103.49, 176.92], [1.576, 1.930, 4.985], ({ rows, figures }) => {
    // Two groups: the front doublet and the rear pair, far apart behind the stop.
    const gap = rows[3].thick + rows[4].thick;
    assert.ok(gap > figures.efl / 3, `groups ${gap} mm apart for f ${figures.efl}`);
  }],
  ['telephoto', [12, 30, 30], [ANY, ANY, ANY], ({ figures }) => {
    assert.ok(figures.totalTrack < figures.efl, `track ${figures.totalTrack} < f ${figures.efl}`);
  }],
  // The object 110.85884 mm in front at NA 0.133, reduced 4x onto a real image.
  ['uv-projection', [ANY, ANY, ANY], [0.07, 0.07, 0.07], ({ rows, figures, requests }) => {
    const { fieldType, objectDist, objectNa } = requests.spot;
    assert.deepEqual([fieldType, objectDist, objectNa], ['object_height', 110.85884, 0.133]);
    assert.ok(Math.abs(figures.magnification + 0.25) < 1e-4, `m ${figures.magnification}`);
    assert.ok(rows.at(-2).thick > 0, 'the image lies behind the last lens');
  }],
];

let server;
let browser;
let ctx;  // one page loads every sample in turn
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  ctx = await openEditor(browser, server.url, { card: 'new' });
});
after(async () => { await browser?.close(); await server?.close(); });

async function invoke(name, body) {
  const res = await fetch(`${server.url}api/invoke/${name}`, { method: 'POST', body: JSON.stringify(body) });
  assert.equal(res.status, 200, `${name}: ${await res.clone().text()}`);
  return res.json();
}

// The last requests the page sent for one refresh of the loaded sample.
function pageRequests(invokes) {
  const last = (name) => invokes.filter((i) => i.name === name).at(-1)?.body;
  const spot = last('spot_diagram');
  const wavefronts = invokes.filter((i) => i.name === 'wavefront_map').map((i) => i.body).slice(-spot.fields.length);
  return { paraxial: last('paraxial_analysis'), spot, wavefronts };
}

test('the polychromatic RMS spot pools every wavelength about one centroid', () => {
  // Two wavelengths of four rays each: a ring of radius 1 about (0, 0) and
  // one of radius 2 about (3, 0). Pooled centroid (1.5, 0); squared
  // distances average ((1 + 2.25) + (4 + 2.25)) / 2 = 4.75.
  const ring = (cx, r) => ({ x: [cx + r, cx - r, cx, cx], y: [0, 0, r, -r] });
  const field = { per_wavelength: [ring(0, 1), { ...ring(3, 2), x: [...ring(3, 2).x, NaN], y: [...ring(3, 2).y, NaN] }] };
  assert.ok(Math.abs(polychromaticRms(field) - Math.sqrt(4.75)) < 1e-12);
});

for (const [key, spotUm, waves, character] of TARGETS) {
  test(`${key} holds its targets`, async () => {
    ctx.invokes.length = 0;
    await run(ctx, (k) => window.kestrum.loadPreset(k), key);
    const requests = pageRequests(ctx.invokes);
    const figures = await sampleFigures(invoke, requests);
    const label = `${key}: spot ${figures.spotUm.map((v) => v.toFixed(2))} µm, wavefront ${figures.wavefront.map((v) => v.toFixed(3))} waves`;
    figures.spotUm.forEach((v, f) => assert.ok(v <= spotUm[f], `field ${f} spot; ${label}`));
    figures.wavefront.forEach((v, f) => assert.ok(v <= waves[f], `field ${f} wavefront; ${label}`));
    figures.raysAtImage.forEach((perWl) => perWl.forEach((n) => assert.equal(n, 127, `every ray reaches the image; ${label}`)));

    const rows = requests.spot.surfaces;
    for (const gap of gapProfiles(rows)) {
      const least = gap.glass ? MIN_GLASS_EDGE : 0;
      assert.ok(gap.least >= least, `${key} surface ${gap.index + 1} (${gap.glass || 'air'}): ${gap.least.toFixed(3)} mm at ${gap.height} mm`);
    }
    character({ rows, figures, requests });
    assert.deepEqual(ctx.errors, []);
  });
}
