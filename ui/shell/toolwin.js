// Tool windows: small pop-ups that size themselves to their content. They are
// rebuilt only by their own build function (never redrawn on size changes, so
// an opener's preselection survives).
import { popupPanels, buildPopupFrame, initPopupDrag, initPopupResize, raiseToTop, addPopup } from './panels.js';
import { openingRect, largestWindow, applyRect, openingTop } from './placement.js';

function callBuild(build, content) {
  if (typeof build !== 'function') return;
  try {
    build(content);
  } catch (err) {
    console.error('[kestrum] building a tool window failed:', err);
  }
}

export function _openToolWindow(id, title, width, build, preferredH) {
  const existing = popupPanels.find((p) => p.isConnected && p.getAttribute('data-analysis-mode') === id);
  if (existing) {
    callBuild(build, existing.querySelector(':scope > .popup-content'));
    raiseToTop(existing);
    return existing;
  }
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const x = Math.round(vw / 2);
  const y = Math.round(vh / 2);
  const w = Number(width) > 0 ? Number(width) : 320;
  const h = Number(preferredH) > 0
    ? Math.min(vh - 60, Number(preferredH))
    : Math.min(vh - 60, Math.max(220, Math.round(0.4 * vh)));
  const popup = buildPopupFrame(id, title);
  popup.classList.add('tool-window');
  const content = popup.querySelector(':scope > .popup-content');
  content.classList.add('tool-window-content');
  applyRect(popup, openingRect(x, y, w, h, vw, vh));
  addPopup(popup);
  initPopupDrag(popup);
  initPopupResize(popup);
  callBuild(build, content);

  requestAnimationFrame(() => {
    if (!popup.isConnected) return;
    const saved = { popupWidth: popup.style.width, contentWidth: content.style.width };
    popup.style.width = 'max-content';
    content.style.width = 'max-content';
    const natural = Math.max(content.scrollWidth, 200) + 24;
    popup.style.width = saved.popupWidth;
    content.style.width = saved.contentWidth;
    const nw = Math.max(200, Math.min(vw - 60, natural));
    const nh = Math.max(120, content.scrollHeight + 28 + 8);
    applyRect(popup, openingRect(x, y, nw, nh, vw, vh));
  });
  return popup;
}

export function _fitPopupToContent(contentElement) {
  requestAnimationFrame(() => {
    const popup = contentElement?.closest?.('.popup-panel');
    if (!popup) return;
    const vh = window.innerHeight;
    const savedHeight = contentElement.style.height;
    contentElement.style.height = 'auto';
    const scroll = contentElement.scrollHeight;
    contentElement.style.height = savedHeight;
    const height = Math.max(80, Math.min(largestWindow(window.innerWidth, vh).height, scroll + 30));
    const top = parseFloat(popup.style.top);
    const current = Number.isFinite(top) ? top : 100;
    popup.style.height = `${height}px`;
    popup.style.top = `${Math.max(openingTop(), Math.min(vh - height - 20, current))}px`;
  });
}
