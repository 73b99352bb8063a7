// Helpers of the optimisation and tolerancing page tests: the real program
// serves the page, every bridge request is recorded (page.on('request')),
// and single commands or the event stream can be answered by canned text
// where a panel's own arithmetic is under test.
import path from 'node:path';
import http from 'node:http';
import net from 'node:net';
import { readFile } from 'node:fs/promises';
import { openEditor, idle, closePopups } from './editor_helpers.mjs';
import { repoRoot, frames, startKestrum, until } from './harness.mjs';

export { idle, closePopups, frames };

export const S60 = path.join(repoRoot, 'tests/page/fixtures/s60.kst');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };

// The real program behind a small proxy that serves ui/ from disk under the
// program's own token path (so page edits need no rebuild) and passes every
// api request, the event stream included, through to the program.
export async function startServer() {
  const native = await startKestrum();
  const target = new URL(native.url);
  const prefix = target.pathname;
  const uiRoot = path.join(repoRoot, 'ui');
  const proxy = http.createServer(async (req, res) => {
    const pathname = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (pathname.startsWith(`${prefix}api/`)) {
      const headers = { ...req.headers, host: target.host, connection: 'close' };
      delete headers['accept-encoding'];
      if (headers.origin) headers.origin = target.origin;
      const upstream = http.request({ host: target.hostname, port: target.port, path: req.url, method: req.method, headers, agent: false }, (up) => {
        res.writeHead(up.statusCode, up.headers);
        up.pipe(res);
      });
      upstream.on('error', () => { if (!res.headersSent) res.writeHead(502); res.end(); });
      // A page that goes away must not keep a stream of the program open.
      res.on('close', () => upstream.destroy());
      req.pipe(upstream);
      return;
    }
    if (!pathname.startsWith(prefix)) { res.writeHead(404).end(); return; }
    const file = path.join(uiRoot, pathname.slice(prefix.length) || 'index.html');
    if (!file.startsWith(uiRoot + path.sep)) { res.writeHead(403).end(); return; }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': "script-src 'self'", 'Cache-Control': 'no-store' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  // The command socket: its opening request goes on as the program's own
  // page would send it, then bytes flow both ways.
  proxy.on('upgrade', (req, socket, head) => {
    const upstream = net.connect(Number(target.port), target.hostname, () => {
      const headers = { ...req.headers, host: target.host };
      if (headers.origin) headers.origin = target.origin;
      let text = `${req.method} ${req.url} HTTP/1.1\r\n`;
      for (const [name, value] of Object.entries(headers)) text += `${name}: ${value}\r\n`;
      upstream.write(`${text}\r\n`);
      if (head?.length) upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    const end = () => { socket.destroy(); upstream.destroy(); };
    upstream.on('error', end);
    socket.on('error', end);
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${proxy.address().port}${prefix}`,
    native,
    close: async () => { proxy.closeAllConnections?.(); await new Promise((r) => proxy.close(r)); await native.close(); },
  };
}

// Opens the page on the start-up design (a Cooke triplet), or on a file.
// The window is wide enough for three pop-ups side by side (see openPanel).
export async function openApp(browser, url, { file = null, viewport = { width: 2800, height: 1200 }, socket = false } = {}) {
  const ctx = await openEditor(browser, url, { card: 'keep', viewport, socket });
  ctx.eventsOpen = false;
  ctx.page.on('response', (r) => { if (/\/api\/events$/.test(r.url())) ctx.eventsOpen = true; });
  await ctx.page.evaluate(() => window.kestrum.dismissSplash());
  await ctx.page.waitForSelector('#splash-overlay', { state: 'detached' });
  await idle(ctx);
  if (file) await loadFile(ctx, file);
  return ctx;
}

export async function loadFile(ctx, file) {
  await ctx.page.evaluate((p) => { window.kestrum._markSaved(); return window.kestrum._openFilePath(p); }, file);
  await idle(ctx);
}

// Waits until the page's event stream is connected (events sent before
// that cannot reach it).
export async function eventsConnected(ctx) {
  await until(() => ctx.eventsOpen, 'the event stream');
}

export function bodies(ctx, name) {
  return ctx.invokes.filter((i) => i.name === name).map((i) => i.body);
}

// Answers one command with canned JSON (a function of the request body), or
// rejects it with `{ error }` when the function throws a text. `hold` keeps
// the answer back until the returned release() is called.
export async function cannedCommand(ctx, name, answer, { hold = false } = {}) {
  let release = () => {};
  const gate = hold ? new Promise((r) => { release = r; }) : Promise.resolve();
  await ctx.page.route(new RegExp(`/api/invoke/${name}$`), async (route) => {
    const body = JSON.parse(route.request().postData() ?? '{}');
    await gate;
    try {
      const value = typeof answer === 'function' ? answer(body) : answer;
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(value ?? null) });
    } catch (text) {
      await route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: String(text) }) });
    }
  });
  return () => release();
}

// Serves the event stream with the given events once `ready()` says so;
// until then each connection ends at once and the page reconnects soon.
export async function cannedEvents(ctx, events, ready = () => true) {
  const text = events.map((e) => `event: ${e.event}\ndata: ${JSON.stringify(e.data)}\n\n`).join('');
  let sent = false;
  await ctx.page.route(/\/api\/events$/, (route) => {
    const now = !sent && ready();
    if (now) sent = true;
    const body = now ? `retry: 3600000\n\n${text}` : `retry: ${sent ? 3600000 : 50}\n\n`;
    return route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' }, body });
  });
}

// Places a mode as a pop-up through the placement overlay (a click at the
// far right of the layout panel), then moves it to the next free slot from
// the left so that pop-ups opened together never cover each other.
export async function openPanel(ctx, mode, options) {
  const { page } = ctx;
  await page.evaluate(([m, o]) => (o ? window.kestrum.showPlacementOverlay(m, o) : window.kestrum.showPlacementOverlay(m)), [mode, options ?? null]);
  await placeClick(page);
  const popup = page.locator(`.popup-panel[data-analysis-mode="${mode}"]`).last();
  await popup.waitFor({ state: 'visible' });
  await popup.evaluate((el) => {
    const slot = window.kestrum._popupPanels.filter((p) => p !== el && p.isConnected).length;
    el.style.left = `${10 + 900 * slot}px`;
    el.style.top = '180px'; // below the ribbon
  });
  await frames(page, 3);
  return popup;
}

// The click that ends a placement: a free spot of the layout panel.
export async function placeClick(page) {
  const box = await page.locator('#layout-panel').boundingBox();
  await page.mouse.click(box.x + box.width - 60, box.y + box.height / 2);
}

// Picks a value of a themed dropdown inside `root`.
export async function pickCdrop(root, name, value) {
  await root.locator(`.cdrop[data-cd="${name}"] .cdrop-btn`).click();
  await root.locator(`.cdrop[data-cd="${name}"] .cdrop-item[data-v="${value}"]`).click();
}

export async function status(page) {
  return page.$eval('#status-ready-text', (el) => el.textContent);
}

export async function waitStatus(page, text) {
  await page.waitForFunction((t) => document.getElementById('status-ready-text')?.textContent === t, text);
}

// True when the program answers the command (the optimiser and tolerancing
// commands may be missing from a partial build).
export async function nativeHas(url, name, args) {
  const res = await fetch(new URL(`api/invoke/${name}`, url), {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args),
  });
  const text = await res.text();
  return res.status === 200 || !/not available/i.test(text);
}

export const S60_SURFACES = [
  { radius: 50, thick: 5, glass: 'N-BK7', sd: 1, isSto: true },
  { radius: -78.85232614, thick: 57.9557003, glass: '', sd: 2 },
  { radius: null, thick: 0, glass: '', sd: 2, isImg: true },
];

export const haveOptimizer = (url) => nativeHas(url, 'get_operand_values', {
  surfaces: S60_SURFACES, fields: [0], wavelengths: [0.5876], primaryWlIdx: 0, operands: [{ kind: 'efl' }],
});

export const haveTolerancing = (url) => nativeHas(url, 'run_sensitivity', {
  surfaces: S60_SURFACES, fields: [0], wavelengths: [0.5876], primaryWlIdx: 0, specs: [],
});

// ---- optimiser runs ----

// Operand values answered by the page's own stand-in, so runs of canned
// answers do not depend on the optimiser commands.
export const cannedValues = (ctx) => cannedCommand(ctx, 'get_operand_values', (b) => b.operands.map(() => 0.001));

export const ZERO_ANSWER = { success: false, message: 'Runtime error: x', iterations: 0, initial_merit: 0, final_merit: 0, surfaces: [], merit_history: [] };

// Marks variables on rows: [[row, 'radVar' | 'thickVar', min, max], ...].
export async function setVariables(page, list) {
  await page.evaluate((vars) => {
    const rows = window.kestrum.surfaceData;
    for (const [row, key, min, max] of vars) rows[row][key] = { enabled: true, min, max };
    window.kestrum.buildSurfaceTable();
  }, list);
}

// Presses Run and waits for the run's answer (the request goes out with the
// press, when there is anything to vary) and what it draws.
export async function runAndWait(ctx, panel) {
  const before = bodies(ctx, 'optimize').length;
  await panel.locator('.opt-run').click();
  await idle(ctx);
  await panel.locator('.opt-run:not([disabled])').waitFor();
  return bodies(ctx, 'optimize').slice(before);
}


// ---- tolerancing ----

// The rows of a specification table as the user sees them.
export const specRows = (panel) => panel.locator('.tol-spec').evaluateAll((trs) => trs.map((tr) => ({
  surf: tr.querySelector('.tol-surf').selectedOptions[0]?.textContent,
  param: tr.querySelector('.tol-param').value,
  name: tr.querySelector('.tol-name').value,
  delta: Number(tr.querySelector('.tol-delta').value),
  enabled: tr.querySelector('.tol-en').checked,
  shown: tr.style.display !== 'none',
})));


// A sensitivity row and answer with chosen worst cases.
export const sensRow = (name, param, delta, sensitivity, worst = sensitivity * delta) => ({
  name, surface_idx: 0, param, delta, merit_nominal: 0.001, merit_plus: 0.001 + worst, merit_minus: 0.001,
  delta_merit_plus: worst, delta_merit_minus: 0, worst_case: worst, sensitivity,
});
export const answerOf = (rows, rss = Math.sqrt(rows.reduce((a, r) => a + r.worst_case ** 2, 0))) => ({
  nominal_merit: 0.001, rows, rss_budget: rss, linear_budget: rows.reduce((a, r) => a + r.worst_case, 0),
});


// Runs the panel's optimiser and answers the command's answer once the panel has shown it.
export async function runForAnswer(ctx, panel) {
  const response = ctx.page.waitForResponse((r) => r.url().endsWith('/api/invoke/optimize'));
  await panel.locator('.opt-run').click();
  const result = await (await response).json();
  await panel.locator('.opt-run:not([disabled])').waitFor();
  return result;
}

// The singlet with a 2 mm longer gap, its gap the one variable (40…80).
export async function defocusedSinglet(ctx, scale = 1) {
  await ctx.page.evaluate((sc) => {
    const k = window.kestrum;
    k.surfaceData[2].thick = 59.9557003;
    if (sc !== 1) {
      k.systemState.units = 'cm';
      k.systemState.apertureValue /= sc;
      for (const r of k.surfaceData) for (const key of ['radius', 'thick', 'sd']) if (Number.isFinite(r[key])) r[key] /= sc;
    }
    k.surfaceData[2].thickVar = { enabled: true, min: 40 / sc, max: 80 / sc };
    k.pushHistory();
    k.refreshAll();
  }, scale);
  await idle(ctx);
}


// Everything the page reads off a run, as a list of the progress line's texts.
export async function watchProgress(panel) {
  await panel.locator('.opt-iter').evaluate((el) => {
    window.__progress = [];
    new MutationObserver(() => window.__progress.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  });
  return () => panel.page().evaluate(() => window.__progress);
}

