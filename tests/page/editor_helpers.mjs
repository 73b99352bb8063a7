// Helpers of the design-editor page tests: the real program (`kestrum --serve
// 0`), a fresh page per test, the bridge requests it sends (bodies kept) and
// a wait until none is in flight.
import { startKestrum, launchBrowser, waitForShell, commandsAsRequests, pageIdle } from './harness.mjs';

export { launchBrowser };

export async function startServer() {
  return startKestrum();
}

// Opens the page, records every api/invoke request and closes the start card
// with one of its rows: 'cooke' (Cooke Triplet), 'new' (New Empty System) or
// 'keep' (card left open, start-up design behind it).
// With `socket`, commands go on the page's command socket; its messages are
// recorded as the requests are (ctx.invokes) and kept in ctx.socketFrames.
export async function openEditor(browser, url, { card = 'cooke', viewport = { width: 1400, height: 900 }, socket = false } = {}) {
  const context = await browser.newContext({ locale: 'en-US', viewport });
  if (!socket) await commandsAsRequests(context);
  const page = await context.newPage();
  const errors = [];
  const invokes = [];
  const socketFrames = [];
  page.on('websocket', (ws) => {
    ws.on('framesent', ({ payload }) => {
      const text = String(payload);
      const m = /^(\d+) ([^\n]+)\n/.exec(text);
      if (!m) return;
      let body = null;
      try { body = JSON.parse(text.slice(m[0].length)); } catch { body = text.slice(m[0].length); }
      invokes.push({ name: m[2], body, id: m[1] });
    });
    ws.on('framereceived', ({ payload }) => {
      socketFrames.push(String(payload));
    });
  });
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
  page.on('pageerror', (err) => errors.push(String(err)));
  page.on('request', (req) => {
    const m = /\/api\/invoke\/([^/?]+)/.exec(req.url());
    if (!m) return;
    let body = null;
    try { body = JSON.parse(req.postData() ?? 'null'); } catch { body = req.postData(); }
    invokes.push({ name: decodeURIComponent(m[1]), body });
  });
  await page.goto(url, { waitUntil: 'domcontentloaded' });
  await waitForShell(page);
  await page.waitForSelector('#splash-overlay');
  const ctx = { page, context, errors, invokes, socketFrames };
  if (card !== 'keep') {
    const label = card === 'new' ? 'New Empty System' : 'Cooke Triplet';
    await page.locator('#splash-overlay .splash-action', { hasText: label }).first().click();
    await page.waitForSelector('#splash-overlay', { state: 'detached' });
  }
  await idle(ctx);
  return ctx;
}

// Waits until the page has no command in flight and has drawn the answers
// (see pageIdle); the options are not used.
export async function idle(ctx) {
  await pageIdle(ctx.page);
}

export function lastInvoke(ctx, name) {
  const list = ctx.invokes.filter((i) => i.name === name);
  return list.length ? list[list.length - 1].body : null;
}

export async function run(ctx, fn, arg) {
  const result = await ctx.page.evaluate(fn, arg);
  await idle(ctx);
  return result;
}

export async function loadPreset(ctx, key) {
  await run(ctx, (k) => window.kestrum.loadPreset(k), key);
  await idle(ctx);
}

// Texts of the main table's lines (sub-lines left out), one array per row.
export async function tableTexts(page) {
  return page.$$eval('#surface-tbody tr[data-row-index]:not(.asph-subline)', (trs) =>
    trs.map((tr) => [...tr.children].map((td) => td.textContent.trim())));
}

export async function select(ctx, index) {
  await ctx.page.click(`#surface-tbody tr[data-row-index="${index}"]:not(.asph-subline) td:first-child`);
}

// Double-clicks a cell (column: radius, thick, glass, sd), types and ends the
// edit with Enter.
export async function editCell(ctx, index, field, text) {
  const cell = ctx.page.locator(`#surface-tbody tr[data-row-index="${index}"]:not(.asph-subline) td[data-field="${field}"]`);
  await cell.dblclick();
  const input = ctx.page.locator('#surface-tbody .cell-edit-input');
  await input.fill(text);
  await input.press('Enter');
  await idle(ctx);
}

export async function foValue(page, label) {
  return page.$eval(`#system-tree .fo-row[data-label="${label}"] .fo-value`, (el) => el.textContent);
}

export async function statusText(page) {
  return page.$eval('#status-ready-text', (el) => el.textContent);
}

// Closes every pop-up and tool window.
export async function closePopups(page) {
  await page.evaluate(() => {
    for (const p of [...(window.kestrum._popupPanels ?? [])]) window.kestrum.closePopupPanel(p);
  });
}

export function near(actual, expected, tol, label = '') {
  if (!(Math.abs(actual - expected) <= tol)) {
    throw new Error(`${label} expected ${expected} ± ${tol}, got ${actual}`);
  }
}
