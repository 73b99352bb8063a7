// The geometric analysis panels on the Cooke triplet preset (480/550/650 nm,
// fields 0/14/20°, EPD 10), drawn from the real native answers. On-axis
// numbers are those of an independent real-ray trace and textbook Seidel
// sums; the off-axis ones are compared with the command's own answer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPanelsServers, openPanelsApp, launchBrowser, loadPreset, placeAnalysis, svgTexts, redraw, nativeInvoke,
  haveKestrum, kestrumExe,
} from './panels_helpers.mjs';

const skip = haveKestrum() ? false : `${kestrumExe()} not built`;
let servers;
let browser;
let app;

before(async () => {
  if (skip) return;
  servers = await startPanelsServers();
  browser = await launchBrowser();
  app = await openPanelsApp(browser, servers);
  await loadPreset(app, 'cooke-triplet');
});

after(async () => {
  await browser?.close();
  await servers?.close();
});

const GREEN = '#66BB6A';
const ORANGE = '#FFA726';
const RED = '#EF5350';

// The command's answer to the arguments the page sent last.
async function answerOf(name) {
  const sent = app.state.invokes.filter((i) => i.name === name).at(-1);
  assert.ok(sent, `the page sent ${name}`);
  return nativeInvoke(servers, name, sent.args);
}

async function closePopups() {
  await app.page.evaluate(() => document.querySelectorAll('.popup-panel').forEach((p) => window.kestrum.closePopupPanel(p)));
}

async function withPanel(mode, fn) {
  const popup = await placeAnalysis(app, mode);
  try { await fn(popup); } finally { await closePopups(); }
}

const textsOf = (texts, role) => texts.filter((t) => t.role === role).map((t) => t.text);
const byFor = (texts, key) => texts.find((t) => t.role !== 'label' && t.for === key);

test('shared number rules: nice, ticks, formatNum', { skip }, async () => {
  const got = await app.page.evaluate(async () => {
    const m = await import('./panels/draw.js');
    return {
      nice: [0.0292, 0.04, 0.00071, 3.2, 1].map(m.nice),
      ticks: [m.ticks(-0.5, 0.5, 6), m.ticks(0, 0.0321, 5), m.ticks(2, 2, 5)],
      fmt: [0.00429, 0.1833, 42.41506, 0, -0.0838, null, Infinity, 0.001].map(m.formatNum),
    };
  });
  assert.deepEqual(got.nice, [0.03, 0.04, 0.0008, 4, 1]);
  assert.deepEqual(got.ticks[0], [-0.4, -0.2, 0, 0.2, 0.4]);
  assert.deepEqual(got.ticks[1], [0, 0.01, 0.02, 0.03]);
  assert.deepEqual(got.ticks[2], [2]);
  assert.deepEqual(got.fmt, ['4.29e-3', '0.1833', '42.415', '0', '-8.38e-2', '—', '∞', '1.00e-3']);
});

test('spot diagram: titles, RMS texts, dots per spot, scale and legend', { skip }, async () => {
  const answer = await answerOf('spot_diagram');
  await withPanel('spot-diagram', async (popup) => {
    const texts = await svgTexts(popup);
    assert.deepEqual(textsOf(texts, 'title'), ['On-axis', '14.0°', '20.0°']);
    assert.deepEqual(textsOf(texts, 'legend'), ['480nm', '550nm', '650nm']);
    // Each plot's figure is the primary wavelength's (550 nm), in µm.
    const rms = textsOf(texts, 'rms');
    assert.equal(rms[0], 'RMS (550 nm) 4.29 µm');
    for (const i of [1, 2]) assert.equal(rms[i], `RMS (550 nm) ${(answer.fields[i].per_wavelength[1].rms_radius * 1000).toPrecision(3)} µm`);
    const dots = await popup.evaluate((root) => [...root.querySelectorAll('g[data-field]')]
      .map((g) => [...g.querySelectorAll('[data-wl-dots]')].map((d) => (d.getAttribute('d').match(/M/g) ?? []).length)));
    assert.equal(dots[0][1], 127, 'hexapolar 6 rings on axis: 127 rays, none lost');
    assert.deepEqual(dots, answer.fields.map((f) => f.per_wavelength.map((w) => w.n_valid)));
    // The scale: the largest geometric radius rounded up to one significant digit.
    const largest = Math.max(...answer.fields.flatMap((f) => f.per_wavelength.map((w) => w.geometric_radius)));
    const scales = textsOf(texts, 'scale');
    assert.equal(new Set(scales).size, 1);
    const s = Number(/^±(\S+) mm$/.exec(scales[0])[1]);
    const digit = 10 ** Math.floor(Math.log10(largest));
    assert.ok(s >= largest && s - largest < digit, `${s} rounds ${largest} up`);
    assert.ok(Number.isInteger(Math.round(s / digit * 1e9) / 1e9));
  });
});

test('spot grid: 3 × 3 cells, wavelength rows, on-axis 550 nm RMS', { skip }, async () => {
  await withPanel('spot-grid', async (popup) => {
    const texts = await svgTexts(popup);
    assert.equal(await popup.locator('g[data-cell]').count(), 9);
    assert.deepEqual(textsOf(texts, 'row'), ['480nm', '550nm', '650nm']);
    assert.deepEqual(textsOf(texts, 'col'), ['0°', '14.0°', '20.0°']);
    const cell = await popup.locator('g[data-cell="1,0"] text').textContent();
    assert.equal(cell, '4.29 µm');
  });
});

test('ray fan: heads, rows, hover readout, and a fan without valid samples', { skip }, async () => {
  await withPanel('ray-fan', async (popup) => {
    const texts = await svgTexts(popup);
    assert.deepEqual(textsOf(texts, 'head'), ['Tangential', 'Sagittal']);
    assert.deepEqual(textsOf(texts, 'row'), ['0°', '14.0°', '20.0°']);
    const hit = await popup.locator('[data-hit="0"]').boundingBox();
    await app.page.mouse.move(hit.x + hit.width * 0.7, hit.y + hit.height * 0.4);
    const shown = await popup.evaluate((root) => {
      const tip = root.querySelector('.rayfan-tooltip');
      const hover = root.querySelector('[data-role="hover"]');
      return {
        tip: tip.style.display, lines: [...tip.children].map((c) => c.textContent),
        hover: hover.style.display, dash: hover.querySelector('line').getAttribute('stroke-dasharray'),
      };
    });
    assert.equal(shown.tip, 'block');
    assert.equal(shown.hover, '');
    assert.equal(shown.dash, '3,2');
    assert.match(shown.lines[0], /^T · 0° · p=[+-]\d\.\d{3}$/);
    assert.equal(shown.lines.length, 4);
    ['480', '550', '650'].forEach((nm, i) => assert.match(shown.lines[i + 1], new RegExp(`^${nm}nm: -?\\d+(\\.\\d+)? µm$`)));
    const p = Number(/p=(\S+)$/.exec(shown.lines[0])[1]);
    assert.ok(Math.abs(p - 0.4) < 0.02, `pointer at 70 % of the plot: p ${p}`);
    await app.page.mouse.move(5, 5);
    const hidden = await popup.evaluate((root) => [root.querySelector('.rayfan-tooltip').style.display,
      root.querySelector('[data-role="hover"]').style.display]);
    assert.deepEqual(hidden, ['none', 'none']);
  });
  // A faked answer whose every sample is invalid: empty plots at scale 1 µm.
  const saved = await app.page.evaluate(() => window.kestrum._cachedRayFan);
  await app.page.evaluate(() => {
    const n = 21;
    const p = Array.from({ length: n }, (_, k) => (2 * k) / (n - 1) - 1);
    const wl = (w) => ({ tan_pupil: p, tan_dy: p.map(() => 0.5), tan_valid: p.map(() => false), sag_pupil: p,
      sag_dx: p.map(() => null), sag_valid: p.map(() => false), wavelength: w });
    window.kestrum._cachedRayFan = { fields: [{ field_angle: 0, per_wavelength: [wl(0.55)] }] };
  });
  try {
    await withPanel('ray-fan', async (popup) => {
      const texts = await svgTexts(popup);
      assert.deepEqual(textsOf(texts, 'scale'), ['1.00 µm', '1.00 µm']);
      assert.deepEqual(textsOf(texts, 'scale-neg'), ['-1.00 µm', '-1.00 µm']);
      assert.equal(await popup.locator('path[data-role="fan"]').count(), 0);
    });
  } finally {
    await app.page.evaluate((v) => { window.kestrum._cachedRayFan = v; }, saved);
  }
});

test('chromatic: longitudinal figures, lateral colour per field, F d C markers', { skip }, async () => {
  const answer = await answerOf('chromatic_aberration');
  await withPanel('chromatic', async (popup) => {
    const texts = await svgTexts(popup);
    const axial = byFor(texts, 'Axial Color (F–C)');
    assert.deepEqual([axial.text, axial.fill], ['-0.0838 mm', ORANGE]);
    assert.equal(byFor(texts, 'Focus F').text, '-0.0336 mm');
    assert.equal(byFor(texts, 'Focus C').text, '0.0503 mm');
    assert.equal(byFor(texts, 'Sec. Spectrum').text, `${answer.secondary_spectrum_mm.toFixed(4)} mm`);
    assert.ok(Math.abs(answer.secondary_spectrum_mm - (-0.0336 + 0.0503) / 2) < 2e-4, 'secondary spectrum is (F + C)/2');
    assert.deepEqual(textsOf(texts, 'lat-field'), ['On-axis', '14.0°', '20.0°']);
    for (const [i, label] of [[1, '14.0°'], [2, '20.0°']]) {
      const v = answer.lateral_color_um[i];
      const cell = byFor(texts, label);
      const want = Math.abs(v) < 1 ? GREEN : Math.abs(v) < 5 ? ORANGE : RED;
      assert.deepEqual([cell.text, cell.fill], [v.toFixed(2), want], label);
    }
    assert.deepEqual(textsOf(texts, 'marker'), ['F', 'd', 'C']);
  });
});

test('Seidel: sums at 550 nm and 20°, seven surface groups', { skip }, async () => {
  await withPanel('seidel', async (popup) => {
    const texts = await svgTexts(popup);
    const want = [['SI', '6.960e-3'], ['SII', '-1.184e-3'], ['SIII', '-8.192e-3'], ['SIV', '2.365e-2'], ['SV', '-1.639e-3']];
    for (const [key, value] of want) assert.deepEqual([byFor(texts, key).text, byFor(texts, key).fill], [value, ORANGE], key);
    for (const [key, value] of [['CL', '8.384e-4'], ['CT', '8.374e-5'], ['H', '-1.745e+0']]) assert.equal(byFor(texts, key).text, value, key);
    assert.deepEqual(textsOf(texts, 'group-label'), ['S1', 'S2', 'S3', 'S4', 'S5', 'S6', 'S7']);
    assert.equal(await popup.locator('g[data-group]').count(), 7);
  });
});

test('distortion: list, maximum and type follow the answer; a null sample is skipped', { skip }, async () => {
  const answer = await answerOf('distortion_curve');
  const pct = answer.distortion_pct;
  const at = (deg) => pct[answer.field_angles_deg.findIndex((f) => Math.abs(f - deg) < 1e-9)];
  // Toward the axis the real distortion meets the third-order one of the
  // Seidel sums, S_V / (2 H) at the Seidel field (20°), scaling as tan²θ.
  const seidel = await answerOf('seidel_aberrations');
  const seidelField = app.state.invokes.filter((i) => i.name === 'seidel_aberrations').at(-1).args.fieldAngle;
  const tan = (deg) => Math.tan((deg * Math.PI) / 180);
  const third = (deg) => (seidel.sv / (2 * seidel.lagrange_invariant)) * 100 * (tan(deg) / tan(seidelField)) ** 2;
  assert.ok(Math.abs(at(1)) < 0.01, `at 1°: ${at(1)} %`);
  // (within a quarter: the image plane lies 0.2 mm inside paraxial focus,
  // where the sums reckon it, and fifth order has begun)
  assert.ok(Math.abs(at(4) / third(4) - 1) < 0.25, `aimed chief ray: ${at(4)} % at 4°, third order ${third(4)} %`);
  await withPanel('distortion', async (popup) => {
    const texts = await svgTexts(popup);
    const maxAbs = Math.max(...pct.map(Math.abs));
    assert.equal(textsOf(texts, 'max')[0], `Max: ${maxAbs.toFixed(2)}%`);
    assert.equal(textsOf(texts, 'type')[0], 'Type: Pincushion');
    assert.equal(textsOf(texts, 'class')[0], 'Excellent');
    const stride = [0, 4, 8, 12, 16, 20];
    assert.deepEqual(textsOf(texts, 'list-field'), stride.map((i) => (i === 0 ? '0°' : `${answer.field_angles_deg[i].toFixed(1)}°`)));
    assert.deepEqual(textsOf(texts, 'list-value'), stride.map((i) => `${pct[i].toFixed(2)}%`));
  });
  const saved = await app.page.evaluate(() => window.kestrum._cachedDistortion);
  await app.page.evaluate(() => {
    window.kestrum._cachedDistortion = {
      field_angles_deg: [0, 5, 10, 15, 20], actual_heights_mm: [0, 1, null, 3, 4], ideal_heights_mm: [0, 1, 2, 3, 4],
      distortion_pct: [0, -0.5, null, -1.2, -1.5], efl_mm: 50,
    };
  });
  try {
    await withPanel('distortion', async (popup) => {
      const texts = await svgTexts(popup);
      const d = await popup.locator('path[data-role="curve"]').getAttribute('d');
      assert.equal((d.match(/[ML]/g) ?? []).length, 4, 'four finite samples joined, the null one left out');
      assert.deepEqual(textsOf(texts, 'list-value'), ['0.00%', '-0.50%', '—', '-1.20%', '-1.50%']);
      assert.deepEqual([textsOf(texts, 'class')[0], textsOf(texts, 'max')[0], textsOf(texts, 'type')[0]],
        ['Fair', 'Max: 1.50%', 'Type: Barrel']);
    });
  } finally {
    await app.page.evaluate((v) => { window.kestrum._cachedDistortion = v; }, saved);
  }
});

test('vignetting: list and edge follow the answer in percent, words by threshold', { skip }, async () => {
  const answer = await answerOf('vignetting_map');
  const tr = answer.transmission;
  await withPanel('vignetting', async (popup) => {
    const texts = await svgTexts(popup);
    const edge = tr[tr.length - 1] * 100;
    assert.equal(textsOf(texts, 'edge')[0], `Edge: ${edge.toFixed(1)}%`);
    assert.equal(textsOf(texts, 'class')[0], edge > 80 ? 'Low vignetting' : edge > 50 ? 'Moderate' : 'High vignetting');
    const stride = [0, 3, 6, 9, 12, 15, 18];
    assert.deepEqual(textsOf(texts, 'list-value'), stride.map((i) => `${(tr[i] * 100).toFixed(1)}%`));
    const fills = texts.filter((t) => t.role === 'list-value').map((t) => t.fill);
    assert.deepEqual(fills, stride.map((i) => (tr[i] * 100 > 80 ? GREEN : tr[i] * 100 > 50 ? ORANGE : RED)));
  });
});

test('faked answers: five wavelengths, a spot without extent, an empty Seidel surface list', { skip }, async () => {
  const saved = await app.page.evaluate(() => [window.kestrum._cachedSpot, window.kestrum._cachedSeidel]);
  await app.page.evaluate(() => {
    const w = (um, rms) => ({ x: [0.001, 0.001], y: [0.002, 0.002], rms_radius: rms, geometric_radius: 0, centroid_x: 0.001,
      centroid_y: 0.002, n_valid: 2, wavelength: um });
    window.kestrum._cachedSpot = { fields: [{ field_angle: 0, per_wavelength: [w(0.45, 0.001), w(0.5, 0.002), w(0.55, 0.003), w(0.6, null), w(0.65, 0.005)] }] };
    window.kestrum._cachedSeidel = { si: 0, sii: 0, siii: 0, siv: 0, sv: 0, cl: 0, ct: 0, lagrange_invariant: null, per_surface: [] };
  });
  try {
    await withPanel('spot-diagram', async (popup) => {
      const texts = await svgTexts(popup);
      assert.deepEqual(textsOf(texts, 'scale'), ['±1.00e-2 mm'], 'no extent: ±0.01 mm');
      // The design's primary wavelength, 550 nm, is found by its wavelength
      // (the third of these five): its figure and its circle.
      assert.deepEqual(textsOf(texts, 'rms'), ['RMS (550 nm) 3.00 µm']);
      const ring = popup.locator('[data-role="rms-circle"]');
      assert.equal(await ring.getAttribute('stroke'), '#EF5350', 'the RMS circle in the third wavelength\'s colour');
      assert.deepEqual(textsOf(texts, 'legend'), ['450nm', '500nm', '550nm', '600nm', '650nm']);
    });
    await withPanel('seidel', async (popup) => {
      const texts = await svgTexts(popup);
      assert.equal(await popup.locator('g[data-group]').count(), 0);
      assert.equal(texts.find((t) => t.for === 'SI').text, '0.000e+0');
      assert.equal(texts.find((t) => t.for === 'H').text, '—');
    });
  } finally {
    await app.page.evaluate(([a, b]) => { window.kestrum._cachedSpot = a; window.kestrum._cachedSeidel = b; }, saved);
  }
});

test('no page errors while drawing', { skip }, async () => {
  await redraw(app);
  assert.deepEqual(app.errors, []);
});
