// Helpers of the window-placement tests: the two window sizes the page is
// made for, and what of a pop-up cannot be reached.
export const SMALL = { width: 1280, height: 720 };
export const LARGE = { width: 1400, height: 900 };

// What of a window cannot be reached: the window itself outside the browser
// window, or a control (close mark, resize grip, button, field) cut off by
// the window's edge or the browser window's, unless it sits in a scroll
// area that is itself whole (then it is reached by scrolling).
export function unreachable(popup) {
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const box = popup.getBoundingClientRect();
  const within = (r, b) => r.left >= b.left - 0.5 && r.top >= b.top - 0.5 && r.right <= b.right + 0.5 && r.bottom <= b.bottom + 0.5;
  const view = { left: 0, top: 0, right: vw, bottom: vh };
  const where = (r) => `${Math.round(r.left)},${Math.round(r.top)}–${Math.round(r.right)},${Math.round(r.bottom)}`;
  const out = [];
  if (!within(box, view)) out.push(`window at ${where(box)}`);
  for (const el of popup.querySelectorAll('button, input, select, textarea, .cdrop-btn, .popup-resize-handle')) {
    let r = el.getBoundingClientRect();
    if (!r.width || !r.height || getComputedStyle(el).visibility === 'hidden') continue;
    for (let node = el.parentElement; node && node !== popup; node = node.parentElement) {
      const cs = getComputedStyle(node);
      const scrolls = (/(auto|scroll)/.test(cs.overflowY) && node.scrollHeight > node.clientHeight + 1)
        || (/(auto|scroll)/.test(cs.overflowX) && node.scrollWidth > node.clientWidth + 1);
      if (scrolls) { r = node.getBoundingClientRect(); break; }
    }
    if (!within(r, box) || !within(r, view)) {
      out.push(`${el.tagName.toLowerCase()}.${el.className} "${el.textContent.trim().slice(0, 30)}" at ${where(r)}`);
    }
  }
  return out;
}

// The top a window opens at: 4 px below the ribbon, so that the ribbon's
// buttons stay in reach.
export const openingTop = (page) => page.evaluate(() => Math.round(document.getElementById('ribbon').getBoundingClientRect().bottom) + 4);

export const popupRect = (locator) => locator.evaluate((p) => {
  const r = p.getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height };
});
