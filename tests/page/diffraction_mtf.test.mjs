// The MTF chart of the right panel and its method selector on the Cooke
// triplet preset (primary 550 nm, f/5: cut-off c = 1/(5 × 0.00055) =
// 363.64 cy/mm). Charts are read through Chart.getChart; the diffraction
// limit is the closed form (2/π)(acos x − x√(1 − x²)).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { settled, frames } from './panels_helpers.mjs';
import { until } from './harness.mjs';
import {
  chartOf, byLabel, placeMode, closePopups, retrace, cookeSession, CUTOFF as C, diffractionLimit as dl, sentOf, holdAnswers,
  untilSent as waitSent, pageErrors as errorsOf,
} from './diffraction_helpers.mjs';

let servers;
let app;
const skip = cookeSession((s) => { ({ servers, app } = s); });

const FFT_LABELS = ['Diff. Limit', '0° T', '0° S', '14.0° T', '14.0° S', '20.0° T', '20.0° S'];
const METHOD_LABELS = ['T 0°', 'S 0°', 'T 14.0°', 'S 14.0°', 'T 20.0°', 'S 20.0°', 'Diffr. Limit'];
const mainChart = () => chartOf(app.page.locator('#mtf-chart'));
const status = () => app.page.locator('#status-ready-text').textContent();
const sent = (name) => sentOf(app, name);
const pageErrors = () => errorsOf(app);

const untilSent = (name, count) => waitSent(app, name, count);

async function method(key) {
  await app.page.click(`#mtf-method-btns [data-method="${key}"]`);
}

test('right panel: FFT curves of the wavefront answers against the diffraction limit', { skip }, async () => {
  const chart = await mainChart();
  assert.deepEqual(chart.datasets.map((d) => d.label), FFT_LABELS);
  assert.equal(chart.labels.length, 65);
  chart.labels.forEach((f, k) => assert.ok(Math.abs(f - (k * C) / 64) < 1e-6 * C, `frequency ${k}: ${f}`));
  assert.equal(chart.labels[64].toFixed(2), '363.64');
  assert.equal(chart.xMax, 400);
  const limit = byLabel(chart, 'Diff. Limit').data;
  assert.deepEqual([16, 32, 48].map((k) => limit[k].toFixed(4)), ['0.6850', '0.3910', '0.1443']);
  for (const k of [16, 32, 48]) assert.ok(Math.abs(limit[k] - dl(k / 64)) < 1e-6);
  const t0 = byLabel(chart, '0° T').data;
  const s0 = byLabel(chart, '0° S').data;
  t0.forEach((v, k) => {
    assert.ok(Math.abs(v - s0[k]) < 1e-6, `on axis T = S at ${k}`);
    assert.ok(v <= dl(k / 64) + 0.02, `on axis below the limit at ${k}: ${v}`);
  });
  assert.equal(byLabel(chart, '0° T').color, '#4FC3F7');
  assert.equal(byLabel(chart, '0° S').dash.join(), '4,3');
  const legend = await app.page.locator('#mtf-legend > *').allTextContents();
  assert.deepEqual(legend, FFT_LABELS);
});

test('method selector: Huygens and Geometric on request, once each; reset by an edit', { skip }, async () => {
  const { page } = app;
  const before = sent('compute_mtf_curves').length;
  const release = holdAnswers(app, servers, 'compute_mtf_curves');
  await method('huygens');
  assert.equal(await page.locator('#mtf-chart-container .mtf-loading-overlay').textContent(), 'Computing Huygens MTF…');
  assert.equal(await status(), 'Computing Huygens MTF…');
  release();
  await untilSent('compute_mtf_curves', before + 1);
  await page.waitForFunction(() => document.getElementById('status-ready-text').textContent === 'Ready');
  await frames(page, 2);
  const args = sent('compute_mtf_curves').at(-1).args;
  assert.equal(args.methodIdx, 1);
  assert.equal(args.primaryWlIdx, 1);
  assert.deepEqual(args.wavelengths, [0.48, 0.55, 0.65]);
  assert.deepEqual(args.fields, [0, 14, 20]);
  assert.equal(await page.locator('.mtf-loading-overlay').count(), 0);
  let chart = await mainChart();
  assert.deepEqual(chart.datasets.map((d) => d.label), METHOD_LABELS);
  assert.equal(chart.labels.length, 65);
  for (const d of chart.datasets) assert.ok(d.data.every((v) => v >= 0 && v <= 1), d.label);
  assert.equal(await page.locator('#mtf-method-btns .active').textContent(), 'Huygens');

  await method('huygens');
  await frames(page, 3);
  assert.equal(sent('compute_mtf_curves').length, before + 1, 'a held result is redrawn without a request');

  await method('geometric');
  await untilSent('compute_mtf_curves', before + 2);
  await settled(app);
  chart = await mainChart();
  assert.equal(chart.labels.length, 33);
  chart.labels.forEach((f, k) => assert.ok(Math.abs(f - (k * C) / 32) < 1e-6 * C));
  assert.equal(byLabel(chart, 'T 0°').data[0], 1);
  assert.equal(byLabel(chart, 'S 0°').data[0], 1);

  // An edit re-traces: the selector is back on FFT with the FFT curves.
  await retrace(app);
  assert.equal(await page.locator('#mtf-method-btns .active').textContent(), 'FFT');
  assert.deepEqual((await mainChart()).datasets.map((d) => d.label), FFT_LABELS);
});

test('method selector: empty answer, rejection, and only the newest of two answers', { skip }, async () => {
  const { page } = app;
  try {
    app.state.fakes.compute_mtf_curves = () => [];
    await method('polychromatic');
    await page.waitForFunction(() => document.getElementById('status-ready-text').textContent === 'Ready');
    await frames(page, 2);
    assert.deepEqual((await mainChart()).datasets.map((d) => d.label), FFT_LABELS);

    app.state.fakes.compute_mtf_curves = () => { throw 'worker <lost>'; };
    await method('geometric');
    await page.waitForFunction(() => document.getElementById('status-ready-text').textContent.startsWith('MTF error'));
    assert.equal(await status(), 'MTF error: worker <lost>');
    assert.deepEqual((await mainChart()).datasets.map((d) => d.label), FFT_LABELS);
    assert.equal(await page.locator('.mtf-loading-overlay').count(), 0);

    // Huygens answers last (held until Geometric's curves are drawn) but was
    // superseded by Geometric.
    const curve = (n, v) => ({
      freq_cycles_mm: Array.from({ length: n }, (_, k) => (k * C) / (n - 1)),
      tan_mtf: Array(n).fill(v), sag_mtf: Array(n).fill(v), dl_mtf: Array(n).fill(1),
    });
    let releaseHuygens;
    const huygensHeld = new Promise((r) => { releaseHuygens = r; });
    app.state.fakes.compute_mtf_curves = async (a) => {
      if (a.methodIdx === 1) await huygensHeld;
      const slots = [[], [], [], []];
      slots[a.methodIdx] = [0, 14, 20].map(() => curve(a.methodIdx === 1 ? 65 : 33, a.methodIdx / 10));
      return slots;
    };
    const n = sent('compute_mtf_curves').length;
    await page.evaluate(() => { window.kestrum.setMtfMethod('huygens'); });
    await until(() => sent('compute_mtf_curves').length > n, 'the Huygens request');
    await page.evaluate(() => { window.kestrum.setMtfMethod('geometric'); });
    await page.waitForFunction(() => window.kestrum._cachedMtfOverride?.method === 'geometric');
    releaseHuygens();
    await settled(app);
    assert.equal(sent('compute_mtf_curves').length, n + 2);
    const chart = await mainChart();
    assert.equal(chart.labels.length, 33);
    assert.equal(byLabel(chart, 'T 0°').data[5], 0.2);
    assert.equal(await page.evaluate(() => window.kestrum._cachedMtfOverride.method), 'geometric');
    assert.equal(await status(), 'Ready');
  } finally {
    delete app.state.fakes.compute_mtf_curves;
    await page.evaluate(() => window.kestrum.setMtfMethod('fft'));
  }
  assert.deepEqual(pageErrors(), []);
});

test('MTF panel: method bar and the same curves; CSV and PNG of the right panel', { skip }, async () => {
  const { page } = app;
  const popup = await placeMode(app, 'mtf');
  try {
    assert.deepEqual(await popup.locator('.mtf-method-btn').allTextContents(), ['FFT', 'Huygens', 'Geometric', 'Poly']);
    const panelChart = await chartOf(popup.locator('canvas'));
    const main = await mainChart();
    assert.deepEqual(panelChart.datasets.map((d) => d.label), FFT_LABELS);
    assert.deepEqual(panelChart.labels, main.labels);
    assert.deepEqual(await popup.locator('[data-role="legend-item"]').allTextContents(), FFT_LABELS);
  } finally {
    await closePopups(app);
  }

  // The table holds the drawn curves, frequency first.
  const csv = (await page.evaluate(() => window.kestrum._generateCsv('mtf'))).split('\n');
  const chart = await mainChart();
  assert.equal(csv[0], ['Frequency (cy/mm)', ...FFT_LABELS].join(','));
  assert.equal(csv.length, 66);
  assert.equal(csv[17], [chart.labels[16], ...chart.datasets.map((d) => d.data[16])].join(','));

  // The PNG of the right panel is the drawn chart: plot background and curve colours.
  const seen = await page.evaluate(async () => {
    const { renderPanelPng } = await import('./app/export.js');
    const url = await renderPanelPng(document.getElementById('right-panel-content'), 1);
    const img = new Image();
    img.src = url;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const px = ctx.getImageData(0, 0, c.width, c.height).data;
    let background = 0; let blue = 0; let transparent = 0;
    for (let i = 0; i < px.length; i += 4) {
      if (px[i + 3] < 255) transparent += 1;
      if (px[i] === 0x1a && px[i + 1] === 0x1a && px[i + 2] === 0x1a) background += 1;
      if (Math.abs(px[i] - 0x4f) < 12 && Math.abs(px[i + 1] - 0xc3) < 12 && Math.abs(px[i + 2] - 0xf7) < 12) blue += 1;
    }
    return { n: px.length / 4, background, blue, transparent };
  });
  assert.equal(seen.transparent, 0);
  assert.ok(seen.background > seen.n / 2, JSON.stringify(seen));
  assert.ok(seen.blue > 100, `the 0° curves are drawn: ${JSON.stringify(seen)}`);
});

test('illustration while no answer is available', { skip }, async () => {
  const { page } = app;
  // No answer and no failure (a failure shows in place of curves:
  // app_refresh_failures).
  await page.evaluate(() => { window.kestrum._cachedWavefront = null; });
  try {
    await page.evaluate(() => window.kestrum.setAnalysisMode('mtf'));
    const chart = await mainChart();
    assert.deepEqual(chart.datasets.map((d) => d.label), ['Diff. Limit', '0° T', '14° T', '14° S', '20° T', '20° S']);
    assert.equal(chart.labels.length, 60);
    assert.equal(chart.labels[59], 700);
    assert.equal(chart.xMax, 400);
    chart.labels.forEach((f, i) => assert.ok(Math.abs(byLabel(chart, 'Diff. Limit').data[i] - dl(f / C)) < 1e-12));
  } finally {
    await retrace(app);
  }
  assert.deepEqual(pageErrors(), []);
});

test('no charting library: the chart areas stay empty, without an error', { skip }, async () => {
  const { page } = app;
  await page.addInitScript(() => {
    Object.defineProperty(window, 'Chart', { get: () => undefined, set: () => {}, configurable: false });
  });
  await page.reload();
  await page.waitForFunction(() => !!window.kestrum?._splashEl);
  await page.evaluate(() => window.kestrum.dismissSplash());
  await settled(app);
  const before = app.errors.length;
  for (const mode of ['mtf', 'through-focus-mtf']) {
    const popup = await placeMode(app, mode);
    assert.equal(await popup.locator('canvas').evaluateAll((cs) => cs.filter((c) => c.width > 0 && c.getContext('2d').getImageData(0, 0, c.width, c.height).data.some((v) => v !== 0)).length), 0);
    await closePopups(app);
  }
  await page.evaluate(() => window.kestrum.setMtfMethod('fft'));
  assert.equal(await page.locator('#mtf-legend > *').count(), 0);
  assert.deepEqual(app.errors.slice(before).filter((e) => !e.startsWith('Failed to load resource')), []);
});
