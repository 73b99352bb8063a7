// The page's key-value storage: in the window and the served page a copy of
// the natively kept file, read once before start-up and written through;
// otherwise the browser's localStorage. Both answer as localStorage does.
//
// Besides whole values (setItem), a page may change a value as a function of
// it (update): a list it adds to or removes from, say. The change is made on
// the page's copy at once; the native side gets the new value with the value
// it was made on, and when another tab or window has written the key since,
// answers with what it holds now: the change is made again on that. So no
// tab's change of a shared list drops another's, and the copy ends up as
// stored.

const STORAGE_KEY_PATTERN = /^[A-Za-z0-9_.-]{1,64}$/;
const STORAGE_QUOTA_BYTES = 16 * 1024 * 1024;
const MAX_CHANGE_ATTEMPTS = 8;

function byteSize(map) {
  let n = 0;
  for (const [k, v] of map) n += (k.length + v.length) * 2;
  return n;
}

function quotaError() {
  return new DOMException('page storage quota exceeded', 'QuotaExceededError');
}

// Whoever shows a stored value hears when it changed under the page: made
// again on another tab's change, or written by another tab.
const storageListeners = new Set();

export function onStorageChange(fn) {
  storageListeners.add(fn);
  return () => storageListeners.delete(fn);
}

function storageChanged(key) {
  for (const fn of [...storageListeners]) {
    try { fn(key); } catch (err) { console.error('[storage] listener failed:', err); }
  }
}

// `changes` made in order on `text`; a change answering undefined leaves it.
function applyChanges(text, changes) {
  for (const change of changes) {
    const next = change(text);
    if (next !== undefined) text = next;
  }
  return text;
}

// Sends a value made on `expected`: { stored: true }, or { now } when the key
// holds something else by then.
async function postStorageChange(post, key, value, expected) {
  const answer = await post('api/storage', { key, value, expected });
  if (answer?.ok !== false) return { stored: true };
  return { stored: false, now: typeof answer.value === 'string' ? answer.value : null };
}

// `initial` is the stored {key: text}; `post(path, body)` sends a request
// and answers its JSON, or throws the refusal.
export function makeNativeStorage(initial, post) {
  const map = new Map();  // the page's copy
  for (const [k, v] of Object.entries(initial ?? {})) {
    if (STORAGE_KEY_PATTERN.test(k) && typeof v === 'string') map.set(k, v);
  }
  const stored = new Map(map);  // what the native side last said it holds
  // Writes go out one at a time, in order; a key written again before its
  // turn sends only its newest value (the trace cache changes on every edit),
  // and its changes go together.
  const pending = new Map();  // key -> { value } | { changes }
  let sending = null;
  const known = (m, key) => (m.has(key) ? m.get(key) : null);
  const put = (m, key, value) => { if (value === null) m.delete(key); else m.set(key, value); };
  // Once no later write of the key waits, the copy takes what is stored.
  const settle = (key, value) => {
    put(stored, key, value);
    if (pending.has(key) || known(map, key) === value) return;
    put(map, key, value);
    storageChanged(key);
  };
  const sendChanges = async (key, changes) => {
    let base = known(stored, key);
    try {
      for (let attempt = 0; ; attempt += 1) {
        const next = applyChanges(base, changes);
        if (next === base) break;
        if (attempt === MAX_CHANGE_ATTEMPTS) {
          console.warn(`[storage] ${key} kept changing under this page: its change is dropped`);
          break;
        }
        const answer = await postStorageChange(post, key, next, base);
        if (answer.stored) { base = next; break; }
        base = answer.now;
      }
    } finally {
      settle(key, base);  // refused (quota, no answer): what is stored stays
    }
  };
  const pump = async () => {
    while (pending.size > 0) {
      const [key, entry] = pending.entries().next().value;
      pending.delete(key);
      try {
        if (entry.changes) await sendChanges(key, entry.changes);
        else await post('api/storage', { key, value: entry.value }).then(() => put(stored, key, entry.value));
      } catch { /* refused (quota, key): dropped */ }
    }
    sending = null;
  };
  const queue = (key, entry) => {
    pending.delete(key);
    pending.set(key, entry);
    if (!sending) sending = pump();
  };
  // Sets the copy's value, within the quota; throws as localStorage does.
  const setCopy = (key, value) => {
    if (!STORAGE_KEY_PATTERN.test(key)) throw new TypeError(`invalid storage key: ${key}`);
    const before = map.get(key);
    put(map, key, value);
    if (value !== null && byteSize(map) > STORAGE_QUOTA_BYTES) {
      put(map, key, before ?? null);
      throw quotaError();
    }
  };
  return {
    kind: 'native',
    getItem: (key) => known(map, String(key)),
    setItem(key, value) {
      key = String(key);
      value = String(value);
      setCopy(key, value);
      queue(key, { value });
    },
    removeItem(key) {
      key = String(key);
      if (!map.delete(key)) return;
      queue(key, { value: null });
    },
    // `change(text or null)` answers the new text, null to remove the key, or
    // undefined to leave it (then update answers false). It must give the
    // same answer for the same text: it may be made again on another's.
    update(key, change) {
      key = String(key);
      const next = change(known(map, key));
      if (next === undefined) return false;
      setCopy(key, next === null ? null : String(next));
      const waiting = pending.get(key);
      // After a whole value not yet sent, the change is part of that value.
      if (waiting && !waiting.changes) queue(key, { value: known(map, key) });
      else queue(key, { changes: [...(waiting?.changes ?? []), change] });
      return true;
    },
    keys: () => [...map.keys()],
    flush: () => sending ?? Promise.resolve(),
  };
}

export function makeLocalStorage() {
  const ls = (() => { try { return window.localStorage; } catch { return null; } })();
  // The browser tells each tab of another's writes.
  window.addEventListener?.('storage', (event) => { if (event.key) storageChanged(event.key); });
  return {
    kind: 'local',
    getItem: (key) => (ls ? ls.getItem(key) : null),
    setItem(key, value) {
      if (!ls) throw quotaError();
      ls.setItem(key, value);
    },
    removeItem: (key) => ls?.removeItem(key),
    // The tabs share one store: the change is made on what it holds now.
    update(key, change) {
      if (!ls) throw quotaError();
      const next = change(ls.getItem(key));
      if (next === undefined) return false;
      if (next === null) ls.removeItem(key); else ls.setItem(key, String(next));
      return true;
    },
    keys: () => (ls ? Object.keys(ls) : []),
    flush: () => Promise.resolve(),
  };
}
