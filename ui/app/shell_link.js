// The page shell's function table, looked up at call time: the shell and
// later panels may register or replace entries at any moment.

export function kestrum() {
  if (!window.kestrum) window.kestrum = {};
  return window.kestrum;
}

// Calls a shell function by name. A name the table does not hold is a
// mistake in the page, not a state to carry on from: it throws.
export function callShell(name, ...args) {
  const fn = window.kestrum?.[name];
  if (typeof fn !== 'function') throw new Error(`callShell: the page has no function "${name}"`);
  return fn(...args);
}

export function bridge() {
  return window.nativeBridge ?? null;
}

// The invoke of the native side; throws the way a rejected command does
// when the page runs without one.
export function invoke(name, args) {
  const b = bridge();
  if (!b || typeof b.invoke !== 'function') return Promise.reject('no native side available');
  return b.invoke(name, args);
}

export function errorMessage(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// Registers a function unless the shell already provides one.
export function provide(name, fn) {
  const k = kestrum();
  if (typeof k[name] !== 'function') k[name] = fn;
}

// Registers a function, replacing any placeholder.
export function register(name, fn) {
  kestrum()[name] = fn;
}

// Exposes a module variable to the other page modules as a live property.
export function expose(name, get, set) {
  const k = kestrum();
  const existing = Object.getOwnPropertyDescriptor(k, name);
  if (existing && !existing.configurable) return;
  Object.defineProperty(k, name, { get, set: set ?? (() => {}), configurable: true, enumerable: true });
}

// Outside text joins page markup only through this.
export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  }[c]));
}
