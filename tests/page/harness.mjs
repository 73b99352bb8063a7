// Shared set-up of the page tests: a server for the page and headless Chromium.
//
// startKestrum() runs the real program (`kestrum --serve 0`) with a temporary
// HOME; startStaticPage() serves ui/ from disk for the tests that need no
// native side. openPage() records page and console errors; expectNoErrors()
// fails a test on any of them.
//
// Tests wait on the page's state, never on the clock: pageIdle() until the
// page has every answer it asked for, until() for a condition seen from the
// test, and pauseClock() and its kin put the page's timers on a clock the
// test moves, so a timer's effect is seen at the page's own time.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { readFile, mkdtemp, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export const VIEWPORT = { width: 1400, height: 900 };

// A wait for the page longer than this is a hang, not a slow machine.
export const HANG_MS = 120000;

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
  '.svg': 'image/svg+xml', '.png': 'image/png', '.json': 'application/json',
};

// Serves ui/ from disk on an ephemeral 127.0.0.1 port, with the same script
// policy as the program's own server.
export async function startStaticPage() {
  const uiRoot = path.join(repoRoot, 'ui');
  const server = createServer(async (req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.join(uiRoot, rel);
    if (!file.startsWith(uiRoot + path.sep) && file !== uiRoot) { res.writeHead(403).end(); return; }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': "script-src 'self'",
      }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

// The program under test: env KESTRUM_EXE, else build/kestrum.
export function kestrumExe() {
  if (process.env.KESTRUM_EXE) return process.env.KESTRUM_EXE;
  return path.join(repoRoot, 'build', 'kestrum');
}

export function haveKestrum() {
  return existsSync(kestrumExe());
}

// Starts `kestrum --serve 0` with a temporary HOME and answers its page URL
// ("http://127.0.0.1:<port>/<token>/") once it prints it.
export async function startKestrum({ timeoutMs = HANG_MS, env = {} } = {}) {
  const home = await mkdtemp(path.join(tmpdir(), 'kestrum-page-home-'));
  const child = spawn(kestrumExe(), ['--serve', '0'], {
    env: { ...process.env, HOME: home, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`kestrum did not announce its URL:\n${output}`)), timeoutMs);
    const onData = (chunk) => {
      output += chunk;
      const m = /Serving Kestrum at (http:\/\/127\.0\.0\.1:\d+\/\S*)/.exec(output);
      if (m) { clearTimeout(timer); resolve(m[1].endsWith('/') ? m[1] : `${m[1]}/`); }
    };
    child.stdout.setEncoding('utf8').on('data', onData);
    child.stderr.setEncoding('utf8').on('data', (chunk) => { output += chunk; });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`kestrum exited (${code}):\n${output}`)); });
  });
  child.removeAllListeners('exit');
  const close = async () => {
    if (child.exitCode === null) {
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(timer);
    }
    await rm(home, { recursive: true, force: true });
  };
  return { url, home, close, child };
}

// The page server for tests that want the native side: the program when it
// is built, else the static page (reported once so it is never silent).
let fallbackNoted = false;
export async function startPageServer() {
  if (haveKestrum()) return startKestrum();
  if (!fallbackNoted) {
    fallbackNoted = true;
    console.log(`# ${kestrumExe()} not found: serving ui/ statically (no native side)`);
  }
  return startStaticPage();
}

// Debian's Chromium as its headless shell: the same engine without the
// desktop browser around it; a page test takes three fifths of the processor
// time it takes in the whole browser run headless. The flags keep it off the
// network. Every context it opens asks for unencoded answers (compressing
// each page file on the program's side costs a second or two of a small
// machine per page load, and transport is not what these tests look at) and
// counts the page's commands in flight (see pageIdle).
export async function launchBrowser() {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium-headless-shell', headless: true, args });
  const newContext = browser.newContext.bind(browser);
  // browser.newPage() opens its context through this too.
  browser.newContext = async (options = {}) => {
    const context = await newContext({
      ...options, extraHTTPHeaders: { 'Accept-Encoding': 'identity', ...(options.extraHTTPHeaders ?? {}) },
    });
    await context.addInitScript(countCommands);
    // Waits end on the page's state; their limit only ends a hang.
    context.setDefaultTimeout(HANG_MS);
    return context;
  };
  return browser;
}

// The server (from `startServer`) and the browser of one test file, started
// before its first test and closed after its last: its tests read
// `file.server` and `file.browser`.
export function serverAndBrowserForFile({ before, after }, startServer) {
  const file = {};
  before(async () => {
    file.server = await startServer();
    file.browser = await launchBrowser();
  });
  after(async () => {
    await file.browser?.close();
    await file.server?.close();
  });
  return file;
}

// Runs in the page before its own scripts: wraps the invoke functions of
// window.nativeBridge as the bridge defines it, so that
// window.__pageCommands knows how many commands are in flight. A command
// counts from its call until a task after its answer, so that work the
// answer starts (the next command of a chain) is counted before it ends.
function countCommands() {
  const state = { inFlight: 0, started: 0, waiters: [] };
  const channel = new MessageChannel();
  const later = [];
  channel.port1.onmessage = () => later.shift()?.();
  const nextTask = (fn) => { later.push(fn); channel.port2.postMessage(0); };
  const ended = () => nextTask(() => {
    state.inFlight -= 1;
    if (state.inFlight === 0) state.waiters.splice(0).forEach((wake) => wake());
  });
  // The caller gets a promise of its own that settles as the command does,
  // so a rejection nobody handles is still reported as the page's error.
  const counted = (fn) => (typeof fn !== 'function' ? fn : (...args) => {
    state.inFlight += 1;
    state.started += 1;
    return Promise.resolve(fn(...args)).finally(ended);
  });
  const define = Object.defineProperty;
  Object.defineProperty = function defineProperty(target, key, descriptor) {
    if (target === window && key === 'nativeBridge' && descriptor?.value && typeof descriptor.value === 'object') {
      Object.defineProperty = define;
      const bridge = descriptor.value;
      const value = Object.freeze({ ...bridge, invoke: counted(bridge.invoke), invokeJson: counted(bridge.invokeJson) });
      return define(target, key, { ...descriptor, value });
    }
    return define(target, key, descriptor);
  };
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  // Resolves once no command is in flight and none started over two frames
  // (work the page defers to the next frame may send one).
  state.idle = async () => {
    for (;;) {
      if (state.inFlight > 0) {
        await new Promise((wake) => state.waiters.push(wake));
        continue;
      }
      const started = state.started;
      await frame();
      await frame();
      if (state.inFlight === 0 && state.started === started) return;
    }
  };
  define(window, '__pageCommands', { value: state, configurable: true });
}

// Waits until the page has no command of the native side in flight and has
// started none over two frames: every answer it asked for is in and drawn.
// A page without a native side is idle after two frames.
export async function pageIdle(page, { timeoutMs = HANG_MS } = {}) {
  let timer;
  const hung = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`the page still waited for the native side after ${timeoutMs / 1000} s`)), timeoutMs);
  });
  try {
    await Promise.race([hung, page.evaluate(() => window.__pageCommands?.idle() ?? new Promise((resolve) => {
      requestAnimationFrame(() => requestAnimationFrame(() => resolve()));
    }))]);
  } finally {
    clearTimeout(timer);
  }
}

// Waits until `condition()` (run in the test) is true, such as a request
// the page sent reaching a faked native side.
export async function until(condition, what = 'the condition', { timeoutMs = HANG_MS } = {}) {
  const start = Date.now();
  while (!(await condition())) {
    if (Date.now() - start > timeoutMs) throw new Error(`${what} did not come in ${timeoutMs / 1000} s`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// The page's timers on a clock the test moves, so that what a timer does is
// seen at the page's own time, whatever the load of the machine:
// pauseClock() stops the clock (installing it on first use), statusDuration
// and the page.clock calls move it, resumeClock() lets it run with real time
// again. Clicks, waits and page work that needs no timer go on while it
// stands; pageIdle needs it running (it counts frames).
const clockInstalled = new WeakSet();
const clockStopped = new WeakSet();
// Puts the page's timers on the test's clock, running with real time until
// paused; timers set before keep real time.
export async function installClock(page) {
  if (clockInstalled.has(page.context())) return;
  await page.clock.install();
  clockInstalled.add(page.context());
}

export async function pauseClock(page) {
  await installClock(page);
  // Paused a moment ahead of the page's time, which runs on meanwhile.
  for (let ahead = 10; ; ahead *= 2) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + ahead);
      break;
    } catch (err) {
      if (!/the past/.test(String(err?.message)) || ahead > 60000) throw err;
    }
  }
  clockStopped.add(page);
}

export async function resumeClock(page) {
  await page.clock.resume();
  clockStopped.delete(page);
}

export function clockPaused(page) {
  return clockStopped.has(page);
}

// With the clock installed: moves it on in steps of `stepMs` until `ready()`
// (run in the page) answers a true value, which it answers; at most
// `limitMs` of the page's time.
export async function runClockUntil(page, ready, arg, { stepMs = 100, limitMs = 60000, what = 'the condition' } = {}) {
  for (let moved = 0; ; moved += stepMs) {
    const value = await page.evaluate(ready, arg);
    if (value) return value;
    if (moved >= limitMs) throw new Error(`${what} did not come within ${limitMs} ms of the page's clock`);
    await page.clock.runFor(stepMs);
  }
}

// A fresh page (1400 x 900 unless told otherwise) that records console errors,
// uncaught exceptions and CSP violations; with commandRequests, commands go
// as requests a test can route (see commandsAsRequests).
export async function openPage(browser, url, { viewport = VIEWPORT, init = null, waitForStart = true, commandRequests = false } = {}) {
  const context = await browser.newContext({ locale: 'en-US', viewport });
  if (init) await context.addInitScript(init);
  if (commandRequests) await commandsAsRequests(context);
  const page = await context.newPage();
  const errors = [];
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(url);
  if (waitForStart) await waitForShell(page);
  return { page, context, errors };
}

// Keeps the page's commands as one request each (no command socket), so a
// test can see them with page.on('request') and answer them with route().
export async function commandsAsRequests(context) {
  await context.route(/\/api\/shell-info$/, async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, json: { ...(await response.json()), commandSocket: false } });
  });
}

// Waits until the shell has published its functions and start-up has run.
export async function waitForShell(page) {
  await page.waitForFunction(() => typeof window.kestrum?.showModal === 'function'
    && !document.getElementById('initial-cover'));
}

// Dismisses the start card when it shows (its rows are the only way out:
// "New Empty System" leaves the default design alone apart from the reset).
// The card is up by the end of start-up or not at all; answers whether it was.
export async function dismissStartCard(page) {
  await waitForShell(page);
  const shown = await page.evaluate(() => {
    if (!document.getElementById('splash-overlay')) return false;
    if (typeof window.kestrum?.dismissSplash === 'function') window.kestrum.dismissSplash();
    else document.getElementById('splash-overlay')?.remove();
    return true;
  });
  if (shown) await page.waitForSelector('#splash-overlay', { state: 'detached' });
  return shown;
}

// Fails the test when the page reported any error so far.
export function expectNoErrors(errors, context = '') {
  assert.deepEqual(errors, [], `page or console errors${context ? ` (${context})` : ''}:\n${errors.join('\n')}`);
}

// Colours [r, g, b] of screenshot pixels at the given [x, y] points.
export async function pixelColors(page, points) {
  const png = (await page.screenshot()).toString('base64');
  return page.evaluate(async ({ data, pts }) => {
    const img = new Image();
    img.src = `data:image/png;base64,${data}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    return pts.map(([x, y]) => [...ctx.getImageData(x, y, 1, 1).data.slice(0, 3)]);
  }, { data: png, pts: points });
}

export function hex(rgb) {
  return `#${rgb.map((v) => v.toString(16).padStart(2, '0')).join('').toUpperCase()}`;
}

// Replaces the named entries of window.kestrum by recorders; the calls land
// in window.__calls as { name, args } (functions and elements summarised).
export async function recordCommands(page, names) {
  await page.evaluate((list) => {
    window.__calls = [];
    const summarise = (a) => {
      if (typeof a === 'function') return '<fn>';
      if (a instanceof Element) return `<${a.tagName.toLowerCase()}>`;
      if (Array.isArray(a)) return a.map(summarise);
      if (a && typeof a === 'object') return Object.fromEntries(Object.entries(a).map(([k, v]) => [k, summarise(v)]));
      return a;
    };
    for (const name of list) {
      window.kestrum[name] = (...args) => { window.__calls.push({ name, args: args.map(summarise) }); };
    }
  }, names);
}

export async function takeCalls(page) {
  return page.evaluate(() => { const c = window.__calls ?? []; window.__calls = []; return c; });
}

// Two animation frames: enough for work scheduled "on the next frame".
export async function frames(page, n = 2) {
  await page.evaluate((count) => new Promise((resolve) => {
    let left = count;
    const step = () => { left -= 1; if (left <= 0) resolve(); else requestAnimationFrame(step); };
    requestAnimationFrame(step);
  }), n);
}

export { spawn };
