// Ordinary lenses whose wavefront spans more than the page's 64-sample grid
// resolves (the telescope doublet with its lenses bent anyhow): the engine
// traces a finer grid and the panels show its figures, checked against an
// independent trace of the design as the page sends it (RMS within 2 %,
// Strehl ratio within 10 %); and a sample that 64 samples resolve. At
// 1280 x 720.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPreset } from './panels_helpers.mjs';
import { chartOf, placeMode, closePopups, presetSession, pageErrors, sentOf } from './diffraction_helpers.mjs';
import { onAxisWavefront } from './plain_trace.mjs';
import { pageIdle } from './harness.mjs';

let app;
const skip = presetSession('telescope-doublet', (s) => { ({ app } = s); }, { viewport: { width: 1280, height: 720 } });

// The on-axis wavefront the page asked for, with an independent trace of
// the same surfaces on a 255-sample grid over the pupil it sent.
async function onAxis() {
  const request = sentOf(app, 'wavefront_map').at(-1 - (await app.page.evaluate(() => window.kestrum.systemState.fields.length - 1))).args;
  assert.equal(request.fieldAngle, 0);
  const answer = await app.page.evaluate(() => window.kestrum._cachedWavefront[0]);
  const stop = request.surfaces.find((s) => s.isSto);
  return { request, answer, plain: onAxisWavefront(request.surfaces, request.wavelength, stop.sd, 255) };
}

test('Telescope Doublet: a finer grid, the figures of an independent trace, a Strehl number and an MTF', { skip }, async () => {
  // Tuned, the doublet's axial wavefront is flat enough for 64 samples;
  // untuned (both lenses bent for no aberration in particular) it is not.
  await app.page.evaluate(() => {
    const rows = window.kestrum.surfaceData;
    [[227, 8], [-400, 0.5], [-400, 5], [2793, 567]].forEach(([radius, thick], i) => Object.assign(rows[i + 1], { radius, thick }));
    window.kestrum.refreshAll();
  });
  await pageIdle(app.page);
  const { request, answer, plain } = await onAxis();
  assert.equal(request.gridSize, 64);
  assert.equal(answer.undersampled, false);
  assert.ok(answer.traced_grid_size > 64, `traced on ${answer.traced_grid_size}`);
  assert.ok(Math.abs(answer.opd_rms - plain.rms) <= 0.02 * plain.rms, `RMS ${answer.opd_rms} vs ${plain.rms}`);
  assert.ok(Math.abs(answer.strehl - plain.strehl) <= 0.1 * plain.strehl, `Strehl ${answer.strehl} vs ${plain.strehl}`);

  // The summary's per-field row shows the Strehl ratio as a number.
  const summary = await placeMode(app, 'summary');
  try {
    const strehl = await summary.locator('g[data-field-row="0"] [data-role="strehl"]').textContent();
    assert.match(strehl, /^\d\.\d{3}$/);
    assert.ok(Math.abs(Number(strehl) - plain.strehl) <= 0.1 * plain.strehl + 0.0005, `summary Strehl ${strehl}`);
  } finally {
    await closePopups(app);
  }

  // The MTF panel draws the field's curves, without the undersampling notice.
  const mtf = await placeMode(app, 'mtf');
  try {
    await mtf.locator('canvas').first().waitFor({ state: 'visible' });
    const chart = await chartOf(mtf.locator('canvas').first());
    assert.ok(chart, 'a chart is drawn');
    const labels = chart.datasets.map((d) => d.label);
    assert.ok(labels.includes('0° T') && labels.includes('0° S'), labels.join(', '));
    const tangential = chart.datasets.find((d) => d.label === '0° T').data;
    assert.ok(tangential.length > 10 && tangential.every((p) => Number.isFinite(p.y ?? p)), 'finite MTF values');
    assert.equal(await mtf.locator('[data-role="undersampled"]').count(), 0);
  } finally {
    await closePopups(app);
  }
  assert.deepEqual(pageErrors(app), []);
});

test('Telephoto on axis: resolved, RMS and Strehl as an independent trace has them', { skip }, async () => {
  await loadPreset(app, 'telephoto');
  const { answer, plain } = await onAxis();
  assert.equal(answer.undersampled, false);
  assert.ok(Math.abs(answer.opd_rms - plain.rms) <= 0.02 * plain.rms, `RMS ${answer.opd_rms} vs ${plain.rms}`);
  assert.ok(Math.abs(answer.strehl - plain.strehl) <= 0.1 * plain.strehl, `Strehl ${answer.strehl} vs ${plain.strehl}`);
  assert.deepEqual(pageErrors(app), []);
});
