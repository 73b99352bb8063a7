// What the page draws of the design itself: an air gap whose element faces
// cross is flagged as crossing lens edges are, and every field reads as it
// was entered. At 1280 × 720.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { expectNoErrors } from './harness.mjs';
import { readoutsForFile, loadSample, editDesign, popup, closePopups } from './readouts_helpers.mjs';

const held = readoutsForFile({ before, after });

// Sag of a sphere of radius R at height y, as a lens drawing needs it.
const sag = (y, R) => (Number.isFinite(R) && R !== 0 ? R - Math.sign(R) * Math.sqrt(R * R - y * y) : 0);

const warning = (page) => page.locator('#stat-lens-errors').evaluate((el) => (getComputedStyle(el).display === 'none' ? '' : el.textContent));

// The Cooke triplet's air gap from L1's rear face (row 2) to L2's front face
// (row 3), set to t: the faces cross where t + sag3(y) − sag2(y) < 0 for
// some height up to the smaller semi-diameter.
const GAPS = [-5, 0.5, 0.7, 6.00755];

test('an air gap whose faces cross is flagged and drawn as crossed; one that clears is not', async () => {
  const { page, context, errors } = await held.open();
  await loadSample(page, 'cooke-triplet');
  const [a, b] = await page.evaluate(() => [2, 3].map((i) => {
    const r = window.kestrum.surfaceData[i];
    return { R: r.radius, sd: r.sd };
  }));
  const h = Math.min(a.sd, b.sd);
  for (const t of GAPS) {
    let crossed = false;
    for (let k = 0; k <= 200; k += 1) crossed ||= t + sag((h * k) / 200, b.R) - sag((h * k) / 200, a.R) < 0;
    await editDesign(page, (gap) => { window.kestrum.surfaceData[2].thick = gap; }, t);
    assert.equal(await warning(page), crossed ? '⚠ Crossed surfaces: air gap L1–L2' : '', `gap ${t} mm`);
    const strokes = await page.locator('#layout-svg .lens-outline.lens-front').evaluateAll((els) => els.map((e) => e.getAttribute('stroke')));
    assert.equal(strokes[0] === '#CC4444' && strokes[1] === '#CC4444', crossed, `gap ${t} mm: ${strokes}`);
    assert.notEqual(strokes[2], '#CC4444', `gap ${t} mm: L3 is clear`);
  }
  expectNoErrors(errors);
  await context.close();
});

test('no sample design is flagged', async () => {
  const { page, context, errors } = await held.open();
  const keys = await page.evaluate(() => Object.keys(window.kestrum.PRESETS));
  assert.ok(keys.length >= 15, keys.join(', '));
  for (const key of keys) {
    await loadSample(page, key);
    assert.equal(await warning(page), '', key);
  }
  expectNoErrors(errors);
  await context.close();
});

// [fields as entered, wavefront field buttons (whole degrees where whole),
// spot diagram titles (one decimal at least)]
const FIELD_CASES = [
  [[0, 0.7, 1.0], ['0°', '0.7°', '1°'], ['On-axis', '0.7°', '1.0°']],
  [[0, 2.8], ['0°', '2.8°'], ['On-axis', '2.8°']],
  [[0, 0.15], ['0°', '0.15°'], ['On-axis', '0.15°']],
  [[0, 8.75, 14], ['0°', '8.75°', '14°'], ['On-axis', '8.75°', '14.0°']],
];

test('fields read as entered on the field buttons and the spot titles', async () => {
  const { page, context, errors } = await held.open();
  await loadSample(page, 'triplet-telescope');
  for (const [fields, buttons, titles] of FIELD_CASES) {
    await editDesign(page, (f) => { window.kestrum.systemState.fields = f; }, fields);
    await page.waitForFunction((n) => window.kestrum._cachedWavefront?.length === n && window.kestrum._cachedWavefront.every(Boolean), fields.length);
    const wf = await popup(page, 'wavefront');
    assert.deepEqual(await wf.locator('[data-role="field-picker"] button').allTextContents(), buttons, fields.join(', '));
    await closePopups(page);
    const spot = await popup(page, 'spot-diagram');
    const shown = await spot.locator('svg text').allTextContents();
    for (const title of titles) assert.ok(shown.includes(title), `${title} among ${shown.join(' | ')}`);
    await closePopups(page);
  }
  expectNoErrors(errors);
  await context.close();
});
