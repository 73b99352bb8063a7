// Small helpers shared by every shell module: escaping, status bar, platform.

// Outside text (file names, glass names, error texts, server answers) joins
// page markup only through this.
export function escapeHtml(value) {
  return String(value ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

export const STATUS_READY_COLOR = '#66BB6A';
export const STATUS_BUSY_COLOR = '#FFA726';

// Shows a message in the status bar: green for "Ready", amber otherwise.
// Counts every status change, so a pending return to "Ready" can tell whether
// a newer message has replaced the one it was meant to clear.
let statusSerial = 0;

export function setStatus(text) {
  statusSerial += 1;
  const el = document.getElementById('status-ready-text');
  if (!el) return;
  el.textContent = String(text);
  el.style.color = text === 'Ready' ? STATUS_READY_COLOR : STATUS_BUSY_COLOR;
}

// A transient message that falls back to "Ready" after `ms` milliseconds,
// unless a newer message has been shown meanwhile (an older timer must never
// wipe a newer message).
export function flashStatus(text, ms) {
  setStatus(text);
  const shown = statusSerial;
  setTimeout(() => { if (statusSerial === shown) setStatus('Ready'); }, ms);
}

// A refusal of a typed value belongs to its entry (a cell's name): it shows
// until a newer message replaces it or a later value of that entry is
// accepted, which puts "Ready" back.
let refusal = null;  // { entry, serial } of the refusal on show

export function showRefusal(entry, text) {
  setStatus(text);
  refusal = { entry: String(entry), serial: statusSerial };
}

export function clearRefusal(entry) {
  if (refusal === null || refusal.entry !== String(entry)) return;
  if (refusal.serial === statusSerial) setStatus('Ready');
  refusal = null;
}

// The page runs on a Mac when the platform or the user agent says so.
export function isMac() {
  const platform = String(navigator.platform || '').toUpperCase();
  return platform.includes('MAC') || String(navigator.userAgent || '').includes('Mac');
}

// Name of the command key shown in menus and shortcut lists.
export function modKeyName() {
  return isMac() ? '⌘' : 'Ctrl';
}

export function isShown(el) {
  return !!el && el.isConnected && getComputedStyle(el).display !== 'none';
}
