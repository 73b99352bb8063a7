// The wavefront panel, the Strehl table and the PSF panels on the Cooke
// triplet preset (480/550/650 nm, primary 550, fields 0/14/20°, f/5). The
// on-axis figures are those of an independent real-ray optical-path
// computation and a direct phasor sum written in the helper.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPreset, svgTexts, settled, frames, nativeInvoke } from './panels_helpers.mjs';
import { until } from './harness.mjs';
import {
  placeMode, closePopups, cookeOnAxisWavefront, retrace, cookeSession, sentOf, untilSent, rasterOf, holdAnswers,
  pageErrors as errorsOf,
} from './diffraction_helpers.mjs';

let servers;
let app;
const skip = cookeSession((s) => { ({ servers, app } = s); });
const ref = cookeOnAxisWavefront(0.55);

const RED = '#EF5350';
const pageErrors = () => errorsOf(app);
const sent = (name) => sentOf(app, name);
const textsOf = (texts, role) => texts.filter((t) => t.role === role).map((t) => t.text);

const refresh = () => retrace(app);

// The colour rule of the map, written out for the expectation.
function opdRgb(x, A) {
  const t = Math.min(1, Math.max(0, (x + A) / (2 * A)));
  const s = t < 0.5 ? 2 * t : 2 * (t - 0.5);
  return t < 0.5
    ? [Math.round(30 + 225 * s), Math.round(30 + 225 * s), Math.round(200 + 55 * s)]
    : [255, Math.round(255 - 225 * s), Math.round(255 - 225 * s)];
}

test('wavefront panel: pickers, 3096 cells in the OPD colours, colour bar, statistics, Zernike bars', { skip }, async () => {
  const popup = await placeMode(app, 'wavefront');
  try {
    assert.deepEqual(await popup.locator('[data-role="field-picker"] button').allTextContents(), ['0°', '14°', '20°']);
    assert.deepEqual(await popup.locator('[data-role="wl-picker"] button').allTextContents(), ['480', '550', '650']);
    assert.equal(await popup.locator('[data-role="wl-picker"] button.active').textContent(), '550');
    // One square per pupil sample with a value: every ray arrives.
    const cells = await rasterOf(popup.locator('[data-role="opd-cells"]'));
    assert.equal(cells.size, 64);
    assert.equal(cells.lit, ref.count);
    assert.equal(cells.data.filter((v, i) => i % 4 === 3 && v === 255).length, ref.count);
    // Piston removed with the answered coefficient; symmetric scale ±A.
    const piston = await app.page.evaluate(() => window.kestrum._cachedWavefront[0].zernike_coefficients[0]);
    const shifted = ref.opd.map((w) => (w === null ? null : w - piston));
    const A = Math.max(...shifted.filter((w) => w !== null).map(Math.abs));
    const texts = await svgTexts(popup);
    assert.deepEqual(textsOf(texts, 'cbar-label'), [`+${A.toFixed(2)}`, '0', `\u2212${A.toFixed(2)}`, 'λ']);
    // Row 0 (pupil v = −1) at the top: the sample at row 20, column 45.
    // Row 0 (pupil v = −1) at the top: the sample at row 20, column 45; the
    // corners are outside the pupil.
    assert.deepEqual(cells.rgba(20 * 64 + 45), [...opdRgb(shifted[20 * 64 + 45], A), 255]);
    assert.equal(cells.rgba(0)[3], 0);

    const stat = Object.fromEntries(texts.filter((t) => t.role === 'stat-value').map((t) => [t.for, t]));
    assert.equal(stat.RMS.text, `${ref.rms.toFixed(3)} λ`);
    assert.equal(stat.RMS.text, '0.183 λ');
    assert.equal(stat['P-V'].text, `${ref.pv.toFixed(3)} λ`);
    assert.equal(stat.Strehl.text, `${(100 * ref.strehl).toFixed(1)}%`);
    assert.equal(stat.Strehl.fill, RED);
    assert.equal(stat['λ'].text, '550 nm');
    assert.deepEqual(textsOf(texts, 'bar-label'), Array.from({ length: 11 }, (_, i) => `Z${i + 1}`));
    assert.equal(await popup.locator('[data-role="zernike"] rect[data-role="bar"]').count(), 11);
  } finally {
    await closePopups(app);
  }
});

test('wavefront panel: other wavelengths are fetched once, at 128, and a failure shows "Failed"', { skip }, async () => {
  const popup = await placeMode(app, 'wavefront');
  try {
    const before = sent('wavefront_map').length;
    // The real command's answer, held back until the notice has been seen.
    const release = holdAnswers(app, servers, 'wavefront_map');
    await popup.locator('[data-role="wl-picker"] button', { hasText: '480' }).click();
    assert.equal(await popup.locator('[data-role="wf-message"]').textContent(), 'Computing…');
    release();
    await untilSent(app, 'wavefront_map', before + 1);
    const extra = sent('wavefront_map').slice(before);
    assert.equal(extra.length, 1);
    assert.equal(extra[0].args.wavelength, 0.48);
    assert.equal(extra[0].args.gridSize, 64);
    assert.equal(extra[0].args.fNumber.toFixed(3), '5.000');
    assert.equal(extra[0].args.fieldAngle, 0);
    const stat = async (key) => popup.locator(`text[data-role="stat-value"][data-for="${key}"]`).textContent();
    assert.equal(await stat('λ'), '480 nm');
    assert.equal(await stat('RMS'), `${cookeOnAxisWavefront(0.48).rms.toFixed(3)} λ`);

    await popup.locator('[data-role="wl-picker"] button', { hasText: '550' }).click();
    await popup.locator('[data-role="wl-picker"] button', { hasText: '480' }).click();
    await settled(app);
    assert.equal(sent('wavefront_map').length, before + 1, 'the cached answer is drawn without a request');
    assert.equal(await stat('λ'), '480 nm');

    app.state.fakes.wavefront_map = () => { throw 'no wavefront'; };
    await popup.locator('[data-role="wl-picker"] button', { hasText: '650' }).click();
    await untilSent(app, 'wavefront_map', before + 2);
    const failed = popup.locator('[data-role="wf-message"]');
    assert.equal(await failed.textContent(), 'Failed');
    assert.equal(await failed.evaluate((d) => getComputedStyle(d).color), 'rgb(239, 83, 80)');
  } finally {
    delete app.state.fakes.wavefront_map;
    await app.page.evaluate(() => { window.kestrum._wfState = { fieldIdx: 0, wlIdx: null }; });
    await closePopups(app);
  }
  assert.deepEqual(pageErrors(), []);
});

test('wavefront panel: a wavelength still on its way when the design is traced again is asked for anew', { skip }, async () => {
  const { page } = app;
  const popup = await placeMode(app, 'wavefront');
  const before = sent('wavefront_map').filter((r) => r.args.wavelength === 0.65).length;
  const at650 = () => sent('wavefront_map').filter((r) => r.args.wavelength === 0.65).length - before;
  // The first 650 nm answer is held until the new trace is drawn.
  let open;
  const held = new Promise((r) => { open = r; });
  app.state.fakes.wavefront_map = async (args) => {
    if (args.wavelength === 0.65 && at650() === 1) await held;
    return nativeInvoke(servers, 'wavefront_map', args);
  };
  try {
    await popup.locator('[data-role="wl-picker"] button', { hasText: '650' }).click();
    await until(() => at650() === 1, 'the 650 nm request');
    // The same design traced again: new answers, the same lists.
    await page.evaluate(() => { window.__wfBefore = window.kestrum._cachedWavefront; window.kestrum.refreshAll(); });
    await page.waitForFunction(() => window.kestrum._cachedWavefront !== window.__wfBefore);
    await until(() => at650() === 2, 'a 650 nm request for the new answers');
    open();
    await settled(app);
    // The held answer, of the replaced answers, was dropped; the new one is drawn.
    assert.equal(await popup.locator('text[data-role="stat-value"][data-for="λ"]').textContent(), '650 nm');
    assert.equal(await popup.locator('[data-role="wf-message"]').count(), 0);
    assert.equal(at650(), 2);
  } finally {
    open();
    delete app.state.fakes.wavefront_map;
    await app.page.evaluate(() => { window.kestrum._wfState = { fieldIdx: 0, wlIdx: null }; });
    await closePopups(app);
  }
  assert.deepEqual(pageErrors(), []);
});

test('Strehl table: one line per field, quality colours; a message without answers', { skip }, async () => {
  const { page } = app;
  await page.evaluate(() => { window.kestrum.showStrehlModal(); });
  assert.equal(await page.locator('#modal-title').textContent(), 'Strehl Ratio');
  const rows = page.locator('#modal-body tr[data-row]');
  assert.equal(await rows.count(), 3);
  const first = await rows.first().evaluate((tr) => ({
    cells: [...tr.querySelectorAll('td')].map((td) => td.textContent),
    colour: tr.querySelector('[data-role="strehl"]').style.color,
  }));
  const spot = await page.evaluate(() => window.kestrum._cachedSpot.fields.map((f) => f.per_wavelength[1].rms_radius));
  const spotText = (mm) => `${(mm * 1000).toPrecision(3)} µm`;
  assert.deepEqual(first.cells, ['On-axis', `${(100 * ref.strehl).toFixed(1)}%`, `${ref.rms.toFixed(4)} λ RMS`, spotText(spot[0])]);
  assert.equal(first.cells[2], '0.1833 λ RMS');
  assert.equal(first.colour, 'rgb(239, 83, 80)');
  const wf = await page.evaluate(() => window.kestrum._cachedWavefront.map((w) => [w.strehl, w.opd_rms]));
  const second = await rows.nth(1).locator('td').allTextContents();
  assert.deepEqual(second, ['14.0°', `${(100 * wf[1][0]).toFixed(1)}%`, `${wf[1][1].toFixed(4)} λ RMS`, spotText(spot[1])]);
  await page.click('#modal-ok');

  app.state.fakes.paraxial_analysis = () => { throw 'no trace'; };
  try {
    await refresh();
    assert.equal(await page.evaluate(() => window.kestrum._cachedWavefront), null);
    await page.evaluate(() => { window.kestrum.showStrehlModal(); });
    assert.equal(await page.locator('#modal-body').textContent(), 'No wavefront data yet — trace a system first.');
    await page.click('#modal-ok');
  } finally {
    delete app.state.fakes.paraxial_analysis;
    await refresh();
  }
});

test('PSF panel: FFT image, info strip, scale bar, LOG/LIN; Huygens fetched once per set of answers', { skip }, async () => {
  const { page } = app;
  const popup = await placeMode(app, 'psf');
  const info = () => popup.locator('[data-role="psf-info"]').textContent();
  try {
    assert.equal(await info(), `0°  |  Strehl: ${ref.strehl.toFixed(3)}  |  λ = 550 nm  |  FFT`);
    const image = await rasterOf(popup.locator('[data-role="psf-pixels"]'));
    assert.equal(image.size, 64);
    // The peak pixel takes the last colour-map stop.
    assert.ok(image.data.some((v, i) => i % 4 === 0 && v === 252 && image.data[i + 1] === 255 && image.data[i + 2] === 164));
    // Pitch λ·F/4 = 0.6875 µm; 64 pixels × 0.15 = 6.6 µm, so a 10 µm bar.
    assert.match(await popup.locator('[data-role="scale-label"]').textContent(), /^10[μµ]m$/);
    // Pixels brighter than the colour map's first stop.
    const lit = async () => {
      const { data } = await rasterOf(popup.locator('[data-role="psf-pixels"]'));
      return data.filter((v, i) => i % 4 === 3 && v === 255 && data[i - 3] + data[i - 2] + data[i - 1] > 4).length;
    };
    const linear = await lit();
    await popup.locator('[data-role="psf-scale"]').click();
    assert.equal(await popup.locator('[data-role="psf-scale"]').textContent(), 'LIN');
    assert.ok(await lit() > 2 * linear, 'six decades show more of the image');
    await popup.locator('[data-role="psf-scale"]').click();
    assert.equal(await popup.locator('[data-role="psf-scale"]').textContent(), 'LOG');

    // The real command's answer, held back until the notice has been seen.
    const before = sent('huygens_psf').length;
    const release = holdAnswers(app, servers, 'huygens_psf');
    await popup.locator('[data-role="psf-huygens"]').click();
    assert.equal(await popup.locator('[data-role="psf-message"]').textContent(), 'Computing Huygens PSF…');
    release();
    await untilSent(app, 'huygens_psf', before + 1);
    const req = sent('huygens_psf').slice(before);
    assert.equal(req.length, 1);
    assert.equal(req[0].args.gridSize, 64);
    assert.equal(req[0].args.fNumber.toFixed(3), '5.000');
    assert.equal(req[0].args.eflMm.toFixed(3), '50.000');
    assert.equal(req[0].args.wavelength, 0.55);
    assert.equal(await info(), `0°  |  Strehl: ${ref.huygensCentre.toFixed(3)}  |  λ = 550 nm  |  Huygens`);
    assert.equal(ref.huygensCentre.toFixed(3), '0.304');
    await popup.locator('[data-role="psf-fft"]').click();
    await popup.locator('[data-role="psf-huygens"]').click();
    await settled(app);
    assert.equal(sent('huygens_psf').length, before + 1, 'the cached Huygens answer is reused');

    // New wavefront answers empty the Huygens cache: the next press fetches again.
    await refresh();
    assert.match(await info(), /Huygens$/);
    await popup.locator('[data-role="psf-huygens"]').click();
    await untilSent(app, 'huygens_psf', before + 2);
    assert.equal(sent('huygens_psf').length, before + 2);

    // An answer for replaced wavefront answers is dropped.
    await page.evaluate(() => { window.kestrum._cachedHuygensPsf = []; });
    let releaseGate;
    const gate = new Promise((r) => { releaseGate = r; });
    app.state.fakes.huygens_psf = async () => { await gate; return { psf: [1], psf_size: 1, pixel_size_um: 1, strehl: 0.999 }; };
    await popup.locator('[data-role="psf-huygens"]').click();
    await page.evaluate(() => { window.__oldWf = window.kestrum._cachedWavefront; window.kestrum.refreshAll(); });
    await page.waitForFunction(() => window.kestrum._cachedWavefront && window.kestrum._cachedWavefront !== window.__oldWf);
    releaseGate();
    await settled(app);
    assert.equal(await page.evaluate(() => window.kestrum._cachedHuygensPsf[0] ?? null), null);

    app.state.fakes.huygens_psf = () => { throw 'grid too large'; };
    await popup.locator('[data-role="psf-huygens"]').click();
    await untilSent(app, 'huygens_psf', before + 4);
    const err = popup.locator('[data-role="psf-message"]');
    assert.equal(await err.textContent(), 'Huygens error: grid too large');
    assert.equal(await err.evaluate((d) => getComputedStyle(d).color), 'rgb(239, 83, 80)');
  } finally {
    delete app.state.fakes.huygens_psf;
    await page.evaluate(() => { window.kestrum._psfMode = 'fft'; });
    await closePopups(app);
  }
});

test('through-focus PSF: ±2λF² markers, Rayleigh legend, µm axis, focus dot at the field\'s Strehl', { skip }, async () => {
  const popup = await placeMode(app, 'through-focus-psf');
  try {
    const texts = await svgTexts(popup);
    // 2λF² = 2 × 0.00055 × 5² = 0.0275 mm, just below the rounding tie.
    assert.deepEqual(textsOf(texts, 'marker'), ['-27µm', '+27µm', 'Focus']);
    assert.equal(textsOf(texts, 'dof')[0], '±27.5µm');
    assert.deepEqual(textsOf(texts, 'axis-title'), ['Defocus (µm)']);
    assert.deepEqual(textsOf(texts, 'legend'), ['0°', '14.0°', '20.0°', 'Diff. limit']);
    const geo = await popup.evaluate((root) => {
      const plot = root.querySelector('[data-role="plot"]');
      const dot = root.querySelector('[data-role="focus-dot"][data-field="0"]');
      return {
        y: Number(plot.getAttribute('y')), h: Number(plot.getAttribute('height')), cy: Number(dot.getAttribute('cy')),
        dash: root.querySelector('[data-role="reference"]').getAttribute('stroke-dasharray'),
      };
    });
    // On axis the image's peak is at the chief ray's point: the direct sum there.
    assert.ok(Math.abs(1 - (geo.cy - geo.y) / geo.h - ref.strehl) < 0.003, `dot at ${1 - (geo.cy - geo.y) / geo.h}`);
    assert.ok(geo.dash, 'the reference curve is dashed');
  } finally {
    await closePopups(app);
  }

  // A field whose wavefront request failed has no curve and no legend line.
  app.state.fakes.wavefront_map = async (args) => {
    if (args.fieldAngle === 14) throw 'lost';
    return nativeInvoke(servers, 'wavefront_map', args);
  };
  try {
    await refresh();
    const popup2 = await placeMode(app, 'through-focus-psf');
    const texts = await svgTexts(popup2);
    assert.deepEqual(textsOf(texts, 'legend'), ['0°', '20.0°', 'Diff. limit']);
    assert.equal(await popup2.locator('[data-role="curve"]').count(), 2);
    await closePopups(app);
  } finally {
    delete app.state.fakes.wavefront_map;
  }
  assert.deepEqual(pageErrors(), []);
});

test('through-focus PSF: F/d/C wavelengths and a system without an F-number', { skip }, async () => {
  await app.page.evaluate(() => {
    window.kestrum.systemState.wavelengths = [486.1, 587.6, 656.3];
    window.kestrum.systemState.primaryWavelength = 1;
  });
  await refresh();
  let popup = await placeMode(app, 'through-focus-psf');
  const texts = await svgTexts(popup);
  // 2λF² = 2 × 0.0005876 × 5² = 0.02938 mm.
  assert.deepEqual(textsOf(texts, 'marker'), ['-29µm', '+29µm', 'Focus']);
  assert.equal(textsOf(texts, 'dof')[0], '±29.4µm');
  await closePopups(app);

  // A mirror system whose paraxial answer carries no F-number.
  app.state.fakes.paraxial_analysis = async (args) => ({ ...await nativeInvoke(servers, 'paraxial_analysis', args), fno: null });
  try {
    await loadPreset(app, 'hubble');
    popup = await placeMode(app, 'through-focus-psf');
    assert.equal(await popup.locator('[data-role="tfpsf-message"]').textContent(), 'F-number not available (mirror/telecentric system?)');
    await closePopups(app);
  } finally {
    delete app.state.fakes.paraxial_analysis;
  }
  await frames(app.page, 1);
  assert.deepEqual(pageErrors(), []);
});
