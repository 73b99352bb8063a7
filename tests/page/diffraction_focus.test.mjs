// The through-focus MTF panel and the MTF-at-frequency bars on the Cooke
// triplet preset (primary 550 nm, f/5, cut-off c = 363.64 cy/mm). Bars are
// checked against a linear interpolation written here over the cached FFT
// curves, and the through-focus curves against the closed-form diffraction
// limit at 40 cy/mm.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { svgTexts, nativeInvoke, loadPreset, settled } from './panels_helpers.mjs';
import {
  chartOf, byLabel, placeMode, closePopups, retrace, cookeSession, CUTOFF as C, diffractionLimit as dl, sentOf, untilSent as waitSent,
  pageErrors,
} from './diffraction_helpers.mjs';

let servers;
let app;
const skip = cookeSession((s) => { ({ servers, app } = s); });

const sent = (name) => sentOf(app, name);
const untilSent = (name, count) => waitSent(app, name, count);

test('through-focus MTF: first run, best focus, runs on frequency change, range waits for Compute', { skip }, async () => {
  const { page } = app;
  const n = sent('through_focus_mtf').length;
  const popup = await placeMode(app, 'through-focus-mtf');
  try {
    await untilSent('through_focus_mtf', n + 1);
    const { args } = sent('through_focus_mtf')[n];
    assert.deepEqual({ ...args, surfaces: undefined, fNumber: args.fNumber.toFixed(3) }, {
      surfaces: undefined, fieldAngle: 0, wavelength: 0.55, targetFrequency: 40, defocusRange: 0.2, nSteps: 21, gridSize: 32, fNumber: '5.000',
      fieldType: null, objectDist: null, objectNa: null,
    });
    const role = (r) => popup.locator(`[data-role="${r}"]`);
    assert.equal(await role('tf-status').textContent(), '40 lp/mm, 0°');
    const chart = await chartOf(popup.locator('canvas'));
    assert.equal(chart.labels.length, 21);
    chart.labels.forEach((x, i) => assert.ok(Math.abs(x - (-0.2 + 0.02 * i)) < 1e-9, `defocus ${i}: ${x}`));
    const t = byLabel(chart, 'Tangential').data;
    const s = byLabel(chart, 'Sagittal').data;
    const limit = dl(40 / C);
    assert.equal(limit.toFixed(3), '0.860');
    for (const v of [...t, ...s]) assert.ok(v <= limit + 0.03, `below the diffraction limit: ${v}`);
    const m = /^Best focus: T=(-?\d+\.\d{4}) mm {2}S=(-?\d+\.\d{4}) mm$/.exec(await role('tf-best').textContent());
    assert.ok(m, await role('tf-best').textContent());
    assert.equal(m[1], m[2], 'on axis the two foci agree');
    assert.equal(m[1], chart.labels[t.indexOf(Math.max(...t))].toFixed(4));

    // The table of the last run: defocus first, one column per curve.
    const csv = (await page.evaluate(() => window.kestrum._generateCsv('through-focus-mtf'))).split('\n');
    assert.equal(csv[0], 'Defocus (mm),Tangential,Sagittal');
    assert.equal(csv.length, 22);
    assert.equal(csv[6], [chart.labels[5], t[5], s[5]].join(','));

    await role('tf-freq').selectOption('80');
    await untilSent('through_focus_mtf', n + 2);
    assert.equal(sent('through_focus_mtf')[n + 1].args.targetFrequency, 80);
    assert.equal(await role('tf-status').textContent(), '80 lp/mm, 0°');

    await role('tf-range').fill('');
    await settled(app);
    assert.equal(sent('through_focus_mtf').length, n + 2, 'a range change alone waits for Compute');
    await role('tf-compute').click();
    await untilSent('through_focus_mtf', n + 3);
    assert.equal(sent('through_focus_mtf')[n + 2].args.defocusRange, 0.2);
    await role('tf-range').fill('-1');
    await role('tf-compute').click();
    await untilSent('through_focus_mtf', n + 4);
    assert.equal(sent('through_focus_mtf')[n + 3].args.defocusRange, -1);

    await role('tf-field').selectOption('14');
    await untilSent('through_focus_mtf', n + 5);
    assert.equal(sent('through_focus_mtf')[n + 4].args.fieldAngle, 14);
    assert.equal(await role('tf-status').textContent(), '80 lp/mm, 14.0°');
    // A redraw (new answers, a resize) keeps the field the chart shows.
    await page.evaluate(() => window.kestrum.updateAnalysisPanels());
    assert.equal(await role('tf-field').inputValue(), '14');
    assert.deepEqual(await role('tf-field').locator('option').allTextContents(), ['0°', '14.0°', '20.0°']);

    app.state.fakes.through_focus_mtf = () => { throw 'grid <refused>'; };
    await role('tf-compute').click();
    await untilSent('through_focus_mtf', n + 6);
    assert.equal(await role('tf-status').textContent(), 'Error: grid <refused>');
    assert.equal(await role('tf-compute').isEnabled(), true);
  } finally {
    delete app.state.fakes.through_focus_mtf;
    await closePopups(app);
  }
  assert.deepEqual(pageErrors(app), []);
});

// Interpolation of the bars, written out for the expectation.
function interp(x, y, f) {
  if (f <= x[0]) return y[0];
  if (f >= x.at(-1)) return y.at(-1);
  const i = x.findIndex((v) => v >= f) - 1;
  return y[i] + ((y[i + 1] - y[i]) * (f - x[i])) / (x[i + 1] - x[i]);
}

test('MTF at frequency: slider from c/3, bars interpolated from the FFT curves, normalised bars', { skip }, async () => {
  const { page } = app;
  const popup = await placeMode(app, 'mtf-at-frequency');
  try {
    const slider = popup.locator('[data-role="freq-slider"]');
    assert.deepEqual(await slider.evaluate((s) => [s.min, s.max, s.value]), ['1', '360', '121']);
    assert.equal(await popup.locator('[data-role="freq-value"]').textContent(), '121 lp/mm');
    let texts = (await svgTexts(popup)).map((t) => t.text);
    assert.ok(texts.includes('@ 121 lp/mm'));
    assert.ok(texts.includes('T=solid  S=faded  ---=diffr.limit'));
    const wf = await page.evaluate(() => window.kestrum._cachedWavefront);
    const bars = () => popup.locator('rect[data-role="bar"]').evaluateAll((rs) => rs.map((r) => Number(r.getAttribute('data-value'))));
    let got = await bars();
    assert.equal(got.length, 6);
    wf.forEach((w, fi) => {
      assert.ok(Math.abs(got[2 * fi] - Math.min(1, interp(w.freq_cycles_mm, w.tan_mtf, 121))) < 1e-9);
      assert.ok(Math.abs(got[2 * fi + 1] - Math.min(1, interp(w.freq_cycles_mm, w.sag_mtf, 121))) < 1e-9);
    });

    await popup.locator('[data-role="normalize"]').check();
    got = await bars();
    assert.ok(got.every((v) => v >= 0 && v <= 1));
    const d = dl(121 / C);
    assert.ok(Math.abs(got[0] - interp(wf[0].freq_cycles_mm, wf[0].tan_mtf, 121) / d) < 0.01, `${got[0]}`);

    await slider.fill('200');
    texts = (await svgTexts(popup)).map((t) => t.text);
    assert.ok(texts.includes('@ 200 lp/mm'));
    assert.equal(await popup.locator('[data-role="freq-value"]').textContent(), '200 lp/mm');
  } finally {
    await closePopups(app);
  }

  // A field whose wavefront request failed: zero bars, the mark at 1.
  app.state.fakes.wavefront_map = async (args) => {
    if (args.fieldAngle === 14) throw 'lost';
    return nativeInvoke(servers, 'wavefront_map', args);
  };
  try {
    await retrace(app);
    const popup3 = await placeMode(app, 'mtf-at-frequency');
    const group = popup3.locator('g[data-role="field-group"][data-field="1"]');
    assert.deepEqual(await group.locator('rect[data-role="bar"]').evaluateAll((rs) => rs.map((r) => r.getAttribute('data-value'))), ['0', '0']);
    const plotTop = Number(await popup3.locator('rect[data-role="plot"]').getAttribute('y'));
    assert.equal(Number(await group.locator('[data-role="dl-mark"]').getAttribute('y1')), plotTop);
    await closePopups(app);
  } finally {
    delete app.state.fakes.wavefront_map;
  }

  assert.deepEqual(pageErrors(app), []);
});
