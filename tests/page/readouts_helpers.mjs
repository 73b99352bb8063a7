// Helpers of the read-out tests: the real program and one browser per file,
// a fresh page per test at 1280 × 720, samples loaded to their answers,
// pop-ups opened and closed, and the texts a drawing shows.
import { startKestrum, launchBrowser, openPage, dismissStartCard, pageIdle } from './harness.mjs';

export const SMALL = { width: 1280, height: 720 };

// One server and one browser for a test file; `held.open()` gives a fresh
// page (closed with its context by the caller).
export function readoutsForFile({ before, after }) {
  const held = {};
  before(async () => {
    [held.server, held.browser] = await Promise.all([startKestrum(), launchBrowser()]);
  });
  after(async () => {
    await held.browser?.close();
    await held.server?.close();
  });
  held.open = async (options = {}) => {
    const app = await openPage(held.browser, held.server.url, { viewport: SMALL, ...options });
    await dismissStartCard(app.page);
    await app.page.waitForFunction(() => !!window.kestrum._cachedSpot);
    return app;
  };
  return held;
}

// Loads a sample and waits for the answers of its refresh.
export async function loadSample(page, key) {
  await page.evaluate((k) => {
    window.kestrum._markSaved();
    window.kestrum._cachedSpot = null;
    return window.kestrum.loadPreset(k);
  }, key);
  await page.waitForFunction(() => !!window.kestrum._cachedSpot && Array.isArray(window.kestrum._cachedWavefront));
  await pageIdle(page);
}

// Applies an edit to the design and waits for the refresh it starts.
export async function editDesign(page, fn, arg) {
  await page.evaluate(() => { window.kestrum._cachedSpot = null; });
  await page.evaluate(fn, arg);
  await page.evaluate(() => window.kestrum.refreshAll());
  await page.waitForFunction(() => !!window.kestrum._cachedSpot);
  await pageIdle(page);
}

// Opens a pop-up of an analysis mode and waits for what it asks the native
// side for; answers its locator.
export async function popup(page, mode) {
  await page.evaluate((m) => window.kestrum.createPopupPanel(m, 640, 400), mode);
  await pageIdle(page);
  return page.locator(`.popup-panel[data-analysis-mode="${mode}"]`).last();
}

export async function closePopups(page) {
  await page.evaluate(() => { for (const p of [...window.kestrum._popupPanels]) window.kestrum.closePopupPanel(p); });
}

export const status = (page) => page.locator('#status-ready-text').textContent();

// The texts of the SVG drawings under a root: text, role and box.
export function drawnTexts(root) {
  return root.evaluate((el) => [...el.querySelectorAll('svg text')].filter((t) => t.textContent.trim() !== '' && t.getClientRects().length > 0)
    .map((t) => {
      const r = t.getBoundingClientRect();
      return { text: t.textContent, role: t.getAttribute('data-role'), box: [r.left, r.top, r.right, r.bottom] };
    }));
}

// Pairs of drawn texts whose boxes overlap (a pixel of slack each way), and
// texts that reach outside their drawing.
export function unreadable(root) {
  return root.evaluate((el) => {
    const out = [];
    for (const svg of el.querySelectorAll('svg')) {
      const frame = svg.getBoundingClientRect();
      const texts = [...svg.querySelectorAll('text')].filter((t) => t.textContent.trim() !== '' && t.getClientRects().length > 0
        && getComputedStyle(t).display !== 'none' && t.closest('[style*="display: none"]') === null);
      const boxes = texts.map((t) => [t.textContent, t.getBoundingClientRect()]);
      for (const [text, r] of boxes) {
        if (r.left < frame.left - 1 || r.right > frame.right + 1 || r.top < frame.top - 1 || r.bottom > frame.bottom + 1) {
          out.push(`"${text}" outside its drawing`);
        }
      }
      for (let i = 0; i < boxes.length; i += 1) {
        for (let j = i + 1; j < boxes.length; j += 1) {
          const [a, ra] = boxes[i];
          const [b, rb] = boxes[j];
          const overlapX = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
          const overlapY = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
          if (overlapX > 1 && overlapY > 1) out.push(`"${a}" over "${b}"`);
        }
      }
    }
    return out;
  });
}
