// Headless Chromium driven over its DevTools pipe with nothing but page
// navigation and script evaluation. The test driver enables network
// recording, which copies every WebSocket message into its own protocol and
// doubles the time large answers take to reach the page; timings of the
// program's own traffic are taken here, without it.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { VIEWPORT } from '../../tests/page/harness.mjs';

export async function launchPlainChromium() {
  const profile = await mkdtemp(path.join(tmpdir(), 'kestrum-bench-chromium-'));
  const args = ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--remote-debugging-pipe', `--user-data-dir=${profile}`,
    `--window-size=${VIEWPORT.width},${VIEWPORT.height}`, 'about:blank'];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  // fd 3 carries commands to the browser, fd 4 its answers; each message ends with a NUL.
  const child = spawn('/usr/bin/chromium', args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  let nextId = 1;
  const waiting = new Map();
  let pending = '';
  fromBrowser.setEncoding('utf8').on('data', (chunk) => {
    pending += chunk;
    let end;
    while ((end = pending.indexOf('\0')) >= 0) {
      const message = JSON.parse(pending.slice(0, end));
      pending = pending.slice(end + 1);
      const entry = waiting.get(message.id);
      if (!entry) continue;
      waiting.delete(message.id);
      if (message.error) entry.reject(new Error(message.error.message));
      else entry.resolve(message.result);
    }
  });
  const send = (method, params = {}, sessionId = undefined) => new Promise((resolve, reject) => {
    const id = nextId++;
    waiting.set(id, { resolve, reject });
    toBrowser.write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
  });

  // One page, attached by a flat session; only Runtime is used on it.
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  const evaluate = async (expression) => {
    const { result, exceptionDetails } = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId);
    if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
    return result.value;
  };
  const page = {
    goto: (url) => send('Page.navigate', { url }, sessionId),
    evaluate: (fn, arg) => evaluate(`(${fn})(${JSON.stringify(arg ?? null)})`),
    // Polls `fn` in the page until it answers true.
    async waitFor(fn, timeoutMs = 20000) {
      const until = Date.now() + timeoutMs;
      for (;;) {
        try { if (await evaluate(`Boolean((${fn})())`)) return; } catch { /* the page is still loading */ }
        if (Date.now() > until) throw new Error(`page never satisfied ${fn}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },
  };
  const close = async () => {
    const exited = new Promise((r) => child.once('exit', r));
    send('Browser.close').catch(() => child.kill());  // answered only if the browser outlives it
    const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
    await exited;
    clearTimeout(timer);
    await rm(profile, { recursive: true, force: true });
  };
  return { page, close };
}
