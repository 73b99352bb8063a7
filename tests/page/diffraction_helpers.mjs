// Helpers of the diffraction-panel tests: placing a mode, reading Chart.js
// charts through the library's own Chart.getChart, and an independent
// real-ray optical-path computation of the Cooke triplet preset's on-axis
// wavefront (64 x 64 pupil grid, reference sphere about the chief ray's image
// point with the stop-to-image distance as radius).
import { before, after } from 'node:test';
import { frames, until } from './harness.mjs';
import {
  startPanelsServers, openPanelsApp, launchBrowser, loadPreset, settled, nativeInvoke, haveKestrum, kestrumExe,
} from './panels_helpers.mjs';

// One native side, browser and page per test file, on a preset (in a window
// of `viewport`, after `prepare(page)`); `ready` receives { servers, app }.
// Answers the tests' skip value.
export function presetSession(key, ready, { viewport, prepare } = {}) {
  const skip = haveKestrum() ? false : `${kestrumExe()} not built`;
  let servers;
  let browser;
  before(async () => {
    if (skip) return;
    servers = await startPanelsServers();
    browser = await launchBrowser();
    const app = await openPanelsApp(browser, servers, viewport ? { viewport } : {});
    await prepare?.(app.page);
    await loadPreset(app, key);
    ready({ servers, app });
  });
  after(async () => {
    await browser?.close();
    await servers?.close();
  });
  return skip;
}

// The same on the Cooke triplet preset.
export function cookeSession(ready) {
  return presetSession('cooke-triplet', ready);
}

// Cut-off of the preset (primary 550 nm, f/5) and the diffraction-limited
// MTF of a circular pupil at x = f / cut-off.
export const CUTOFF = 1 / (0.00055 * 5);
export const diffractionLimit = (x) => (x >= 1 ? 0 : (2 / Math.PI) * (Math.acos(x) - x * Math.sqrt(1 - x * x)));

export const sentOf = (app, name) => app.state.invokes.filter((i) => i.name === name);

// Waits until `count` requests of `name` have been sent, then for quiet.
export async function untilSent(app, name, count) {
  await until(() => sentOf(app, name).length >= count, `request ${count} of ${name}`);
  await settled(app);
}

// Holds the native answers of `name` back until the returned function is
// called (so a test can see what the page shows meanwhile); then lets them
// through and removes the hold.
export function holdAnswers(app, servers, name) {
  let open;
  const held = new Promise((r) => { open = r; });
  app.state.fakes[name] = async (args) => { await held; return nativeInvoke(servers, name, args); };
  return () => { open(); delete app.state.fakes[name]; };
}

// Page errors other than the console lines of rejected requests.
export const pageErrors = (app) => app.errors.filter((e) => !e.startsWith('Failed to load resource')
  && !e.startsWith('[requestBackendTrace]'));

// Places a mode as a pop-up over the layout panel (works for dropdown modes too).
export async function placeMode(app, mode) {
  const { page } = app;
  await page.evaluate((m) => window.kestrum.showPlacementOverlay(m), mode);
  const box = await page.locator('#layout-panel').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  const popup = page.locator(`.popup-panel[data-analysis-mode="${mode}"]`).last();
  await popup.waitFor({ state: 'visible' });
  await frames(page, 3);
  return popup;
}

export async function closePopups(app) {
  await app.page.evaluate(() => document.querySelectorAll('.popup-panel').forEach((p) => window.kestrum.closePopupPanel(p)));
}

// Labels, x values, datasets and x-axis maximum of the chart on a canvas.
export async function chartOf(locator) {
  return locator.evaluate((canvas) => {
    const c = window.Chart.getChart(canvas);
    if (!c) return null;
    return {
      labels: [...c.data.labels],
      datasets: c.data.datasets.map((d) => ({ label: d.label, data: [...d.data], color: d.borderColor, dash: d.borderDash })),
      xMax: c.options.scales.x.max,
    };
  });
}

// The pixels of a raster image element: { size, lit, rgba(i) as [r, g, b, a] }.
export async function rasterOf(locator) {
  const got = await locator.evaluate(async (img) => {
    const pic = new Image();
    pic.src = img.getAttribute('href');
    await pic.decode();
    const c = document.createElement('canvas');
    c.width = pic.width;
    c.height = pic.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(pic, 0, 0);
    return { size: pic.width, lit: Number(img.getAttribute('data-lit')), data: [...ctx.getImageData(0, 0, c.width, c.height).data] };
  });
  return { ...got, rgba: (i) => got.data.slice(4 * i, 4 * i + 4) };
}

export const byLabel = (chart, label) => chart.datasets.find((d) => d.label === label);

// ---- independent on-axis wavefront of the Cooke triplet -------------------------------

// Schott's published Sellmeier coefficients (B1, C1, B2, C2, B3, C3; C in µm²).
const GLASS = {
  'N-SK16': [1.34317774, 0.00704687339, 0.241144399, 0.0229005, 0.994317969, 92.7508526],
  F2: [1.34533359, 0.00997743871, 0.209073176, 0.0470450767, 0.937357162, 111.886764],
};

export function sellmeier(name, um) {
  const [b1, c1, b2, c2, b3, c3] = GLASS[name];
  const l2 = um * um;
  return Math.sqrt(1 + (b1 * l2) / (l2 - c1) + (b2 * l2) / (l2 - c2) + (b3 * l2) / (l2 - c3));
}

// The preset's rows after the object: radius, thickness, glass, semi-diameter, stop.
const COOKE = [
  [22.01359, 3.25896, 'N-SK16', 7.5],
  [-435.76044, 6.00755, '', 7.5],
  [-22.21328, 0.99997, 'F2', 5.5],
  [20.29192, 4.75041, '', 5.0, true],
  [79.6836, 2.95208, 'N-SK16', 5.5],
  [-18.39533, 42.20778, '', 8.0],
  [Infinity, 0, '', 22.0],
];

// One ray from (x, y, 0) along +z: its optical path to the image plane and
// its point and direction there, or null when a surface drops it.
function traceRay(x, y, um) {
  let p = [x, y, 0];
  let d = [0, 0, 1];
  let n = 1;
  let opl = 0;
  const last = COOKE.length - 1;
  for (let j = 0; j <= last; j++) {
    const [R, t, glass, sd, stop] = COOKE[j];
    const c = Number.isFinite(R) ? 1 / R : 0;
    // c(x² + y² + z²) − 2z = 0 along p + s·d, root nearest the vertex.
    const A = c;
    const B2 = c * (p[0] * d[0] + p[1] * d[1] + p[2] * d[2]) - d[2];
    const C = c * (p[0] ** 2 + p[1] ** 2 + p[2] ** 2) - 2 * p[2];
    const D = B2 * B2 - A * C;
    if (D < 0) return null;
    const s = C / (-B2 + Math.sqrt(D));
    const q = [p[0] + s * d[0], p[1] + s * d[1], p[2] + s * d[2]];
    opl += n * s;
    if (!stop && j !== last && Math.hypot(q[0], q[1]) > sd + 0.001) return null;
    if (j === last) return { opl, x: q[0], y: q[1], d };
    const n2 = glass ? sellmeier(glass, um) : 1;
    let N = [-c * q[0], -c * q[1], 1 - c * q[2]];
    const len = Math.hypot(...N);
    N = N.map((v) => v / len);
    const mu = n / n2;
    const cosI = N[0] * d[0] + N[1] * d[1] + N[2] * d[2];
    const k = 1 - mu * mu * (1 - cosI * cosI);
    if (k < 0) return null;
    const g = Math.sqrt(k) - mu * cosI;
    d = [mu * d[0] + g * N[0], mu * d[1] + g * N[1], mu * d[2] + g * N[2]];
    n = n2;
    p = [q[0], q[1], q[2] - t];
  }
  return null;
}

// OPD grid (waves, null outside or lost), RMS, P-V, the Strehl of the pupil
// samples by direct sum (|Σ exp(−i2πW)|² / P², also the Huygens PSF's value
// at its centre pixel).
export function cookeOnAxisWavefront(um = 0.55, N = 64, R = 5.0) {
  const ds = COOKE.slice(3).reduce((a, r) => a + r[1], 0);
  const chief = traceRay(0, 0, um);
  const ref = chief.opl - ds;
  const opd = new Array(N * N).fill(null);
  const values = [];
  const step = 2 / (N - 1);
  for (let r = 0; r < N; r++) {
    for (let c = 0; c < N; c++) {
      const u = c * step - 1;
      const v = r * step - 1;
      if (u * u + v * v > 1) continue;
      const ray = traceRay(R * u, R * v, um);
      if (!ray) continue;
      const [dx, dy, dz] = ray.d;
      const a = dx * dx + dy * dy + dz * dz;
      const b = -2 * (dx * (ray.x - chief.x) + dy * (ray.y - chief.y));
      const cc = (ray.x - chief.x) ** 2 + (ray.y - chief.y) ** 2 - ds * ds;
      const back = (Math.sqrt(b * b - 4 * a * cc) - b) / (2 * a);
      const w = (ref - (ray.opl - back)) / (um * 0.001);
      opd[r * N + c] = w;
      values.push(w);
    }
  }
  const mean = values.reduce((a, v) => a + v, 0) / values.length;
  const rms = Math.sqrt(values.reduce((a, v) => a + (v - mean) ** 2, 0) / values.length);
  const pv = Math.max(...values) - Math.min(...values);
  let re = 0;
  let im = 0;
  for (const w of values) { re += Math.cos(2 * Math.PI * w); im -= Math.sin(2 * Math.PI * w); }
  return {
    opd, count: values.length, rms, pv,
    strehl: (re * re + im * im) / (values.length ** 2),
    huygensCentre: (re * re + im * im) / (values.length ** 2),
  };
}

// Re-runs the analysis refresh (as after an edit) and waits until it has
// replaced the wavefront answers (or cleared them on a failure).
export async function retrace(app) {
  await app.page.evaluate(() => { window.__wfBefore = window.kestrum._cachedWavefront; window.kestrum.refreshAll(); });
  await app.page.waitForFunction(() => window.kestrum._cachedWavefront !== window.__wfBefore);
  await settled(app);
}
