// The lists the page keeps in its storage (custom glasses, saved coatings,
// recent files), each the JSON text of an array under its key. A list is
// changed by a function of the list, never by writing a whole list read
// earlier: another tab or window may have changed it meanwhile, and the
// change is then made again on what that one stored (see the bridge's page
// storage), so neither loses its additions or removals.
import { pageStorage } from './bridge.js';
import { onStorageChange } from './page_storage.js';

function parseList(text) {
  if (text === null || text === undefined) return { ok: true, list: [] };
  try {
    const value = JSON.parse(text);
    return Array.isArray(value) ? { ok: true, list: value } : { ok: false, list: [] };
  } catch {
    return { ok: false, list: [] };
  }
}

// A stored JSON list: { ok, list }; ok is false when the value is unreadable.
export function readStoredList(key) {
  let text = null;
  try { text = pageStorage.getItem(key); } catch { return { ok: false, list: [] }; }
  return parseList(text);
}

// Writes a whole list over whatever is stored; answers false when the
// storage refused it.
export function writeStoredList(key, list) {
  try {
    pageStorage.setItem(key, JSON.stringify(list));
    return true;
  } catch {
    return false;
  }
}

// Changes a stored list: `change(list)` answers the new list, or undefined
// to leave it. It may be called again on another list (another tab's), so
// it must depend on nothing but its argument and what it captured. An
// unreadable stored value is never written over unless `replaceUnreadable`.
// Answers "stored", "unreadable" or "full".
export function updateStoredList(key, change, { replaceUnreadable = false } = {}) {
  if (!replaceUnreadable && !readStoredList(key).ok) return 'unreadable';
  const made = (text) => {
    const { ok, list } = parseList(text);
    if (!ok && !replaceUnreadable) return undefined;
    const next = change(list);
    return next === undefined ? undefined : JSON.stringify(next);
  };
  try {
    pageStorage.update(key, made);
  } catch {
    return 'full';
  }
  return 'stored';
}

// Where `entry` stands in `list`: at `hint` when the same entry is there,
// else at its first place; -1 when it is not there. Entries are the same when
// their JSON texts are (a list may hold equal names with other values).
export function placeInList(list, entry, hint = -1) {
  const text = JSON.stringify(entry);
  if (hint >= 0 && hint < list.length && JSON.stringify(list[hint]) === text) return hint;
  return list.findIndex((e) => JSON.stringify(e) === text);
}

// Calls `fn` whenever the list under `key` changed under the page (another
// tab's change taken in); answers the function that stops it.
export function onStoredListChange(key, fn) {
  return onStorageChange((changed) => { if (changed === key) fn(); });
}
