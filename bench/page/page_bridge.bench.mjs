// The page against the real program (`kestrum --serve 0`; KESTRUM_EXE, else
// build/kestrum) in headless Chromium: small invokes one after another, the
// refresh from an edit of one radius in the surface table until every open
// panel of the default layout is drawn (timed without the test driver's
// network recording), and the bridge's bulk paths.
// Reports, never fails: node bench/page/page_bridge.bench.mjs
import { mkdtemp, rm } from 'node:fs/promises';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { startKestrum, haveKestrum, kestrumExe, launchBrowser, openPage, dismissStartCard } from '../../tests/page/harness.mjs';
import { reportFigure } from './report.mjs';
import { launchPlainChromium } from './plain_chromium.mjs';

if (!haveKestrum()) {
  console.log(`page_bridge: ${kestrumExe()} not built; nothing measured`);
  process.exit(0);
}

// An edit of the first lens radius, committed with Enter as a user does,
// until the refresh has drawn every open panel and the next frame begins;
// 21 edits. Runs in the page (no closure).
async function measureRadiusEdits() {
  const k = window.kestrum;
  const row = k.surfaceData.findIndex((r) => !r.isObj);
  const base = k.surfaceData[row].radius;
  const cellOf = () => document.querySelector(`#surface-table tr[data-row-index="${row}"]:not([data-sub="1"]) td[data-field="radius"]`);
  const refreshAll = k.refreshAll;
  let refresh = null;
  k.refreshAll = (...a) => { refresh = refreshAll(...a); return refresh; };
  const times = [];
  for (let i = 0; i < 21; i++) {
    await new Promise((r) => setTimeout(r, 100));
    const cell = cellOf();
    cell.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    const input = cell.querySelector('input');
    input.value = String(base + (i % 2 ? 0.01 : -0.01));
    refresh = null;
    const t0 = performance.now();
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    await refresh;
    await new Promise((r) => requestAnimationFrame(() => r()));
    times.push(performance.now() - t0);
  }
  k.refreshAll = refreshAll;
  times.sort((a, b) => a - b);
  return { median: times[Math.floor(times.length / 2)], fastest: times[0] };
}

// The same edits in a Chromium without the driver's network recording.
async function radiusEditsInPlainChromium(url) {
  const chromium = await launchPlainChromium();
  try {
    const { page } = chromium;
    await page.goto(url);
    await page.waitFor(() => typeof window.kestrum?.showModal === 'function' && !document.getElementById('initial-cover'));
    await page.evaluate(() => {
      if (typeof window.kestrum?.dismissSplash === 'function') window.kestrum.dismissSplash();
      else document.getElementById('splash-overlay')?.remove();
    });
    await page.waitFor(() => window.kestrum._cachedParaxial != null && !document.getElementById('splash-overlay'));
    return await page.evaluate(measureRadiusEdits);
  } finally {
    await chromium.close();
  }
}

const program = await startKestrum();
const browser = await launchBrowser();
const work = await mkdtemp(path.join(tmpdir(), 'kestrum-bench-'));
const load = () => reportFigure('machine load (1-minute average)', loadavg()[0], 'runnable');

try {
  const { page, context } = await openPage(browser, program.url);
  await dismissStartCard(page);
  await page.waitForFunction(() => window.kestrum._cachedParaxial != null, null, { timeout: 20000 });

  load();
  const invokes = await page.evaluate(async () => {
    const n = 1000;
    for (let i = 0; i < 50; i++) await window.nativeBridge.invoke('list_coating_materials', {});
    const t0 = performance.now();
    for (let i = 0; i < n; i++) await window.nativeBridge.invoke('list_coating_materials', {});
    return n / ((performance.now() - t0) / 1000);
  });
  reportFigure('small invokes from the page, one after another', invokes, '/s', '>=', 1000);

  // The driver's network recording copies every answer; the figure against
  // the target is taken in a Chromium without it (below).
  const driven = await page.evaluate(measureRadiusEdits);
  reportFigure('radius edit to every panel drawn, test driver, median', driven.median, 'ms');
  load();

  const bytesRate = await page.evaluate(async (file) => {
    const bytes = new Uint8Array(4 * 1024 * 1024);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131) & 255;
    const t0 = performance.now();
    const body = `{"path":${JSON.stringify(file)},"data":[${bytes.join(',')}]}`;
    const built = performance.now();
    await window.nativeBridge.invokeJson('write_bytes', body);
    const s = (performance.now() - t0) / 1000;
    return { rate: body.length / 1e6 / s, buildMs: built - t0 };
  }, path.join(work, 'big.png'));
  reportFigure('write_bytes of 4 MB (JSON throughput)', bytesRate.rate, 'MB/s', '>=', 10);
  reportFigure('  of which the page builds the body', bytesRate.buildMs, 'ms');

  const cache = await page.evaluate(() => {
    const runs = 20;
    const t0 = performance.now();
    for (let i = 0; i < runs; i++) window.kestrum._saveTraceCache();
    return (performance.now() - t0) / runs;
  });
  reportFigure('trace-cache save (while idle, after a refresh)', cache, 'ms', '<=', 20);

  const clone = await page.evaluate(() => {
    const k = window.kestrum;
    const saved = k.surfaceData;
    k.surfaceData = Array.from({ length: 200 }, (_, i) => ({ ...saved[1 + (i % 6)], radius: i % 3 ? 20 + i : Infinity }));
    const runs = 200;
    const t0 = performance.now();
    for (let i = 0; i < runs; i++) k.cloneData();
    const ms = (performance.now() - t0) / runs;
    k.surfaceData = saved;
    return ms;
  });
  reportFigure('cloneData, 200 rows', clone, 'ms', '<=', 2);
  await context.close();

  load();
  const edits = await radiusEditsInPlainChromium(program.url);
  reportFigure('radius edit to every open panel drawn, median of 21', edits.median, 'ms', '<=', 40);
  reportFigure('radius edit to every open panel drawn, fastest', edits.fastest, 'ms');
  load();
} finally {
  await browser.close();
  await program.close();
  await rm(work, { recursive: true, force: true });
}
