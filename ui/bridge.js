// The one module that talks to the native side. The same page runs in the
// program's window, in a browser against `kestrum --serve`, and from a plain
// static server (no native side at all). Every URL is relative, so requests
// carry the secret path prefix the page was served under.
import { makeNativeStorage, makeLocalStorage } from './page_storage.js';

// The native server serves the page under /<token>/ (a long base64url text);
// a page served from anywhere else never sends an api/ request.
function servedUnderToken() {
  if (!/^https?:$/.test(location.protocol)) return false;
  const first = location.pathname.split('/').filter(Boolean)[0] ?? '';
  return /^[A-Za-z0-9_-]{32,}$/.test(first);
}

async function errorText(response) {
  const body = await response.text();
  try {
    const parsed = JSON.parse(body);
    if (parsed && typeof parsed.error === 'string') return parsed.error;
  } catch { /* not JSON: use the raw text */ }
  return body || `HTTP ${response.status}`;
}

function post(path, body) {
  return postText(path, body === undefined ? '{}' : JSON.stringify(body));
}

async function postText(path, bodyText) {
  let response;
  try {
    response = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: bodyText,
      credentials: 'same-origin',
      cache: 'no-store',
    });
  } catch (err) {
    throw String(err?.message ?? err);
  }
  if (!response.ok) throw await errorText(response);
  const text = await response.text();
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    throw `invalid answer from ${path}`;
  }
}

// ---- commands ------------------------------------------------------------------
// Commands go over one WebSocket ("<id> <name>\n<arguments>" out, "<id> <status>\n<answer>"
// back): a fetch costs the browser several hops between its processes, a
// message on an open socket almost none. A command's progress events come on
// the same socket ahead of its answer ("<id> event <name>\n<payload>"), so
// none arrives after the answer. Where the native side offers no socket, or
// it does not open, commands are posted one request each.
//
// The native side keeps a few sockets and closes the least used when a new
// one comes, with 1013 once it has answered what it read within a grace:
// requests still unanswered then were not read or not finished (never
// answered as stopped), and go again on a new socket. A request larger than
// the native side announces it can hold is refused here, unsent; should a
// socket still close as too large (1009), what it left unanswered goes
// again. A closed socket is reopened after a pause that grows while sockets
// keep closing without an answer, so pages that share the native side take
// turns instead of closing each other's sockets in a loop.

const SOCKET_LOST = 'connection to the native side was lost';
const EVICTED = 1013;
const TOO_BIG = 1009;
const TOO_BIG_TEXT = 'request too large: the native side cannot hold it with the arguments read from it';
const FIRST_PAUSE_MS = 100;
const LONGEST_PAUSE_MS = 3000;

// The bytes of `text` in UTF-8, counted only when they might pass `limit`.
function utf8Length(text, limit) {
  if (text.length * 3 <= limit) return text.length;
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.length) { bytes += 4; i++; }
    else bytes += 3;
  }
  return bytes;
}

// Room for a request's id and the spaces around its name on the socket.
const MESSAGE_HEAD_BYTES = 24;

function makeCommandChannel(offered, deliverEvent, largestRequest) {
  let socket = null;
  let opening = null;
  let unavailable = !offered;
  let nextId = 1;
  let pause = 0;
  let reopenAt = 0;
  const waiting = new Map();
  const unsent = [];  // commands that met a closing socket

  const settle = (text) => {
    const lineEnd = text.indexOf('\n');
    const [id, status, event] = text.slice(0, lineEnd).split(' ');
    const body = text.slice(lineEnd + 1);
    if (status === 'event') {
      let payload = null;
      try { payload = body ? JSON.parse(body) : null; } catch { payload = body; }
      deliverEvent(event, payload);
      return;
    }
    const entry = waiting.get(Number(id));
    if (!entry) return;
    waiting.delete(Number(id));
    pause = 0;  // this socket serves: the next close starts the pauses afresh
    if (status !== '200') { entry.reject(body || `HTTP ${status}`); return; }
    if (body === '') { entry.resolve(null); return; }
    try {
      entry.resolve(JSON.parse(body));
    } catch {
      entry.reject(`invalid answer from api/invoke/${entry.name}`);
    }
  };

  const post = (entry) => postText(`api/invoke/${encodeURIComponent(entry.name)}`, entry.bodyText)
    .then(entry.resolve, entry.reject);

  let send = null;

  const open = () => {
    opening ??= (async () => {
      const wait = reopenAt - Date.now();
      if (wait > 0) await new Promise((r) => setTimeout(r, wait));
      return new Promise((resolve) => {
        let ws;
        try {
          ws = new WebSocket(new URL('api/socket', location.href).href.replace(/^http/, 'ws'));
        } catch {
          unavailable = true;
          resolve(null);
          return;
        }
        ws.onopen = () => { socket = ws; resolve(ws); };
        ws.onmessage = (e) => settle(String(e.data));
        ws.onclose = (e) => {
          if (socket !== ws) {
            unavailable = true;  // never opened: this server has no socket
            resolve(null);
            return;
          }
          socket = null;
          opening = null;  // the next command opens a new one, after a pause
          pause = pause === 0 ? FIRST_PAUSE_MS : Math.min(LONGEST_PAUSE_MS, pause * 2);
          reopenAt = Date.now() + pause * (0.5 + Math.random());
          const unanswered = [...waiting.values()];  // in the order sent
          waiting.clear();
          for (const entry of unanswered) {
            if (e.code === EVICTED || e.code === TOO_BIG) send(entry); else entry.reject(SOCKET_LOST);
          }
          for (const entry of unsent.splice(0)) send(entry);
        };
      });
    })();
    return opening;
  };

  send = async (entry) => {
    const ws = socket ?? (unavailable ? null : await open());
    if (!ws) { post(entry); return; }
    if (ws.readyState !== WebSocket.OPEN) { unsent.push(entry); return; }  // closing: goes on the next
    const id = nextId++;
    waiting.set(id, entry);
    ws.send(`${id} ${entry.name}\n${entry.bodyText}`);
  };

  return (name, bodyText) => new Promise((resolve, reject) => {
    const entry = { name, bodyText, resolve, reject };
    const limit = largestRequest - name.length - MESSAGE_HEAD_BYTES;
    if (Number.isFinite(largestRequest) && utf8Length(bodyText, limit) > limit) reject(TOO_BIG_TEXT);
    else if (name.includes('\n')) post(entry); else send(entry);
  });
}

// ---- busy retry -------------------------------------------------------------
// The native side refuses a long run (those it names in its shell info: the
// optimisation, the tolerancing, the MTF curves, the through-focus MTF, the
// update's check and download) when every thread for long runs is taken and
// too many wait for one, and asks for it to be sent again when a run has
// ended. The page does so: it
// says so once per refusal (a "kestrum-busy" event on the window, with the
// command's name) and sends the request again when one of its own long runs
// has been answered, or after a pause that doubles up to a few seconds
// (another page's runs may hold the threads), whichever comes first. After
// BUSY_GIVE_UP_MS of refusals the last one is the answer.

const BUSY_REFUSAL = /^command '[^']*' was not run: the program is busy\b/;
const BUSY_FIRST_PAUSE_MS = 500;
const BUSY_LONGEST_PAUSE_MS = 8000;
const BUSY_GIVE_UP_MS = 10 * 60 * 1000;

function retryWhenBusy(command, longCommands) {
  const runEnded = [];  // wakers of refused requests
  const wakeAll = () => runEnded.splice(0).forEach((wake) => wake());
  const runEndOrPause = (ms) => new Promise((wake) => {
    let timer = null;
    const woken = () => { clearTimeout(timer); wake(); };
    timer = setTimeout(() => {
      const i = runEnded.indexOf(woken);
      if (i >= 0) runEnded.splice(i, 1);
      wake();
    }, ms);
    runEnded.push(woken);
  });
  return async (name, bodyText) => {
    if (!longCommands.has(name)) return command(name, bodyText);
    const giveUpAt = Date.now() + BUSY_GIVE_UP_MS;
    for (let pause = BUSY_FIRST_PAUSE_MS; ; pause = Math.min(2 * pause, BUSY_LONGEST_PAUSE_MS)) {
      try {
        const answer = await command(name, bodyText);
        wakeAll();
        return answer;
      } catch (err) {
        if (!BUSY_REFUSAL.test(String(err)) || Date.now() > giveUpAt) {
          wakeAll();  // it ran (and failed): a thread is free again
          throw err;
        }
      }
      window.dispatchEvent(new CustomEvent('kestrum-busy', { detail: { name } }));
      await runEndOrPause(pause);
    }
  };
}

// ---- page storage ---------------------------------------------------------
// Window and served page: a copy of the natively kept file, read once before
// start-up and written through (see page_storage.js). Otherwise the
// browser's localStorage.

// Until the bridge is ready the page reads the browser storage.
export let pageStorage = makeLocalStorage();

// ---- events -----------------------------------------------------------------
// Events reach the page two ways: those of a command sent on the socket come
// on it, ahead of the command's answer; the others (the window's, and those
// of commands posted as requests) on the event stream.

const eventHandlers = new Map();  // event name -> Set of handlers

function deliverEvent(event, payload) {
  for (const fn of [...(eventHandlers.get(event) ?? [])]) fn({ event, payload });
}

let eventSource = null;
const streamedEvents = new Set();
function streamEvent(event) {
  if (!eventSource) eventSource = new EventSource('api/events');
  if (streamedEvents.has(event)) return;
  streamedEvents.add(event);
  eventSource.addEventListener(event, (e) => {
    let payload = null;
    try { payload = e.data ? JSON.parse(e.data) : null; } catch { payload = e.data; }
    deliverEvent(event, payload);
  });
}

function listen(event, fn) {
  if (!eventHandlers.has(event)) eventHandlers.set(event, new Set());
  const handler = (message) => fn(message);
  eventHandlers.get(event).add(handler);
  streamEvent(event);
  return () => eventHandlers.get(event)?.delete(handler);
}

// ---- dialogs ------------------------------------------------------------------

function escapeText(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

function filterText(filters) {
  return (filters ?? []).map((f) => `${f.name} (${(f.extensions ?? []).map((e) => `*.${e}`).join(', ')})`).join('; ');
}

// Served to a browser there is no native dialog: the user types a path.
async function promptForPath(title, filters, defaultPath, okLabel) {
  const showModal = window.kestrum?.showModal;
  if (typeof showModal !== 'function') throw 'no dialog available';
  const body = `<div class="bridge-path-prompt">
<div class="bridge-path-filter" style="font-size:11px;color:#A0A0A0;margin-bottom:6px">${escapeText(filterText(filters))}</div>
<input id="bridge-path-input" type="text" spellcheck="false" autocomplete="off" style="width:100%;box-sizing:border-box" placeholder="/path/to/file" value="${escapeText(defaultPath ?? '')}">
</div>`;
  const answer = showModal(title, body, { okLabel, width: 460 });
  // A file dialog stands above everything, the start card included.
  const backdrop = document.getElementById('modal-backdrop');
  const zIndex = backdrop?.style.zIndex ?? '';
  if (backdrop) backdrop.style.zIndex = '10000';
  const input = document.getElementById('bridge-path-input');
  input?.focus();
  input?.select();
  const result = await answer;
  if (backdrop) backdrop.style.zIndex = zIndex;
  const path = (input?.value ?? '').trim();
  return result === 'ok' && path !== '' ? path : null;
}

// ---- the bridge ---------------------------------------------------------------

function makeBridge(info, storage) {
  const windowed = !!info.windowed;
  const largestRequest = Number.isFinite(info.largestRequest) ? info.largestRequest : Infinity;
  const longCommands = new Set(Array.isArray(info.longCommands) ? info.longCommands : []);
  const command = retryWhenBusy(makeCommandChannel(info.commandSocket === true, deliverEvent, largestRequest),
    longCommands);
  let closeHookInstalled = false;

  const windowOp = (op, body) => post(`api/window/${op}`, body);

  const win = {
    async destroy() {
      if (windowed) return windowOp('destroy');
      window.close();
      return null;
    },
    async close() {
      if (windowed) return windowOp('close');
      window.close();
      return null;
    },
    async setTitle(title) {
      document.title = String(title);
      if (windowed) return windowOp('set-title', { title: String(title) });
      return null;
    },
    async isFullscreen() {
      if (windowed) return !!(await windowOp('is-fullscreen'));
      return !!document.fullscreenElement;
    },
    async setFullscreen(on) {
      if (windowed) return windowOp('set-fullscreen', { fullscreen: !!on });
      if (on && !document.fullscreenElement) await document.documentElement.requestFullscreen();
      if (!on && document.fullscreenElement) await document.exitFullscreen();
      return null;
    },
    // onRequest runs for every close request of the window; in a browser tab
    // the closest thing is the leave-page prompt while isDirty() says so.
    async onCloseRequested(onRequest, isDirty) {
      if (closeHookInstalled) return;
      closeHookInstalled = true;
      if (windowed) {
        listen('close-requested', () => onRequest());
        await windowOp('close-hook', { enabled: true });
      } else {
        window.addEventListener('beforeunload', (e) => {
          if (isDirty()) { e.preventDefault(); e.returnValue = ''; }
        });
      }
    },
  };

  return Object.freeze({
    version: info.version ?? null,
    windowed,
    reportUrl: typeof info.reportUrl === 'string' && info.reportUrl !== '' ? info.reportUrl : null,
    invoke: (name, args) => command(String(name), JSON.stringify(args ?? {})),
    // For large bodies the caller has already written as JSON text.
    invokeJson: (name, jsonText) => command(String(name), jsonText),
    listen,
    async open(options = {}) {
      const filters = options.filters ?? [];
      if (windowed) return (await post('api/dialog/open', { filters }))?.path ?? null;
      return promptForPath('Open File', filters, '', 'Open');
    },
    async save(options = {}) {
      const filters = options.filters ?? [];
      if (windowed) {
        return (await post('api/dialog/save', { filters, defaultPath: options.defaultPath ?? null }))?.path ?? null;
      }
      return promptForPath('Save File', filters, options.defaultPath ?? '', 'Save');
    },
    window: Object.freeze(win),
    storage,
  });
}

async function getJson(path) {
  const response = await fetch(path, { credentials: 'same-origin', cache: 'no-store' });
  if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
  return response.json();
}

// Resolves once the page knows whether a native side answers; sets
// window.nativeBridge only when it does.
export const bridgeReady = (async () => {
  if (!servedUnderToken()) return null;
  try {
    const [info, stored] = await Promise.all([
      getJson('api/shell-info'),
      getJson('api/storage').catch(() => ({})),
    ]);
    if (!info || typeof info !== 'object') return null;
    pageStorage = makeNativeStorage(stored && typeof stored === 'object' ? stored : {}, post);
    const bridge = makeBridge(info, pageStorage);
    Object.defineProperty(window, 'nativeBridge', { value: bridge, configurable: false, writable: false });
    return bridge;
  } catch (err) {
    console.warn('[bridge] no native side:', String(err?.message ?? err));
    return null;
  }
})();
