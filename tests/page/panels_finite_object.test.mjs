// First order, distortion and depth of focus as the page shows them: the UV
// projection sample's first prescription (object heights at a finite
// distance), the Cooke triplet near the axis and the eye model's image in a
// medium. Expected numbers come from independent traces (see
// tests/unit/analysis_finite_object_test.cpp) and the quarter-wave depth
// ±2·n′·λ·F².
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useFirstUvProjection } from './first_uv_projection.mjs';
import {
  panelsAppForFile, placeAnalysis, loadPreset, svgTexts, tableRows, nativeInvoke, haveKestrum, kestrumExe,
} from './panels_helpers.mjs';

const skip = haveKestrum() ? false : `${kestrumExe()} not built`;
const held = panelsAppForFile({ before, after }, { viewport: { width: 1280, height: 720 } });

const sentLast = (name) => held.app.state.invokes.filter((i) => i.name === name).at(-1)?.args;

async function withPanel(mode, fn) {
  const { app } = held;
  const popup = await placeAnalysis(app, mode);
  try {
    return await fn(popup);
  } finally {
    await app.page.evaluate(() => document.querySelectorAll('.popup-panel').forEach((p) => window.kestrum.closePopupPanel(p)));
  }
}

const foValue = (label) => held.app.page.$eval(`#system-tree .fo-row[data-label="${label}"] .fo-value`, (el) => el.textContent);

test('UV projection\'s first prescription: the refresh sends its object, first order at 1:4', { skip }, async () => {
  const { app, servers } = held;
  app.state.invokes.length = 0;
  await useFirstUvProjection(app.page);
  await loadPreset(app, 'uv-projection');
  for (const name of ['paraxial_analysis', 'wavefront_map', 'chromatic_aberration', 'seidel_aberrations',
    'distortion_curve', 'vignetting_map', 'spot_diagram']) {
    const args = sentLast(name);
    assert.ok(args, `${name} was sent`);
    assert.deepEqual([args.fieldType, args.objectDist, args.objectNa], ['object_height', 110.85884, 0.133], name);
  }
  assert.equal(await foValue('Magnification'), '-0.2500');
  const na = Number(await foValue('NA (image)'));
  assert.ok(Math.abs(na - 0.599) < 0.006, `NA ${na}`);
  const props = await withPanel('system-properties', (popup) => tableRows(popup));
  assert.equal(props['Image-Space NA'].slice(0, 4), '0.59');
  // Working F-number 1/(2 NA) ≈ 0.83, cut-off 2 NA/λ ≈ 4834 lp/mm.
  assert.equal(props['Working F-number'], 'f/0.83');
  const cutoff = Number(props['Incoherent Cutoff'].split(' ')[0]);
  assert.ok(Math.abs(cutoff - 2 * na / 248e-6) < 30, `cut-off ${cutoff}`);

  // Distortion over object heights, labelled in millimetres.
  const texts = await withPanel('distortion', (popup) => svgTexts(popup));
  const fieldsShown = texts.filter((t) => t.role === 'list-field').map((t) => t.text);
  assert.ok(fieldsShown.length > 0 && fieldsShown.every((t) => t.endsWith(' mm')), fieldsShown.join(', '));
  assert.ok(texts.some((t) => t.text === 'Field (mm)'));
  const dist = await nativeInvoke(servers, 'distortion_curve', sentLast('distortion_curve'));
  const at48 = dist.distortion_pct.at(-1);
  assert.equal(dist.field_angles_deg.at(-1), 48);
  assert.ok(Math.abs(at48 + 3.77) < 0.02, `distortion at 48 mm ${at48}`);
});

test('Cooke triplet: distortion vanishes toward the axis', { skip }, async () => {
  const { app, servers } = held;
  await loadPreset(app, 'cooke-triplet');
  const args = sentLast('distortion_curve');
  assert.equal(args.fieldType, null);
  const dist = await nativeInvoke(servers, 'distortion_curve', args);
  assert.equal(dist.field_angles_deg[1], 1);
  assert.ok(Math.abs(dist.distortion_pct[1]) < 0.01, `distortion at 1° ${dist.distortion_pct[1]}`);
  assert.equal(await foValue('Magnification'), '—');
  const texts = await withPanel('distortion', (popup) => svgTexts(popup));
  assert.ok(texts.some((t) => t.text === 'Field (deg)'));
});

test('eye model: the depth of focus in the vitreous is ±2·n′·λ·F²', { skip }, async () => {
  const { app, servers } = held;
  await loadPreset(app, 'navarro-eye');
  const dof = await withPanel('depth-of-focus', (popup) => tableRows(popup));
  const half = dof['Rayleigh DOF  ±2λF²'];
  // 2 × 1.336 × λ × F²: ±25.8 µm in air becomes ±34.5 µm in the vitreous.
  assert.equal(half, '±0.0345 mm');
  assert.equal(dof['Image-space index n′'], '1.3360');
});
