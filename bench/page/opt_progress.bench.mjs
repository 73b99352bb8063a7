// Optimisation and tolerancing page timings in headless Chromium (reports,
// never fails):
// - 2,000 "opt-progress" events within one second into a running DLS panel:
//   the longest main-thread task (target under 50 ms) and the number of
//   chart redraws against the number of animation frames (one per frame);
// - the Tolerance Studio redrawing a 39-row sensitivity chart (target 20 ms).
// The native side is a stand-in that answers nothing until told to, so only
// the page's own work is measured.
import { startStaticPage, launchBrowser, openPage, dismissStartCard, frames } from '../../tests/page/harness.mjs';
import { reportFigure } from './report.mjs';

const FAKE_BRIDGE = () => {
  const listeners = new Map();
  window.__emit = (event, payload) => { for (const fn of listeners.get(event) ?? []) fn({ event, payload }); };
  window.__answers = {};
  window.nativeBridge = {
    invoke: (name) => (window.__answers[name] ? Promise.resolve(window.__answers[name]()) : new Promise(() => {})),
    listen: (event, fn) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
      return () => listeners.get(event).delete(fn);
    },
    open: async () => null, save: async () => null,
  };
};

let server;
let browser;
try {
  server = await startStaticPage();
  browser = await launchBrowser();
  const { page } = await openPage(browser, server.url, { init: FAKE_BRIDGE });
  await dismissStartCard(page);
  await page.evaluate(() => {
    const k = window.kestrum;
    k.surfaceData[1].radVar = { enabled: true, min: 5, max: 100 };
    k.createPopupPanel('opt-dls', 600, 400);
  });
  await frames(page, 3);
  const progress = await page.evaluate(async () => {
    const longTasks = [];
    const observer = new PerformanceObserver((list) => { for (const e of list.getEntries()) longTasks.push(e.duration); });
    try { observer.observe({ type: 'longtask', buffered: false }); } catch { /* not supported */ }
    const panel = document.querySelector('.popup-panel[data-analysis-mode="opt-dls"]');
    panel.querySelector('.opt-input[data-id="maxIters"]').value = '2000';
    panel.querySelector('.opt-run').click();
    const box = panel.querySelector('.opt-chart');
    let redraws = 0;
    new MutationObserver((records) => { if (records.some((r) => r.attributeName === 'points')) redraws += 1; })
      .observe(box, { subtree: true, attributes: true, attributeFilter: ['points'] });
    let frameCount = 0;
    let maxGap = 0;
    let last = performance.now();
    let running = true;
    const tick = (t) => { frameCount += 1; maxGap = Math.max(maxGap, t - last); last = t; if (running) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    let sent = 0;
    let maxBatch = 0;
    await new Promise((resolve) => {
      const timer = setInterval(() => {
        const t0 = performance.now();
        for (let i = 0; i < 10 && sent < 2000; i += 1, sent += 1) window.__emit('opt-progress', { iter: sent, bestMerit: 1 / (1 + sent) });
        maxBatch = Math.max(maxBatch, performance.now() - t0);
        if (sent >= 2000) { clearInterval(timer); resolve(); }
      }, 5);
    });
    await new Promise((r) => setTimeout(r, 100));
    running = false;
    observer.disconnect();
    return {
      events: sent, frames: frameCount, redraws, maxFrameGapMs: maxGap, maxBatchMs: maxBatch,
      longTasks: longTasks.length, longestTaskMs: longTasks.length ? Math.max(...longTasks) : null,
      text: panel.querySelector('.opt-iter').textContent,
    };
  });
  reportFigure('opt-progress: tasks over 50 ms (2,000 events in 1 s)', progress.longTasks, 'tasks', '<=', 0);
  reportFigure('opt-progress: longest task over 50 ms', progress.longestTaskMs ?? 0, 'ms');
  reportFigure('opt-progress: longest batch of 10 events', progress.maxBatchMs, 'ms');
  reportFigure('opt-progress: longest gap between frames', progress.maxFrameGapMs, 'ms');
  reportFigure('opt-progress: chart redraws per animation frame', progress.redraws / Math.max(1, progress.frames), 'per frame', '<=', 1);
  if (progress.text !== 'Iteration 2000 / 2000') console.log(`opt-progress: unexpected last text "${progress.text}"`);

  const chart = await page.evaluate(async () => {
    const k = window.kestrum;
    k.surfaceData[1].radVar.enabled = false;
    window.__answers.run_sensitivity = () => ({
      nominal_merit: 0.001, rss_budget: 0.001, linear_budget: 0.002,
      rows: Array.from({ length: 39 }, (_, i) => ({
        name: `S${2 + (i % 6)} Parameter ${i}`, surface_idx: i % 6, param: 'radius', delta: 0.01, merit_nominal: 0.001,
        merit_plus: 0.001 + 1e-5 * (39 - i), merit_minus: 0.001, delta_merit_plus: 1e-5 * (39 - i), delta_merit_minus: 0,
        worst_case: 1e-5 * (39 - i), sensitivity: 1e-3 * (39 - i),
      })),
    });
    const popup = k.createPopupPanel('tol-studio', 700, 450);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    popup.querySelector('.tol-run-sens').click();
    await new Promise((r) => setTimeout(r, 50));
    const content = popup.querySelector('.popup-content');
    const times = [];
    for (let i = 0; i < 30; i += 1) {
      const t0 = performance.now();
      k.renderTolerancingStudioInEl(content);
      content.querySelector('.tol-sens-box svg').getBoundingClientRect();
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    return { bars: content.querySelectorAll('.tol-bar').length, median: times[15], fastest: times[0] };
  });
  reportFigure(`tolerance studio: ${chart.bars}-row sensitivity chart, median`, chart.median, 'ms', '<=', 20);
  reportFigure(`tolerance studio: ${chart.bars}-row sensitivity chart, fastest`, chart.fastest, 'ms');
} catch (err) {
  console.log(`opt_progress benchmark failed: ${err?.stack ?? err}`);
} finally {
  await browser?.close();
  await server?.close();
}
