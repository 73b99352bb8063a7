// Helpers of the bridge and app tests: the page served under a token path
// (as the program serves it), a faked native side behind page.route, and a
// page opened through both.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import {
  repoRoot, launchBrowser, pageIdle, pauseClock, resumeClock, clockPaused, runClockUntil, until, HANG_MS,
} from './harness.mjs';

export { launchBrowser, pageIdle, pauseClock, resumeClock, until };

export const TOKEN = 'TestTokenAbcdefghijklmnopqrstuvwxyz0123456789';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css',
  '.svg': 'image/svg+xml', '.png': 'image/png', '.json': 'application/json',
};

// Serves ui/ from disk under /<token>/ with the program's security headers;
// `root: true` serves it at / instead (a plain static server).
export async function startPageServer({ root = false } = {}) {
  const uiRoot = path.join(repoRoot, 'ui');
  const prefix = root ? '/' : `/${TOKEN}/`;
  const server = createServer(async (req, res) => {
    const pathname = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (!pathname.startsWith(prefix)) { res.writeHead(404).end(); return; }
    const rel = pathname.slice(prefix.length) || 'index.html';
    const file = path.join(uiRoot, rel);
    if (!file.startsWith(uiRoot + path.sep)) { res.writeHead(403).end(); return; }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': "script-src 'self'",
        'Referrer-Policy': 'no-referrer',
        'Cache-Control': 'no-store',
      }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}${prefix}`,
    close: () => new Promise((r) => server.close(r)),
  };
}

export const PARAXIAL = Object.freeze({ efl: 100, bfl: 90, fno: 10, na: 0.05, total_length: 70, entrance_pupil_diam: 10 });

function defaultAnswer(name, args, backend) {
  switch (name) {
    case 'paraxial_analysis': return { ...PARAXIAL };
    case 'register_custom_glass': return null;
    case 'read_file':
      if (!backend.files.has(args.path)) throw 'No such file or directory (os error 2)';
      return backend.files.get(args.path);
    case 'write_file': backend.files.set(args.path, args.content); return null;
    case 'write_bytes': backend.files.set(args.path, Buffer.from(args.data)); return null;
    case 'wavefront_map': return { field: args.fieldAngle };
    default: return { command: name };
  }
}

// A faked native side. `answers[name](args)` may return a value, a promise,
// or throw a text (the rejection). Every api request is recorded.
// The commands the native side announces as long runs (its task pool's), as
// its own test of the shell info holds them.
export const LONG_COMMANDS = ['through_focus_mtf', 'compute_mtf_curves', 'optimize', 'run_sensitivity',
  'run_monte_carlo', 'update_check', 'update_download_only'];

export function makeBackend({ shellInfo = {}, storage = {}, answers = {} } = {}) {
  const backend = {
    shellInfo: { version: '0.2.0', windowed: false, reportUrl: null, longCommands: LONG_COMMANDS, ...shellInfo },
    storage: new Map(Object.entries(storage)),
    storagePosts: [],
    files: new Map(),
    answers,
    requests: [],           // every api request: { path, method }
    invokes: [],            // { name, args }
    windowOps: [],          // { op, body }
    dialogs: [],            // { kind, body }
    dialogAnswers: [],      // paths answered by api/dialog/* in order (windowed)
    events: [],             // SSE events sent on connect: { event, data }
    held: null,             // when an array, invoke answers wait here
    invokesOf(name) { return this.invokes.filter((i) => i.name === name); },
    hold() { this.held = []; },
    release() { const h = this.held ?? []; this.held = null; h.forEach((fn) => fn()); },
  };
  return backend;
}

async function answerInvoke(backend, name, args) {
  const handler = backend.answers[name];
  try {
    const value = handler ? await handler(args, backend) : defaultAnswer(name, args, backend);
    return { status: 200, body: JSON.stringify(value ?? null) };
  } catch (err) {
    return { status: 400, body: JSON.stringify({ error: typeof err === 'string' ? err : String(err?.message ?? err) }) };
  }
}

export async function installBackend(page, backend) {
  await page.route(/\/api\//, async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const apiPath = url.pathname.slice(url.pathname.indexOf('/api/') + 5);
    backend.requests.push({ path: apiPath, method: request.method() });
    const json = (status, value) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(value) });
    if (apiPath === 'shell-info') return json(200, backend.shellInfo);
    if (apiPath === 'storage') {
      if (request.method() === 'GET') return json(200, Object.fromEntries(backend.storage));
      const { key, value } = JSON.parse(request.postData() ?? '{}');
      backend.storagePosts.push({ key, value });
      if (value === null) backend.storage.delete(key); else backend.storage.set(key, value);
      return json(200, null);
    }
    if (apiPath === 'events') {
      const body = `retry: 3600000\n\n${backend.events.map((e) => `event: ${e.event}\ndata: ${JSON.stringify(e.data ?? {})}\n\n`).join('')}`;
      return route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' }, body });
    }
    if (apiPath.startsWith('dialog/')) {
      backend.dialogs.push({ kind: apiPath.slice(7), body: JSON.parse(request.postData() ?? '{}') });
      if (!backend.shellInfo.windowed) return json(409, { error: 'no window' });
      return json(200, { path: backend.dialogAnswers.shift() ?? null });
    }
    if (apiPath.startsWith('window/')) {
      backend.windowOps.push({ op: apiPath.slice(7), body: JSON.parse(request.postData() ?? '{}') });
      if (!backend.shellInfo.windowed) return json(409, { error: 'no window' });
      return json(200, apiPath === 'window/is-fullscreen' ? false : null);
    }
    if (apiPath.startsWith('invoke/')) {
      const name = decodeURIComponent(apiPath.slice(7));
      const args = JSON.parse(request.postData() ?? '{}');
      backend.invokes.push({ name, args });
      if (backend.held) await new Promise((resolve) => backend.held.push(resolve));
      const { status, body } = await answerInvoke(backend, name, args);
      return route.fulfill({ status, contentType: 'application/json', body });
    }
    return json(404, { error: 'unknown endpoint' });
  });
}

// Opens the page with the faked native side (none with `backend: null`, the
// program's own with `backend: 'real'`),
// waits for start-up to finish and, unless asked to keep it, closes the card.
export async function openApp(browser, url, { backend = makeBackend(), keepSplash = false, viewport, init } = {}) {
  const context = await browser.newContext({ locale: 'en-US', viewport: viewport ?? { width: 1400, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
  page.on('pageerror', (err) => errors.push(String(err)));
  if (backend === 'real') { /* the program answers */ } else if (backend) await installBackend(page, backend);
  else {
    await page.route(/\/api\//, (route) => { errors.push(`unexpected api request ${route.request().url()}`); route.abort(); });
  }
  if (init) await page.addInitScript(init);
  await page.goto(url);
  await page.waitForFunction(() => !!window.kestrum?._splashEl);
  if (!keepSplash) await page.evaluate(() => window.kestrum.dismissSplash());
  return { page, context, errors, backend };
}

// Waits until the page has nothing in flight with the native side (real or
// faked) and has drawn what came back (see pageIdle). A wait ends on the
// page's state, never after a time: the second argument is not used.
export async function settle(page) {
  await pageIdle(page);
}

export async function waitForInvokes(backend, name, count) {
  await until(() => backend.invokesOf(name).length >= count, `${count} × ${name}`);
}

export function statusText(page) {
  return page.locator('#status-ready-text').textContent();
}

// Answers the open modal: 'ok' | 'cancel' | a button label.
export async function answerModal(page, which) {
  await page.locator('#modal-backdrop').waitFor({ state: 'visible' });
  if (which === 'ok') await page.click('#modal-ok');
  else if (which === 'cancel') await page.click('#modal-cancel');
  else await page.click(`#modal-footer button:text-is("${which}")`);
}

// Types a path into the in-page file prompt (served mode) and confirms.
export async function typePath(page, filePath) {
  await page.locator('#bridge-path-input').waitFor({ state: 'visible' });
  await page.fill('#bridge-path-input', filePath);
  await page.click('#modal-ok');
}

// Records every status-bar text with its time (page clock, ms).
export async function recordStatus(page) {
  await page.evaluate(() => {
    const el = document.getElementById('status-ready-text');
    window.__statusLog = [];
    new MutationObserver(() => window.__statusLog.push({ text: el.textContent, t: performance.now() }))
      .observe(el, { childList: true, characterData: true, subtree: true });
  });
}

// Waits until `text` was shown and then replaced by "Ready"; answers how
// long it stood (ms of the page's clock). With the clock paused before the
// message came (pauseClock), the clock is moved on until the message has
// gone, and the answer is the page's own timer to the millisecond however
// slow the machine; with the clock running it is what the machine took.
export async function statusDuration(page, text, timeout = 15000) {
  const stood = (t) => {
    const log = window.__statusLog ?? [];
    const i = log.findIndex((e) => e.text === t);
    const ready = i < 0 ? undefined : log.slice(i + 1).find((e) => e.text === 'Ready');
    return ready ? { ms: ready.t - log[i].t } : null;
  };
  if (clockPaused(page)) {
    // The message may wait for answers that take real time: the clock
    // moves on meanwhile, as it would on a slow machine.
    await runClockUntil(page, (t) => (window.__statusLog ?? []).some((e) => e.text === t), text,
      { limitMs: 600000, what: `the status "${text}"` });
    return (await runClockUntil(page, stood, text, { limitMs: timeout, what: `Ready after "${text}"` })).ms;
  }
  await page.waitForFunction(stood, text, { timeout });
  return (await page.evaluate(stood, text)).ms;
}

// The real program (`kestrum --serve 0`) with its own HOME and config folder;
// `home` may be given to start again on the same storage.
export async function startProgram({ home } = {}) {
  const { spawn } = await import('node:child_process');
  const { mkdtemp, rm } = await import('node:fs/promises');
  const { tmpdir } = await import('node:os');
  const { kestrumExe } = await import('./harness.mjs');
  const ownHome = home ?? await mkdtemp(path.join(tmpdir(), 'kestrum-bridge-home-'));
  const child = spawn(kestrumExe(), ['--serve', '0'], {
    env: { ...process.env, HOME: ownHome, XDG_CONFIG_HOME: path.join(ownHome, '.config') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`kestrum did not start:\n${output}`)), HANG_MS);
    const onData = (chunk) => {
      output += chunk;
      const m = /Serving Kestrum at (http:\/\/127\.0\.0\.1:\d+\/\S*)/.exec(output);
      if (m) { clearTimeout(timer); resolve(m[1].endsWith('/') ? m[1] : `${m[1]}/`); }
    };
    child.stdout.setEncoding('utf8').on('data', onData);
    child.stderr.setEncoding('utf8').on('data', (c) => { output += c; });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`kestrum exited (${code}):\n${output}`)); });
  });
  child.removeAllListeners('exit');
  const stop = async () => {
    if (child.exitCode !== null) return;
    const exited = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
    await exited;
    clearTimeout(timer);
  };
  return { url, home: ownHome, stop, removeHome: () => rm(ownHome, { recursive: true, force: true }) };
}
