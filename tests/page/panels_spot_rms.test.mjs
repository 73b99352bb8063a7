// One RMS spot per field: the Spot Diagram, the Aberration Summary and the
// Strehl table show the same figure for each field of the Cooke triplet, the
// RMS radius of its 550 nm rays (the primary wavelength) about their
// centroid, named by that wavelength. And the wavefront panel's choices
// follow the design: a choice whose index names another wavelength or field
// in a newly loaded design falls back to the primary wavelength and the first
// field. At 1280 × 720.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPreset, placeAnalysis, svgTexts, nativeInvoke } from './panels_helpers.mjs';
import { cookeSession } from './diffraction_helpers.mjs';

let servers;
let app;
const skip = cookeSession((s) => { ({ servers, app } = s); });

const closePopups = () => app.page.evaluate(() => document.querySelectorAll('.popup-panel').forEach((p) => window.kestrum.closePopupPanel(p)));

// RMS distance of points from their own centroid.
function rmsAboutCentroid(xs, ys) {
  const n = xs.length;
  const cx = xs.reduce((a, v) => a + v, 0) / n;
  const cy = ys.reduce((a, v) => a + v, 0) / n;
  return Math.sqrt(xs.reduce((a, x, k) => a + (x - cx) ** 2 + (ys[k] - cy) ** 2, 0) / n);
}

test('Cooke: spot diagram, summary and Strehl table show one RMS spot per field', { skip }, async () => {
  await app.page.setViewportSize({ width: 1280, height: 720 });
  await loadPreset(app, 'cooke-triplet');
  const sent = app.state.invokes.filter((i) => i.name === 'spot_diagram').at(-1);
  const spot = await nativeInvoke(servers, 'spot_diagram', sent.args);
  // The 550 nm rays of each field, from the answer's image points.
  const want = spot.fields.map((f) => {
    const w = f.per_wavelength.find((e) => Math.abs(e.wavelength - 0.55) < 1e-12);
    return `${(rmsAboutCentroid(w.x, w.y) * 1000).toPrecision(3)} µm`;
  });
  assert.equal(want[0], '4.29 µm');

  let popup = await placeAnalysis(app, 'spot-diagram');
  const feet = (await svgTexts(popup)).filter((t) => t.role === 'rms').map((t) => t.text);
  assert.deepEqual(feet, want.map((w) => `RMS (550 nm) ${w}`));
  await closePopups();

  popup = await placeAnalysis(app, 'summary');
  const summary = (await svgTexts(popup)).filter((t) => t.role === 'spot-rms').map((t) => t.text);
  assert.deepEqual(summary, want);
  assert.equal(await popup.locator('[data-role="spot-rms-head"]').textContent(), 'Spot RMS (550 nm)');
  await closePopups();

  await app.page.evaluate(() => { window.kestrum.showStrehlModal(); });
  const strehl = await app.page.locator('#modal-body td[data-role="spot-rms"]').allTextContents();
  assert.deepEqual(strehl, want);
  assert.match(await app.page.locator('#modal-body tr[data-role="head"]').textContent(), /Spot RMS \(550 nm\)/);
  await app.page.click('#modal-ok');
  assert.deepEqual(app.errors, []);
});

test('the wavefront panel opens another design at its primary wavelength and first field', { skip }, async () => {
  const { page } = app;
  await loadPreset(app, 'cooke-triplet');
  const popup = await placeAnalysis(app, 'wavefront');
  const active = async () => ({
    field: await popup.locator('[data-role="field-picker"] button.active').textContent(),
    wl: await popup.locator('[data-role="wl-picker"] button.active').textContent(),
  });
  await popup.locator('[data-role="wl-picker"] button', { hasText: '650' }).click();
  await popup.locator('[data-role="field-picker"] button', { hasText: '20°' }).click();
  assert.deepEqual(await active(), { field: '20°', wl: '650' });

  // The same design again: the indexes still mean 650 nm and 20°.
  await loadPreset(app, 'cooke-triplet');
  assert.deepEqual(await active(), { field: '20°', wl: '650' });

  // F, d, C at fields 0/10/14°: index 2 would be 656 nm and 14°.
  await page.evaluate(async () => {
    if (!window.kestrum.PRESETS['double-gauss']) (await import('./editor/samples.js')).installSampleDesigns();
  });
  await loadPreset(app, 'double-gauss');
  assert.deepEqual(await active(), { field: '0°', wl: '588' });
  const lambda = await popup.locator('[data-role="stat-value"][data-for="λ"]').textContent();
  assert.equal(lambda, '588 nm');
  await closePopups();
  assert.deepEqual(app.errors, []);
});
