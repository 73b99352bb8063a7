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
export function setStatus(text) {
  const el = document.getElementById('status-ready-text');
  if (!el) return;
  el.textContent = String(text);
  el.style.color = text === 'Ready' ? STATUS_READY_COLOR : STATUS_BUSY_COLOR;
}

// A transient message that falls back to "Ready" after `ms` milliseconds.
export function flashStatus(text, ms) {
  setStatus(text);
  setTimeout(() => setStatus('Ready'), ms);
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
