// The panels whose figures the page derives itself: relative illumination,
// encircled energy, the aberration summary, System Properties and Depth of
// Focus. Cooke triplet preset unless a test says otherwise; paraxial numbers
// from an independent y–nu trace (EFL 50.000, BFL 42.415, f/5.00).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPanelsServers, openPanelsApp, launchBrowser, loadPreset, placeAnalysis, svgTexts, tableRows, nativeInvoke,
  settled, haveKestrum, kestrumExe,
} from './panels_helpers.mjs';
import { cookeOnAxisWavefront } from './diffraction_helpers.mjs';

const skip = haveKestrum() ? false : `${kestrumExe()} not built`;
let servers;
let browser;
let app;

before(async () => {
  if (skip) return;
  servers = await startPanelsServers();
  browser = await launchBrowser();
  app = await openPanelsApp(browser, servers);
});

after(async () => {
  await browser?.close();
  await servers?.close();
});

const GREEN = '#66BB6A';
const ORANGE = '#FFA726';
const RED = '#EF5350';

async function answerOf(name) {
  const sent = app.state.invokes.filter((i) => i.name === name).at(-1);
  assert.ok(sent, `the page sent ${name}`);
  return nativeInvoke(servers, name, sent.args);
}

async function withPanel(mode, fn) {
  const popup = await placeAnalysis(app, mode);
  try {
    return await fn(popup);
  } finally {
    await app.page.evaluate(() => document.querySelectorAll('.popup-panel').forEach((p) => window.kestrum.closePopupPanel(p)));
  }
}

const textsOf = (texts, role) => texts.filter((t) => t.role === role).map((t) => t.text);
const rowsOf = (mode) => withPanel(mode, (popup) => tableRows(popup));

// Changes system settings the way the editor does, then waits for the refresh.
async function setSystem(patch) {
  await app.page.evaluate((p) => {
    window.kestrum.pushHistory();
    Object.assign(window.kestrum.systemState, p);
    window.kestrum.refreshAll();
  }, patch);
  await settled(app);
}

test('relative illumination: 100 % on axis, then valid-ray totals over the first field', { skip }, async () => {
  await loadPreset(app, 'cooke-triplet');
  const spot = await answerOf('spot_diagram');
  const sums = spot.fields.map((f) => f.per_wavelength.reduce((a, w) => a + w.n_valid, 0));
  const want = sums.map((s) => Math.min(s / sums[0], 1) * 100);
  await withPanel('rel-illumination', async (popup) => {
    const texts = await svgTexts(popup);
    const values = texts.filter((t) => t.role === 'list-value');
    assert.equal(values[0].text, '100.0%');
    assert.deepEqual(values.map((t) => t.text), want.map((v) => `${v.toFixed(1)}%`));
    assert.deepEqual(values.map((t) => t.fill), want.map((v) => (v > 80 ? GREEN : v > 50 ? ORANGE : RED)));
    assert.deepEqual(textsOf(texts, 'list-field'), ['0°', '14.0°', '20.0°']);
    assert.equal(textsOf(texts, 'edge')[0], `Edge: ${want[2].toFixed(1)}%`);
  });
});

test('encircled energy: Airy mark at 1.22·λ·F inside the axis, three curves to 100 %', { skip }, async () => {
  const spot = await answerOf('spot_diagram');
  const largest = Math.max(...spot.fields.flatMap((f) => f.per_wavelength.map((w) => w.geometric_radius)));
  await withPanel('encircled-energy', async (popup) => {
    const airy = Number(await popup.locator('[data-role="airy-label"]').getAttribute('data-radius'));
    assert.ok(Math.abs(airy - 1.22 * 0.00048 * 5.0) < 2e-6, `Airy radius ${airy} mm`);
    const xmax = Number(await popup.locator('svg').getAttribute('data-xmax'));
    assert.ok(Math.abs(xmax - 1.1 * largest) < 1e-12 && airy < xmax, `axis to ${xmax} mm`);
    assert.equal(await popup.locator('[data-role="airy-label"]').textContent(), 'Airy');
    const ends = await popup.locator('path[data-role="curve"]').evaluateAll((ps) => ps.map((p) => p.getAttribute('data-end')));
    assert.deepEqual(ends, ['1', '1', '1']);
    assert.equal(await popup.locator('text', { hasText: 'Encircled Energy' }).count(), 1);
  });
});

test('summary: first-order rows, per-field performance, chromatic figures', { skip }, async () => {
  const spot = await answerOf('spot_diagram');
  const chrom = await answerOf('chromatic_aberration');
  await withPanel('summary', async (popup) => {
    const texts = await svgTexts(popup);
    const value = (label) => texts.find((t) => t.role === 'value' && t.for === label);
    assert.deepEqual(['EFL', 'BFL', 'f/#', 'NA', 'Entrance Pupil ⌀'].map((l) => value(l).text),
      ['50.000 mm', '42.415 mm', '5.00', '0.1000', '10.00 mm']);
    const rows = await popup.locator('g[data-field-row]').evaluateAll((gs) => gs.map((g) => Object.fromEntries(
      [...g.querySelectorAll('text')].map((t) => [t.getAttribute('data-role'), [t.textContent, t.getAttribute('fill')]]))));
    assert.deepEqual(rows.map((r) => r.field[0]), ['On-axis', '14.0°', '20.0°']);
    // The Strehl of the pupil samples, |Σ exp(2πiW)|² / K² by a trace of our own.
    const onAxis = cookeOnAxisWavefront();
    assert.deepEqual(rows[0].strehl, [onAxis.strehl.toFixed(3), RED]);
    assert.ok(Math.abs(onAxis.strehl - 0.304) < 0.01, `on-axis Strehl ${onAxis.strehl}`);
    assert.equal(rows[0].opd[0], '0.1833');
    const opd20 = Number(rows[2].opd[0]);
    assert.ok(Number.isFinite(opd20) && opd20 < 2, `20° wavefront RMS ${opd20} waves`);
    // The spot figure of the primary wavelength, 550 nm, as every spot panel shows it.
    assert.deepEqual(rows.map((r) => r['spot-rms'][0]), spot.fields.map((f) => `${(f.per_wavelength[1].rms_radius * 1000).toPrecision(3)} µm`));
    assert.equal(await popup.locator('[data-role="spot-rms-head"]').textContent(), 'Spot RMS (550 nm)');
    assert.deepEqual([value('Axial Color (F–C)').text, value('Axial Color (F–C)').fill], ['-0.0838 mm', ORANGE]);
    assert.equal(value('Sec. Spectrum').text, `${chrom.secondary_spectrum_mm.toFixed(4)} mm`);
    const maxLat = Math.max(...chrom.lateral_color_um.map(Math.abs));
    assert.equal(value('Max Lateral CA').text, `${maxLat.toFixed(2)} µm`);
  });
});

test('System Properties and Depth of Focus: Cooke, then F/d/C, then EPD 25', { skip }, async () => {
  const cases = [
    [null, {
      'Effective Focal Length': '50.0000 mm', 'Back Focal Length': '42.4151 mm', 'F-number': 'f/5.00',
      'Numerical Aperture (NA)': '0.10000', 'Entrance Pupil Diameter': '10.0000 mm', 'Primary Wavelength': '550.0 nm',
      // One depth of focus everywhere: the quarter-wave ±2λF², 2 × 0.00055 × 25.
      'Airy Disk Diameter': '6.71 µm', 'Rayleigh DOF  ±2λF²': '±0.0275 mm', 'Incoherent Cutoff': '364 lp/mm',
    }, { 'Rayleigh DOF  ±2λF²': '±0.0275 mm', 'Rayleigh total  4λF²': '0.0550 mm', 'Geometric  ±2.5 µm blur': '0.0125 mm' }],
    [{ wavelengths: [486.1, 587.6, 656.3], primaryWavelength: 1 }, {
      'Primary Wavelength': '587.6 nm', 'Airy Disk Diameter': '7.17 µm', 'Rayleigh DOF  ±2λF²': '±0.0294 mm',
      'Incoherent Cutoff': '340 lp/mm',
    }, { 'Rayleigh DOF  ±2λF²': '±0.0294 mm', 'Rayleigh total  4λF²': '0.0588 mm', Wavelength: '587.6 nm' }],
    // 2 × 0.0005876 × 2² = 0.0047 mm, shown in µm below 0.01 mm.
    [{ apertureValue: 25 }, { 'F-number': 'f/2.00' }, { 'Rayleigh DOF  ±2λF²': '±4.70 µm' }],
  ];
  for (const [patch, props, dof] of cases) {
    if (patch) await setSystem(patch);
    const p = await rowsOf('system-properties');
    for (const [k, v] of Object.entries(props)) assert.equal(p[k], v, `${JSON.stringify(patch)} ${k}`);
    const d = await rowsOf('depth-of-focus');
    for (const [k, v] of Object.entries(dof)) assert.equal(d[k], v, `${JSON.stringify(patch)} ${k}`);
  }
});

test('Hubble: figures from its paraxial answer, total track', { skip }, async () => {
  await loadPreset(app, 'hubble');
  const par = await answerOf('paraxial_analysis');
  assert.ok(Math.abs(par.efl - 57600) < 300 && Math.abs(par.fno - 24.0) < 0.1, `EFL ${par.efl}, f/${par.fno}`);
  const lambda = 550e-6;
  const p = await rowsOf('system-properties');
  assert.equal(p['F-number'], `f/${par.fno.toFixed(2)}`);
  assert.equal(p['Airy Disk Diameter'], `${(2.44 * lambda * par.fno * 1000).toFixed(2)} µm`);
  assert.equal(p['Rayleigh DOF  ±2λF²'], `±${(2 * lambda * par.fno ** 2).toFixed(4)} mm`);
  assert.equal(p['Incoherent Cutoff'], `${Math.round(1 / (lambda * par.fno))} lp/mm`);
  assert.equal(p['Total Track Length'], '16185.2299 mm');
});

test('a paraxial answer without F-number, and none at all', { skip }, async () => {
  const saved = await app.page.evaluate(() => window.kestrum._cachedParaxial);
  try {
    await app.page.evaluate(() => {
      window.kestrum._cachedParaxial = { efl: null, bfl: null, fno: null, na: 0, total_length: 5, entrance_pupil_radius: 5, entrance_pupil_diam: 10 };
    });
    const p = await rowsOf('system-properties');
    for (const k of ['Effective Focal Length', 'F-number', 'Airy Disk Diameter', 'Rayleigh DOF  ±2λF²', 'Incoherent Cutoff']) assert.equal(p[k], '—', k);
    assert.equal(p['Total Track Length'], '5.0000 mm');
    const d = await rowsOf('depth-of-focus');
    assert.deepEqual([d['Rayleigh DOF  ±2λF²'], d['Rayleigh total  4λF²'], d['F-number']], ['—', '—', '—']);
    assert.equal('Geometric  ±2.5 µm blur' in d, false);

    await app.page.evaluate(() => { window.kestrum._cachedParaxial = null; });
    for (const [mode, title] of [['system-properties', 'System Properties'], ['depth-of-focus', 'Depth of Focus']]) {
      const shown = await withPanel(mode, (popup) => popup.locator('.panel-placeholder').evaluate((el) => [...el.children].map((c) => c.textContent)));
      assert.deepEqual(shown, ['○', title, 'Requires backend computation']);
    }
  } finally {
    await app.page.evaluate((v) => { window.kestrum._cachedParaxial = v; }, saved);
  }
  assert.deepEqual(app.errors, []);
});
