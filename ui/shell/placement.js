// Where pop-ups and tool windows stand: every rule here keeps a window fully
// inside the browser window, so its title bar, buttons and resize grip stay
// reachable whatever the window size and wherever the user clicked.

// Margins a window opens with: clear of the window's left, right and bottom
// edges, and of the ribbon, whose buttons (the optimiser's Stop among them)
// stay in reach whatever opens; 40 px from the top when there is no ribbon.
const OPEN_MARGIN = { left: 20, top: 40, right: 20, bottom: 20 };
// Smallest size a pop-up is resized to (the stylesheet's minimum too).
export const MIN_POPUP = { width: 240, height: 160 };

const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));

// The top margin a window opens with: just below the ribbon.
export function openingTop() {
  const ribbon = typeof document === 'undefined' ? null : document.getElementById('ribbon');
  const bottom = ribbon ? ribbon.getBoundingClientRect().bottom : 0;
  return Math.max(OPEN_MARGIN.top, Math.round(bottom) + 4);
}

// The largest window that fits inside a vw × vh window with the opening
// margins, `top` the top one.
export function largestWindow(vw, vh, top = openingTop()) {
  return {
    width: Math.max(MIN_POPUP.width, vw - OPEN_MARGIN.left - OPEN_MARGIN.right),
    height: Math.max(MIN_POPUP.height, vh - top - OPEN_MARGIN.bottom),
  };
}

// A window of about `width` × `height` centred on (x, y): shrunk to fit and
// moved inside the opening margins. Answers whole pixels.
export function openingRect(x, y, width, height, vw, vh, top = openingTop()) {
  const most = largestWindow(vw, vh, top);
  const w = Math.round(Math.min(width, most.width));
  const h = Math.round(Math.min(height, most.height));
  return {
    width: w,
    height: h,
    left: clamp(Math.round(x) - Math.round(w / 2), OPEN_MARGIN.left, vw - w - OPEN_MARGIN.right),
    top: clamp(Math.round(y) - Math.round(h / 2), top, vh - h - OPEN_MARGIN.bottom),
  };
}

// Where a dragged window of `width` × `height` may stand: fully inside.
export function dragPosition(left, top, width, height, vw, vh) {
  return { left: clamp(left, 0, Math.max(0, vw - width)), top: clamp(top, 0, Math.max(0, vh - height)) };
}

// A size dragged with the grip: at least the minimum, and never past the
// window's right or bottom edge.
export function gripSize(width, height, left, top, vw, vh) {
  return {
    width: clamp(width, MIN_POPUP.width, Math.max(MIN_POPUP.width, vw - left)),
    height: clamp(height, MIN_POPUP.height, Math.max(MIN_POPUP.height, vh - top)),
  };
}

// An open window after the browser window changed size: shrunk when it no
// longer fits, then moved just enough to be inside again. A window that
// still fits stays where it is.
export function keptInside(rect, vw, vh) {
  const most = largestWindow(vw, vh);
  const width = Math.min(rect.width, most.width);
  const height = Math.min(rect.height, most.height);
  return { width, height, ...dragPosition(rect.left, rect.top, width, height, vw, vh) };
}

// Applies a rect's set keys to an element's inline style, in pixels.
export function applyRect(el, rect) {
  for (const key of ['left', 'top', 'width', 'height']) {
    if (rect[key] !== undefined) el.style[key] = `${Math.round(rect[key])}px`;
  }
}

// Moves (and if need be shrinks) an open window back inside the browser window.
export function keepWindowInside(el) {
  if (!el?.isConnected) return;
  const r = el.getBoundingClientRect();
  const next = keptInside({ left: r.left, top: r.top, width: r.width, height: r.height },
    window.innerWidth, window.innerHeight);
  if (next.width !== r.width) el.style.width = `${Math.round(next.width)}px`;
  if (next.height !== r.height) el.style.height = `${Math.round(next.height)}px`;
  if (next.left !== r.left) el.style.left = `${Math.round(next.left)}px`;
  if (next.top !== r.top) el.style.top = `${Math.round(next.top)}px`;
}

// A menu opened from an anchor (its rect): below it when it fits, else on
// the side with more room, its height capped to that room (the menu then
// scrolls); its left edge moved so that it ends inside the window.
export function menuPlacement(anchor, menuWidth, menuHeight, vw, vh, gap = 2, edge = 4) {
  const below = vh - edge - (anchor.bottom + gap);
  const above = anchor.top - gap - edge;
  const downward = menuHeight <= below || below >= above;
  const room = Math.max(0, downward ? below : above);
  const height = Math.min(menuHeight, room);
  return {
    left: clamp(anchor.left, edge, Math.max(edge, vw - menuWidth - edge)),
    top: downward ? anchor.bottom + gap : anchor.top - gap - height,
    maxHeight: room,
  };
}
