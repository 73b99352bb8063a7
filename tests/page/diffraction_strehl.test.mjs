// One Strehl figure under one label, on the shipped samples as the page asks
// for them: the wavefront map of every field (the refresh's 64-sample grid)
// and the Huygens PSF of the same map, requested as the PSF panel requests it,
// give the same figure (the same pupil samples, the same search); the PSF
// panel shows it in FFT and Huygens mode alike. It is the peak of the image,
// wherever coma puts it: on the Cooke triplet at 20° an independent
// brute-force search of the pupil sum over every image shift gives 0.0595,
// 3.2 λF# off the chief ray's image point and 20 times the PSF there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPreset, settled, nativeInvoke } from './panels_helpers.mjs';
import { until } from './harness.mjs';
import { placeMode, closePopups, presetSession, sentOf, pageErrors } from './diffraction_helpers.mjs';
import { bruteForcePeakStrehl } from './strehl_peak.mjs';

let servers;
let app;
const skip = presetSession('cooke-triplet', (s) => { ({ servers, app } = s); });

const SAMPLES = [
  // key, fields, the brute-force figure where the test has one
  ['cooke-triplet', [0, 14, 20], { 20: 0.0595 }],
  ['objective-60x', [0, 0.7, 1], {}],
];

const same = (a, b) => Math.abs(a - b) <= 1e-12 * Math.max(a, b);
const infoStrehl = (text) => Number(/Strehl: ([\d.]+)/.exec(text)?.[1]);

for (const [key, fields, known] of SAMPLES) {
  test(`${key}: the wavefront map and the Huygens PSF give one Strehl ratio at every field`, { skip }, async () => {
    await loadPreset(app, key);
    const { page } = app;
    const answers = await page.evaluate(() => window.kestrum._cachedWavefront);
    assert.deepEqual(await page.evaluate(() => window.kestrum.systemState.fields), fields);
    assert.equal(answers.length, fields.length);

    // The PSF panel on axis: FFT, then Huygens, as a user switches.
    const popup = await placeMode(app, 'psf');
    const info = () => popup.locator('[data-role="psf-info"]').textContent();
    let request;
    try {
      assert.match(await info(), /FFT$/);
      const fft = infoStrehl(await info());
      assert.equal(fft.toFixed(3), answers[0].strehl.toFixed(3));
      const before = sentOf(app, 'huygens_psf').length;
      await popup.locator('[data-role="psf-huygens"]').click();
      await until(async () => /Huygens$/.test(await info()), 'the Huygens PSF in the panel');
      await settled(app);
      request = sentOf(app, 'huygens_psf')[before].args;
      const huygens = infoStrehl(await info());
      assert.equal(huygens, fft, `panel: FFT ${fft}, Huygens ${huygens}`);
    } finally {
      await page.evaluate(() => { window.kestrum._psfMode = 'fft'; });
      await closePopups(app);
    }

    // Every field's map, passed back as the panel passes the on-axis one.
    for (const [i, field] of fields.entries()) {
      const map = answers[i];
      assert.equal(map.undersampled, false, `${field}`);
      assert.equal(map.traced_grid_size, map.grid_size, `${field}: the map holds every sample traced`);
      const huygens = await nativeInvoke(servers, 'huygens_psf', {
        ...request, opdGrid: map.opd_grid, gridSize: map.grid_size, wavelength: map.wavelength,
      });
      assert.ok(same(map.strehl, huygens.strehl), `${key} ${field}: wavefront map ${map.strehl}, Huygens ${huygens.strehl}`);
      if (known[field] !== undefined) {
        assert.ok(Math.abs(map.strehl - known[field]) <= 0.03 * known[field], `${key} ${field}: ${map.strehl}`);
        // The figure, worked out again by brute force over every shift.
        const brute = bruteForcePeakStrehl(map.opd_grid, map.grid_size);
        assert.ok(Math.abs(brute.strehl - known[field]) <= 0.0005, `brute force ${brute.strehl}`);
        assert.ok(Math.abs(map.strehl - brute.strehl) <= 1e-6 * brute.strehl, `${map.strehl} vs ${brute.strehl}`);
      }
    }
    assert.deepEqual(pageErrors(app), []);
  });
}
