// Helpers of the analysis-panel tests. The page is served from ui/ on disk
// (under a token path, with the program's script policy) while every command
// is answered by the real `kestrum --serve 0`; a test may replace single
// commands by fakes (an answer or a rejection text).
import http from 'node:http';
import {
  startKestrum, haveKestrum, kestrumExe, frames, pageIdle, installClock, runClockUntil,
} from './harness.mjs';
import { startPageServer, launchBrowser } from './bridge_helpers.mjs';

export { launchBrowser, frames, haveKestrum, kestrumExe };

// The native side plus a page server: one per test file.
export async function startPanelsServers() {
  const native = await startKestrum();
  const page = await startPageServer();
  const apiBase = new URL('api/', native.url).href;
  return {
    native, pageUrl: page.url, apiBase,
    close: async () => { await page.close(); await native.close(); },
  };
}

// One request to the native side, on a connection of its own: answers
// { status, text }. Node's pool keeps connections alive past the server's
// idle limit (it drops them on a coarse timer, later still on a busy
// machine), so a request written to one the server has just closed fails, and
// Node never sends a POST again; the page's browser would have.
function nativeRequest(url, method, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, agent: false, headers: { 'Content-Type': 'application/json' } }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (d) => { text += d; }).on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Calls a command of the real native side directly (for the numbers a test
// compares the panels with).
export async function nativeInvoke(servers, name, args) {
  const res = await nativeRequest(`${servers.apiBase}invoke/${encodeURIComponent(name)}`, 'POST', JSON.stringify(args));
  const body = JSON.parse(res.text);
  if (res.status !== 200) throw new Error(body?.error ?? `HTTP ${res.status}`);
  return body;
}

// One app for a whole test file: the servers, a browser and the page opened
// before the first test and closed after the last. The returned object holds
// them (`servers`, `browser`, `app`) once the first test runs.
export function panelsAppForFile(hooks, options = {}) {
  const held = {};
  hooks.before(async () => {
    if (!haveKestrum()) return;
    held.servers = await startPanelsServers();
    held.browser = await launchBrowser();
    held.app = await openPanelsApp(held.browser, held.servers, options);
  });
  hooks.after(async () => {
    await held.browser?.close();
    await held.servers?.close();
  });
  return held;
}

// Opens the page with the api forwarded to the native side. `fakes[name]`
// (args) may answer instead: return a value, or throw a text to reject.
export async function openPanelsApp(browser, servers, { viewport = { width: 1400, height: 900 } } = {}) {
  const context = await browser.newContext({ locale: 'en-US', viewport });
  const page = await context.newPage();
  const errors = [];
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
  page.on('pageerror', (err) => errors.push(String(err)));
  const state = { fakes: {}, invokes: [] };
  await page.route(/\/api\//, async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const apiPath = url.pathname.slice(url.pathname.indexOf('/api/') + 5);
    if (apiPath === 'events') {
      return route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream' }, body: 'retry: 3600000\n\n' });
    }
    try {
      if (apiPath.startsWith('invoke/')) {
        const name = decodeURIComponent(apiPath.slice(7));
        const args = JSON.parse(request.postData() ?? '{}');
        state.invokes.push({ name, args });
        const fake = state.fakes[name];
        if (typeof fake === 'function') {
          try {
            const value = await fake(args);
            return await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(value ?? null) });
          } catch (text) {
            return await route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: String(text) }) });
          }
        }
      }
      const res = await nativeRequest(`${servers.apiBase}${apiPath}${url.search}`, request.method(),
        request.method() === 'POST' ? request.postData() ?? '' : undefined).catch((err) => {
        // Named here: the page only sees "Failed to fetch".
        errors.push(`forwarding ${apiPath} to the native side failed: ${err.message}`);
        throw err;
      });
      let body = res.text;
      // Commands must come as requests here to be seen and faked: no socket.
      if (apiPath === 'shell-info') body = JSON.stringify({ ...JSON.parse(body), commandSocket: false });
      return await route.fulfill({ status: res.status, contentType: 'application/json', body });
    } catch (err) {
      return route.abort().catch(() => {});
    }
  });
  await page.goto(servers.pageUrl);
  await page.waitForFunction(() => !!window.kestrum?._splashEl);
  await page.evaluate(() => window.kestrum.dismissSplash());
  const app = { page, context, errors, state };
  await settled(app);
  return app;
}

// Waits until the page has no command in flight and has drawn the answers
// (see pageIdle); the other arguments are not used.
export async function settled(app) {
  await pageIdle(app.page);
}

// Loads a sample design and waits for its analysis refresh, then for the
// "Loaded: …" message to return to Ready on the page's clock.
export async function loadPreset(app, key) {
  await installClock(app.page);
  // The test's own edits are not worth the unsaved-changes question.
  await app.page.evaluate((k) => { window.kestrum._markSaved(); return window.kestrum.loadPreset(k); }, key);
  await pageIdle(app.page);
  await runClockUntil(app.page, () => document.getElementById('status-ready-text')?.textContent === 'Ready', null,
    { what: 'Ready after loading a sample' });
}

// Places an analysis mode the way a user does: the Analysis tab, its button,
// then the centre of the layout panel (a pop-up). Answers the pop-up's
// content selector.
export async function placeAnalysis(app, mode) {
  const { page } = app;
  await page.click('.ribbon-tab[data-tab="analysis"]');
  await page.click(`#tab-analysis [data-action="analysis"][data-analysis="${mode}"]`);
  const box = await page.locator('#layout-panel').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  const popup = page.locator(`.popup-panel[data-analysis-mode="${mode}"]`).last();
  await popup.waitFor({ state: 'visible' });
  await frames(page, 3);
  return popup;
}

// Every <text> of a drawing as { text, fill, role, for }.
export async function svgTexts(locator) {
  return locator.evaluate((root) => [...root.querySelectorAll('text')].map((t) => ({
    text: t.textContent, fill: t.getAttribute('fill'), role: t.getAttribute('data-role'), for: t.getAttribute('data-for'),
  })));
}

// Rows of an HTML table panel as { label: value }.
export async function tableRows(locator) {
  return locator.evaluate((root) => Object.fromEntries([...root.querySelectorAll('tr[data-row]')]
    .map((tr) => [tr.getAttribute('data-row'), tr.querySelector('[data-value]')?.textContent ?? ''])));
}

// Redraws every open panel of a mode after a test changed a cache.
export async function redraw(app) {
  await app.page.evaluate(() => window.kestrum.updateAnalysisPanels());
  await frames(app.page, 2);
}

// The cached answers of the page, by cache name.
export async function cached(app, name) {
  return app.page.evaluate((n) => window.kestrum[n], name);
}

// The formatNum rule, for expectations built from an answer.
export function formatNum(v) {
  if (v === null || v === undefined || !Number.isFinite(v)) return '—';
  if (v === 0) return '0';
  const a = Math.abs(v);
  if (a >= 1) return v.toFixed(3);
  if (a >= 0.1) return v.toFixed(4);
  return v.toExponential(2);
}
