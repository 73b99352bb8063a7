// The page's one mutable function table. Bindings (ribbon actions, label
// bindings, keys, menus) look their command up here at click time, so modules
// that load later can still provide or replace a command.
export const kestrum = {};

const warned = new Set();

// Adds (or replaces) functions in the table; non-functions are ignored.
export function registerFunctions(functions) {
  for (const [name, fn] of Object.entries(functions)) {
    if (typeof fn === 'function') kestrum[name] = fn;
  }
}

// Calls a command by name. A command nobody has provided yet warns once and
// does nothing; the answer of a command that exists is passed through.
export function callCommand(name, ...args) {
  const fn = kestrum[name];
  if (typeof fn !== 'function') {
    if (!warned.has(name)) {
      warned.add(name);
      console.warn(`[kestrum] command not available: ${name}`);
    }
    return undefined;
  }
  return fn(...args);
}

// True when the command exists.
export function hasCommand(name) {
  return typeof kestrum[name] === 'function';
}

window.kestrum = kestrum;
