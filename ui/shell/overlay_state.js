// The one overlay that may be up (placement, selection or export) and the
// open options a placement carries: what the window manager below it and the
// overlays drawn over it both end or read.

const TOL_MODES = new Set(['tol-studio', 'tol-table', 'tol-sensitivity', 'tol-monte-carlo']);

export const overlay = {
  active: false,
  kind: null,
  mode: null,
  start: 0,
  elements: [],
  strips: [],
  centres: [],
  frame: 0,
  onPick: null,
};

// The one-shot open options of the tolerance windows.
let tolStudioOpenOpts = null;

export function setTolStudioOpenOpts(options) {
  tolStudioOpenOpts = options ?? null;
}

export function peekTolStudioOpenOpts() {
  return tolStudioOpenOpts;
}

// Reading clears them.
export function takeTolStudioOpenOpts() {
  const options = tolStudioOpenOpts;
  tolStudioOpenOpts = null;
  return options;
}

export function storeOpenOptions(mode, options) {
  if (options && TOL_MODES.has(mode)) tolStudioOpenOpts = options;
}

export function isOverlayActive() {
  return overlay.active;
}

export function addOverlayElement(className, parent = document.body) {
  const el = document.createElement('div');
  el.className = className;
  parent.appendChild(el);
  overlay.elements.push(el);
  return el;
}

function onKey(e) {
  if (e.key !== 'Escape') return;
  e.preventDefault();
  cancelOverlay();
}

function onContextMenu(e) {
  e.preventDefault();
  cancelOverlay();
}

// Escape and a right click cancel the overlay from now on.
export function listenForCancel() {
  document.addEventListener('keydown', onKey, true);
  document.addEventListener('contextmenu', onContextMenu, true);
}

// Ends any overlay without a pick. A cancelled placement also drops the open
// options it stored, so they never reach a later, unrelated panel.
export function cancelOverlay() {
  if (overlay.active && overlay.kind === 'placement') setTolStudioOpenOpts(null);
  endOverlay();
}

// Ends any overlay; a no-op when none is active.
export function endOverlay() {
  if (overlay.frame) cancelAnimationFrame(overlay.frame);
  overlay.frame = 0;
  const wasActive = overlay.active;
  overlay.active = false;
  overlay.kind = null;
  overlay.mode = null;
  overlay.onPick = null;
  for (const el of overlay.elements) el.remove();
  overlay.elements = [];
  overlay.strips = [];
  overlay.centres = [];
  document.querySelectorAll('.overlay-glow, .overlay-centre, .overlay-scrim, .overlay-label, .overlay-hint')
    .forEach((el) => el.remove());
  if (wasActive) {
    document.removeEventListener('keydown', onKey, true);
    document.removeEventListener('contextmenu', onContextMenu, true);
  }
}
