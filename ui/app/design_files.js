// Design files (.kst), New/Open/Save/Save As, the window title and the
// recent-files list.
import {
  design, VERSION, emptySurfaces, emptySystemState, defaultSystemState,
  stringifyWithInf, parseWithInf, fileNameOf,
} from './model.js';
import { bridge, invoke, callShell, errorMessage } from './shell_link.js';
import { caches, clearAnswerCaches, resetMtfMethod, flashStatus } from './refresh.js';
import { markSaved, refreshAll, confirmProceed, resetHistory } from './history.js';
import { readStoredList, updateStoredList } from '../stored_lists.js';
import { fileErrorText } from './file_errors.js';
import { designTextOverLimit, MAX_DESIGN_TEXT } from './design_limits.js';

export const KST_FILTERS = Object.freeze([{ name: 'KST Files', extensions: ['kst'] }]);
export const RECENT_KEY = 'recentFiles';
export const MAX_RECENT = 10;

export const files = { currentFilePath: null };

export function serializeProject() {
  return stringifyWithInf({ version: VERSION, surfaces: design.surfaceData, system: design.systemState }, 2);
}

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Loads a design file's text. Throws (and changes nothing) when the text is
// not JSON, its parts have the wrong shape, or it holds more than the
// program takes (checked before any of it is parsed).
export function deserializeProject(text) {
  const overLimit = designTextOverLimit(text);
  if (overLimit) throw new Error(overLimit);
  const data = parseWithInf(text);
  if (!isPlainObject(data)) throw new Error('not a design file');
  const { surfaces, system } = data;
  if (surfaces !== undefined && !(Array.isArray(surfaces) && surfaces.every(isPlainObject))) {
    throw new Error('not a design file');
  }
  if (system !== undefined && !isPlainObject(system)) throw new Error('not a design file');
  if (surfaces !== undefined) design.surfaceData = surfaces;
  // The file's settings go over the defaults, so nothing of the previous
  // design (pickups, solves) acts on the new rows.
  if (system !== undefined) design.systemState = Object.assign(defaultSystemState(), system);
}

export function getRecentFiles() {
  return readStoredList(RECENT_KEY).list.filter((p) => typeof p === 'string');
}

// Made on the stored list, so that a file another tab opened meanwhile stays
// in it; an unreadable list starts again (storage full: the list is not kept).
export function addRecentFile(path) {
  updateStoredList(RECENT_KEY, (list) => [path, ...list.filter((p) => typeof p === 'string' && p !== path)]
    .slice(0, MAX_RECENT), { replaceUnreadable: true });
}

export function setCurrentPath(path) {
  files.currentFilePath = path ?? null;
  const title = path ? `Kestrum — ${fileNameOf(path)}` : 'Kestrum';
  document.title = title;
  try {
    Promise.resolve(bridge()?.window?.setTitle(title)).catch(() => {});
  } catch { /* the title is cosmetic */ }
}

function requireBridge() {
  const b = bridge();
  if (!b) throw new Error('no native side available');
  return b;
}

function resetView() {
  design.selectedRowIndex = -1;
  callShell('resetLayoutView');
  callShell('resetSystemTreeListing');
}

export async function newSystem() {
  if (!(await confirmProceed())) return;
  design.surfaceData = emptySurfaces();
  design.systemState = emptySystemState();
  resetView();
  clearAnswerCaches();
  caches.aptEPD = null;
  caches.wfExtra = {};
  resetMtfMethod();
  setCurrentPath(null);
  resetHistory();
  markSaved();
  refreshAll();
  flashStatus('New system', 1500);
}

// Writes the design; answers the full path written (the native side names
// it: a path typed in a browser is taken from the program's folder).
async function writeDesign(path) {
  const written = await invoke('write_file', { path, content: serializeProject() });
  return typeof written === 'string' && written !== '' ? written : path;
}

// Answers true when the design was written. The status names the path
// every time: a repeat Save says where it went as Save As does.
export async function saveProject() {
  if (!files.currentFilePath) return saveProjectAs();
  const path = files.currentFilePath;
  try {
    const written = await writeDesign(path);
    markSaved();
    flashStatus(`Saved: ${written}`, 1200);
    return true;
  } catch (err) {
    flashStatus(`Save error: ${fileErrorText(path, err)}`, 3000);
    return false;
  }
}

export async function saveProjectAs() {
  let path = null;
  try {
    path = await requireBridge().save({ filters: KST_FILTERS, defaultPath: 'system.kst' });
    if (!path) return false;
    if (!path.endsWith('.kst')) path += '.kst';
    const written = await writeDesign(path);
    setCurrentPath(written);
    markSaved();
    // The whole path: where a typed name went is not otherwise to be seen.
    flashStatus(`Saved: ${written}`, 1500);
    return true;
  } catch (err) {
    flashStatus(`Save error: ${fileErrorText(path, err)}`, 3000);
    return false;
  }
}

// Lets the page draw between receiving a design, reading it and showing it:
// for a large design each is work enough to be felt, and one after the other
// in one task they would hold the page for their sum. A message, not a
// timer: it comes at once, whatever the timers wait for.
function nextTask() {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => { channel.port1.close(); resolve(); };
    channel.port2.postMessage(null);
  });
}

// Loads a file after the caller has its path; leaves the design untouched
// when reading or parsing fails. A file larger than any design the program
// saves is refused by the native side on its size, unread.
async function loadFromPath(path) {
  const text = await invoke('read_file', { path, maxBytes: MAX_DESIGN_TEXT });
  await nextTask();
  deserializeProject(text);
}

function afterLoad(path) {
  resetView();
  setCurrentPath(path);
  resetHistory();
  markSaved();
  addRecentFile(path);
  refreshAll();
}

export async function openProject() {
  try {
    if (!(await confirmProceed())) return;
    const path = await requireBridge().open({ filters: KST_FILTERS });
    if (!path) return;
    await loadFromPath(path);
    await nextTask();
    afterLoad(path);
    flashStatus(`Opened: ${fileNameOf(path)}`, 2000);
  } catch (err) {
    console.error('openProject error:', errorMessage(err));
    flashStatus(`Open error: ${errorMessage(err)}`, 8000);
  }
}

// Opens a recent file by its path (start card).
export async function openFilePath(path) {
  if (!bridge()) return;
  try {
    if (!(await confirmProceed())) return;
    await loadFromPath(path);
    afterLoad(path);
    flashStatus(`Opened: ${fileNameOf(path)}`, 2000);
  } catch (err) {
    console.error('openFilePath error:', errorMessage(err));
    flashStatus(`Open error: ${errorMessage(err)}`, 3000);
  }
}
