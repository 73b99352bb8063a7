// Timings of the page bridge (reports only, never fails):
//   node bench/page/page_bridge.bench.mjs
// Runs against `kestrum --serve 0` (KESTRUM_EXE, else build/kestrum).
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startKestrum, haveKestrum, kestrumExe, launchBrowser } from '../../tests/page/harness.mjs';

if (!haveKestrum()) {
  console.log(`page_bridge: ${kestrumExe()} not built; nothing measured`);
  process.exit(0);
}

const program = await startKestrum();
const browser = await launchBrowser();
const work = await mkdtemp(path.join(tmpdir(), 'kestrum-bench-'));
const report = (name, value, unit, target) => console.log(`${name.padEnd(44)} ${value.toFixed(2).padStart(10)} ${unit.padEnd(6)} (target ${target})`);

try {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await page.goto(program.url);
  await page.waitForFunction(() => !!window.kestrum?._splashEl, null, { timeout: 20000 });
  await page.evaluate(() => window.kestrum.dismissSplash());

  const invokesPerSecond = await page.evaluate(async () => {
    const n = 500;
    const t0 = performance.now();
    for (let i = 0; i < n; i++) await window.nativeBridge.invoke('list_coating_materials', {});
    return n / ((performance.now() - t0) / 1000);
  });
  report('sequential small invokes', invokesPerSecond, '/s', '>= 1000');

  // One refresh of the default design: total wall time against the time the
  // page spends building and parsing JSON for it.
  const refresh = await page.evaluate(async () => {
    const k = window.kestrum;
    const origStringify = JSON.stringify;
    const origParse = JSON.parse;
    let jsonMs = 0;
    JSON.stringify = function (...a) { const t = performance.now(); try { return origStringify.apply(this, a); } finally { jsonMs += performance.now() - t; } };
    JSON.parse = function (...a) { const t = performance.now(); try { return origParse.apply(this, a); } finally { jsonMs += performance.now() - t; } };
    const t0 = performance.now();
    await k.requestBackendTrace();
    const total = performance.now() - t0;
    JSON.stringify = origStringify; JSON.parse = origParse;
    return { total, jsonMs };
  });
  report('default refresh, wall time', refresh.total, 'ms', 'reported');
  report('default refresh, page JSON share', (100 * refresh.jsonMs) / refresh.total, '%', '<= 10 % of native time');

  // Median refresh of the default design (EPD) and of an f/# design, whose
  // pupil follows from its own paraxial answer.
  const medianRefresh = () => page.evaluate(async () => {
    const times = [];
    for (let i = 0; i < 9; i++) {
      const t0 = performance.now();
      await window.kestrum.requestBackendTrace();
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    return times[4];
  });
  report('default refresh (EPD), median of 9', await medianRefresh(), 'ms', 'reported');
  await page.evaluate(() => window.kestrum.loadPreset('double-gauss'));
  await page.waitForFunction(() => window.kestrum._cachedParaxial != null, null, { timeout: 20000 });
  report('Double Gauss refresh (f/5), median of 9', await medianRefresh(), 'ms', 'reported');
  await page.evaluate(() => {
    const k = window.kestrum;
    k.surfaceData.find((r) => r.isSto).sd = 1; // the pupil must be derived again
    k.pushHistory();
  });
  const changed = await page.evaluate(async () => {
    const t0 = performance.now();
    await window.kestrum.requestBackendTrace();
    return performance.now() - t0;
  });
  report('Double Gauss refresh after a pupil change', changed, 'ms', 'reported');

  const bytesRate = await page.evaluate(async (file) => {
    const bytes = new Uint8Array(4 * 1024 * 1024);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131) & 255;
    const t0 = performance.now();
    const body = `{"path":${JSON.stringify(file)},"data":[${bytes.join(',')}]}`;
    const built = performance.now();
    await window.nativeBridge.invokeJson('write_bytes', body);
    const s = (performance.now() - t0) / 1000;
    return { rate: body.length / 1e6 / s, buildMs: built - t0, totalMs: s * 1000 };
  }, path.join(work, 'big.png'));
  report('write_bytes of 4 MB (JSON throughput)', bytesRate.rate, 'MB/s', '>= 10');
  report('  of which the page builds the body', bytesRate.buildMs, 'ms', `of ${bytesRate.totalMs.toFixed(0)} ms`);

  const cache = await page.evaluate(() => {
    const k = window.kestrum;
    const runs = 20;
    const t0 = performance.now();
    for (let i = 0; i < runs; i++) k._saveTraceCache();
    return (performance.now() - t0) / runs;
  });
  report('trace-cache save', cache, 'ms', '<= 20');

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
  report('cloneData, 200 rows', clone, 'ms', '<= 2');
  await context.close();
} finally {
  await browser.close();
  await program.close();
  await rm(work, { recursive: true, force: true });
}
