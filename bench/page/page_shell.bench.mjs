// Page shell timings in headless Chromium (reports, never fails):
// - frames per second while dragging a docked splitter with four split panels
//   and four pop-ups open, and the most redraws any panel got in one frame;
// - animation callbacks of an overlay after it ended;
// - document listeners added by 1,000 themed-dropdown wirings.
import { startStaticPage, launchBrowser, openPage, dismissStartCard } from '../../tests/page/harness.mjs';

const results = {};
let server;
let browser;
try {
  server = await startStaticPage();
  browser = await launchBrowser();
  const { page, context } = await openPage(browser, server.url);
  await dismissStartCard(page);

  await page.evaluate(() => {
    window.__frame = 0;
    const tick = () => { window.__frame += 1; requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    window.__draws = new Map();
    const k = window.kestrum;
    for (const mode of ['spot-diagram', 'ray-fan', 'seidel', 'distortion']) {
      k.registerMode(mode, {
        render: (el) => {
          const key = `${el.closest('[data-analysis-mode]')?.id || el.closest('.popup-panel') && [...document.querySelectorAll('.popup-panel')].indexOf(el.closest('.popup-panel'))}:${window.__frame}`;
          window.__draws.set(key, (window.__draws.get(key) ?? 0) + 1);
          let canvas = el.querySelector('canvas');
          if (!canvas) { el.innerHTML = '<canvas style="width:100%;height:100%"></canvas>'; canvas = el.querySelector('canvas'); }
          const r = el.getBoundingClientRect();
          canvas.width = Math.max(1, Math.round(r.width));
          canvas.height = Math.max(1, Math.round(r.height));
          const ctx = canvas.getContext('2d');
          ctx.fillStyle = '#1A1A1A';
          ctx.fillRect(0, 0, canvas.width, canvas.height);
          ctx.strokeStyle = '#4FC3F7';
          ctx.beginPath();
          for (let i = 0; i < 500; i += 1) ctx.lineTo((i / 500) * canvas.width, canvas.height / 2 + Math.sin(i / 20) * canvas.height / 3);
          ctx.stroke();
        },
      });
    }
    k.splitPanel('sidebar', 'bottom', 'spot-diagram');
    k.splitPanel('layout-panel', 'right', 'ray-fan');
    k.splitPanel('table-panel', 'top', 'seidel');
    k.splitPanel('right-panel', 'bottom', 'distortion');
    [[700, 300], [800, 350], [900, 400], [1000, 450]].forEach(([x, y], i) => {
      k.createPopupPanel(['spot-diagram', 'ray-fan', 'seidel', 'distortion'][i], x, y);
    });
  });
  await page.waitForTimeout(500);

  // Drag the left splitter back and forth for about two seconds.
  const sp = await page.$eval('#splitter-left', (el) => { const r = el.getBoundingClientRect(); return { x: r.left + 2, y: r.top + 300 }; });
  await page.evaluate(() => { window.__draws.clear(); window.__t0 = performance.now(); window.__f0 = window.__frame; });
  await page.mouse.move(sp.x, sp.y);
  await page.mouse.down();
  for (let i = 0; i < 120; i += 1) {
    await page.mouse.move(sp.x + 120 * Math.sin(i / 10), sp.y);
    await page.waitForTimeout(16);
  }
  await page.mouse.up();
  const drag = await page.evaluate(() => ({
    seconds: (performance.now() - window.__t0) / 1000,
    frames: window.__frame - window.__f0,
    maxRedrawsPerPanelFrame: Math.max(0, ...window.__draws.values()),
  }));
  await page.waitForTimeout(200);
  const release = await page.evaluate(() => Math.max(0, ...window.__draws.values()));
  results.splitter_drag_fps = Math.round((drag.frames / drag.seconds) * 10) / 10;
  results.splitter_drag_max_redraws_per_panel_frame = Math.max(drag.maxRedrawsPerPanelFrame, release);

  // The same with the dynamic splitter of the layout panel's split (pop-ups
  // moved aside so they do not cover it).
  await page.evaluate(() => document.querySelectorAll('.popup-panel').forEach((p, i) => {
    p.style.left = `${1100 + 10 * i}px`;
    p.style.top = `${600 + 10 * i}px`;
  }));
  const dyn = await page.$eval('#main-content .dynamic-splitter', (el) => { const r = el.getBoundingClientRect(); return { x: r.left + 2, y: r.top + 100 }; });
  await page.evaluate(() => { window.__draws.clear(); window.__t0 = performance.now(); window.__f0 = window.__frame; });
  await page.mouse.move(dyn.x, dyn.y);
  await page.mouse.down();
  for (let i = 0; i < 120; i += 1) {
    await page.mouse.move(dyn.x + 150 * Math.sin(i / 10), dyn.y);
    await page.waitForTimeout(16);
  }
  await page.mouse.up();
  await page.waitForTimeout(200);
  const dynDrag = await page.evaluate(() => ({
    seconds: (performance.now() - window.__t0) / 1000,
    frames: window.__frame - window.__f0,
    maxRedraws: Math.max(0, ...window.__draws.values()),
  }));
  results.dynamic_splitter_drag_fps = Math.round((dynDrag.frames / dynDrag.seconds) * 10) / 10;
  results.dynamic_splitter_drag_max_redraws_per_panel_frame = dynDrag.maxRedraws;

  // Overlay animation stops with the overlay.
  results.overlay_callbacks_after_end = await page.evaluate(async () => {
    const k = window.kestrum;
    k.showPlacementOverlay('seidel');
    await new Promise((r) => setTimeout(r, 200));
    const real = window.requestAnimationFrame;
    let after = 0;
    let ended = false;
    window.requestAnimationFrame = (cb) => real((t) => { if (ended && String(cb).includes('overlay')) after += 1; cb(t); });
    k.cancelOverlay();
    ended = true;
    const style = document.querySelector('.edge-strip')?.style.background ?? null;
    await new Promise((r) => setTimeout(r, 300));
    window.requestAnimationFrame = real;
    return after + (style === null ? 0 : 1);
  });

  // Document listeners before and after 1,000 wirings.
  const cdp = await context.newCDPSession(page);
  const countDocListeners = async () => {
    const { result } = await cdp.send('Runtime.evaluate', { expression: 'document' });
    const { listeners } = await cdp.send('DOMDebugger.getEventListeners', { objectId: result.objectId });
    return listeners.length;
  };
  const before = await countDocListeners();
  const t0 = Date.now();
  await page.evaluate(() => {
    const k = window.kestrum;
    const host = document.createElement('div');
    document.body.appendChild(host);
    const opts = [{ value: 'a', label: 'A' }, { value: 'b', label: 'B' }];
    for (let i = 0; i < 1000; i += 1) {
      host.innerHTML = k._cdropHtml(`bench-cdrop-${i % 3}`, opts, 'a');
      k._wireCdrop(host.firstElementChild, () => {});
    }
    host.remove();
  });
  results.cdrop_wirings_ms = Date.now() - t0;
  results.document_listeners_added_by_1000_wirings = (await countDocListeners()) - before;
  await context.close();
} catch (err) {
  results.error = String(err?.stack ?? err);
} finally {
  await browser?.close();
  await server?.close();
}
console.log(JSON.stringify({ page_shell: results }, null, 2));
