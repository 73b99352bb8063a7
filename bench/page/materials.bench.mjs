// Material-window timings in headless Chromium (reports, never fails), with a
// faked native side that answers a 5,000-glass catalogue scan:
// - glass catalogue: search keystroke to drawn list and Abbe diagram (target 50 ms);
// - the Abbe diagram of 5,000 glasses alone (target 20 ms);
// - glass picker: filter keystroke to drawn list (target 30 ms);
// - custom coating: page time from a thickness change to the drawn chart,
//   the command's own time left out (target 10 ms).
// Each figure is the median of repeated runs (script and layout), with the
// fastest run beside it.
import { startPageServer, makeBackend, openApp, launchBrowser } from '../../tests/page/bridge_helpers.mjs';

const MAKERS = ['schott', 'ohara', 'cdgm', 'hikari', 'hoya', 'sumita'];
let seed = 7;
const rnd = () => { seed = (seed * 16807) % 2147483647; return seed / 2147483647; };
const glasses = Array.from({ length: 5000 }, (_, i) => ({
  name: `${['N-', 'S-', 'H-', 'L-'][i % 4]}${['BK', 'SF', 'LAK', 'BAF', 'FK', 'SK'][i % 6]}${i}`,
  catalog: MAKERS[i % 6], nd: Math.round((1.45 + 0.5 * rnd()) * 1e6) / 1e6, vd: Math.round((20 + 70 * rnd()) * 1e4) / 1e4,
})).sort((a, b) => (a.name.toUpperCase() < b.name.toUpperCase() ? -1 : 1));
const wl = Array.from({ length: 200 }, (_, i) => 380 + (i * 520) / 199);
const spectrum = { wl, r: wl.map((w) => 0.02 + 0.01 * Math.sin(w / 40)), t: wl.map((w) => 0.98 - 0.01 * Math.sin(w / 40)) };

const report = (name, [median, fastest], target) =>
  console.log(`${name.padEnd(52)} ${median.toFixed(2).padStart(8)} ms (fastest ${fastest.toFixed(2)}, target ${target} ms)`);

let server;
let browser;
try {
  server = await startPageServer();
  browser = await launchBrowser();
  const backend = makeBackend({
    answers: {
      glass_catalog_scan: () => glasses,
      compute_coating_tmm: () => spectrum,
      list_coating_materials: () => ['Air', 'MgF2', 'SiO2', 'TiO2'],
      glass_get_dispersion: () => [],
    },
  });
  const { page } = await openApp(browser, server.url, { backend });
  await page.evaluate(() => {
    window.kestrum.createPopupPanel('glass-catalog', 500, 420);
    window.kestrum.createPopupPanel('glass-picker', 1150, 420);
  });
  await page.waitForFunction(() => (window.kestrum._glassCatalogAllGlasses?.length ?? 0) === 5000);
  await page.waitForTimeout(300);

  const results = await page.evaluate(async () => {
    const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
    const time = (fn, runs) => {
      const out = [];
      for (let i = 0; i < runs; i++) {
        const t0 = performance.now();
        fn(i);
        document.body.getBoundingClientRect();
        out.push(performance.now() - t0);
      }
      return [median(out), Math.min(...out)];
    };
    const type = (input, text) => { input.value = text; input.dispatchEvent(new Event('input')); };
    const queries = ['n', 'n-', 'n-b', 's', 'sf', 'sf1', '', 'la', 'lak', 'h'];
    const catalog = document.querySelector('.popup-panel[data-analysis-mode="glass-catalog"] .gc-search');
    const search = time((i) => type(catalog, queries[i % queries.length]), 30);
    const { drawAbbe } = await import(new URL('materials/glass_catalog.js', location.href).href);
    const abbeCanvas = document.querySelector('.gc-abbe');
    const all = window.kestrum._glassCatalogAllGlasses;
    const abbe = time(() => drawAbbe(abbeCanvas, all, all[100]), 30);
    const picker = document.querySelector('.popup-panel[data-analysis-mode="glass-picker"] .pk-filter');
    const pick = time((i) => type(picker, queries[i % queries.length]), 30);
    return { search, abbe, pick };
  });
  report('catalogue search keystroke → list + Abbe (5,000)', results.search, 50);
  report('Abbe diagram (5,000 glasses)', results.abbe, 20);
  report('picker filter keystroke → list (5,000)', results.pick, 30);

  // Custom coating: the input handler's own work plus drawing the answer.
  await page.evaluate(() => window.kestrum.createPopupPanel('custom-coating', 700, 450));
  await page.click('.ce-add');
  await page.waitForTimeout(300);
  const coating = await page.evaluate(async (answer) => {
    const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
    const { drawSpectrum } = await import(new URL('materials/charts.js', location.href).href);
    const input = document.querySelector('.ce-thick');
    const canvas = document.querySelector('.ce-chart');
    const out = [];
    for (let i = 0; i < 30; i++) {
      const t0 = performance.now();
      input.value = String(90 + i);
      input.dispatchEvent(new Event('input'));
      drawSpectrum(canvas, answer, { labels: 'inline' });
      document.body.getBoundingClientRect();
      out.push(performance.now() - t0);
    }
    return [median(out), Math.min(...out)];
  }, spectrum);
  report('custom coating change → drawn chart (page time)', coating, 10);
} finally {
  await browser?.close();
  await server?.close();
}
