// A table body that holds only the lines in view, and a margin of lines
// around them, of a list that may run to tens of thousands: building every
// line of a 10,000-surface design would hold the page for seconds on each
// edit. Two spacer bodies, before and after the real one, stand in for the
// lines not built, so the scroll bar reads as for the whole list. A list
// short enough to fit in the margin is built whole and no spacer is added:
// the body then holds every line, as a plain table would.

// Lines built beyond each edge of the view.
export const LINE_MARGIN = 40;
// What a line measures until one has been laid out (the table's 24 px cells).
const FIRST_LINE_HEIGHT = 24;

function newSpacer(cls) {
  const body = document.createElement('tbody');
  body.className = `row-spacer ${cls}`;
  body.setAttribute('aria-hidden', 'true');
  const tr = document.createElement('tr');
  tr.style.cssText = 'background:transparent;pointer-events:none';
  const td = document.createElement('td');
  td.colSpan = 99;
  td.style.cssText = 'padding:0;border:0;height:0';
  tr.appendChild(td);
  body.appendChild(tr);
  return body;
}

// Sets the height of the spacer before or after `tbody`; a spacer of no
// height leaves the table.
function placeSpacer(tbody, before, height) {
  const cls = before ? 'rows-before' : 'rows-after';
  const existing = tbody.parentElement?.querySelector(`:scope > tbody.${cls}`) ?? null;
  if (!(height > 0)) { existing?.remove(); return; }
  const body = existing ?? newSpacer(cls);
  const td = body.firstChild.firstChild;
  const text = `${Math.round(height)}px`;
  if (td.style.height !== text) td.style.height = text;
  if (!existing) tbody.insertAdjacentElement(before ? 'beforebegin' : 'afterend', body);
}

// `scroller` is the element that scrolls the table; `buildLine(i)` answers
// the <tr> of line i; `pinned()` the line to keep with its neighbours (-1:
// none). The lines themselves are given by setLines(count).
export class VirtualRows {
  constructor(tbody, scroller, buildLine, pinned = () => -1) {
    this.tbody = tbody;
    this.pinned = pinned;
    this.scroller = scroller;
    this.buildLine = buildLine;
    this.count = 0;
    this.first = 0;          // the first line built
    this.lineHeight = FIRST_LINE_HEIGHT;
    // Read from scroll and resize events, when the page is laid out anyway:
    // reading them while a refresh changes the page would lay it out at once.
    this.scrollTop = scroller ? scroller.scrollTop : 0;
    this.viewHeight = scroller ? scroller.clientHeight : 0;
    if (!scroller) return;
    // A body no longer shown (its panel now draws something else) builds nothing.
    scroller.addEventListener('scroll', () => {
      this.scrollTop = scroller.scrollTop;
      if (!this.tbody.isConnected) return;
      this.measureLine();
      this.render(false);
    }, { passive: true });
    if (typeof ResizeObserver === 'function') {
      new ResizeObserver(() => {
        this.viewHeight = scroller.clientHeight;
        if (!this.tbody.isConnected) return;
        this.measureLine();
        this.render(false);
      }).observe(scroller);
    }
  }

  // Builds into another body (a copy drawn again), from nothing.
  useBody(tbody) {
    this.tbody = tbody;
    this.first = 0;
  }

  // The lines built now: [first, first + built).
  get built() { return this.tbody.children.length; }

  // The height of a line as laid out (from a scroll or resize event).
  measureLine() {
    const rows = this.tbody.children;
    if (rows.length < 2) return;
    const top = rows[0].getBoundingClientRect().top;
    const bottom = rows[rows.length - 1].getBoundingClientRect().bottom;
    const height = (bottom - top) / rows.length;
    if (height > 0 && Math.abs(height - this.lineHeight) > 0.01) this.lineHeight = height;
  }

  // The range of lines to build for the current view, widened to keep the
  // lines beside the pinned one (the selection) built while it is: the arrow
  // keys step from it to its neighbours. It starts on an even line, so that
  // the odd/even striping of the body matches the whole list's.
  wanted() {
    const h = this.lineHeight;
    const shown = Math.ceil(Math.max(this.viewHeight, h) / h) + 1;
    const top = Math.max(0, Math.min(Math.floor(this.scrollTop / h), this.count - shown));
    let first = Math.max(0, top - LINE_MARGIN);
    let last = Math.min(this.count, top + shown + LINE_MARGIN);
    const pinned = this.pinned();
    if (pinned >= first && pinned < last) {
      first = Math.max(0, Math.min(first, pinned - 2));
      last = Math.min(this.count, Math.max(last, pinned + 3));
    }
    return [first - (first % 2), last];
  }

  // A new list of `count` lines: every line in view is built again; a line
  // that reads as before keeps its element (an edit's input stays put, and
  // the page lays out only what changed).
  setLines(count) {
    this.count = count;
    this.render(true);
  }

  // Builds the lines of the current view. `fresh`: the lines' content may
  // have changed; otherwise only lines coming into view are built.
  render(fresh) {
    const [first, last] = this.wanted();
    const oldFirst = this.first;
    const oldLast = this.first + this.built;
    if (!fresh && first === oldFirst && last === oldLast) {
      this.placeSpacers(last);  // the line height may have been measured anew
      return;
    }
    const shown = [...this.tbody.children];
    // A line leaving the view takes a cell edit with it: it is committed first.
    for (let i = oldFirst; i < oldLast; i++) {
      if (i >= first && i < last) continue;
      const active = shown[i - oldFirst].querySelector('.cell-edit-input');
      if (active && active === document.activeElement) active.blur();
    }
    const rows = [];
    for (let i = first; i < last; i++) {
      const old = i >= oldFirst && i < oldLast ? shown[i - oldFirst] : null;
      if (old && !fresh) { rows.push(old); continue; }
      const row = this.buildLine(i);
      rows.push(old && old.outerHTML === row.outerHTML ? old : row);
    }
    this.reconcile(shown, rows);
    this.first = first;
    this.placeSpacers(last);
  }

  // The spacers stand in for the lines before `first` and from `last` on.
  placeSpacers(last) {
    placeSpacer(this.tbody, true, this.first * this.lineHeight);
    placeSpacer(this.tbody, false, (this.count - last) * this.lineHeight);
  }

  // Puts `rows` in the body, moving no element that stays where it was.
  reconcile(shown, rows) {
    const keep = new Set(rows);
    for (const row of shown) if (!keep.has(row)) row.remove();
    let at = this.tbody.firstChild;
    for (const row of rows) {
      if (row === at) { at = at.nextSibling; continue; }
      this.tbody.insertBefore(row, at);
    }
  }

  // Scrolls line i into view (as 'nearest' does) and builds it; answers its row.
  reveal(i) {
    if (!(i >= 0 && i < this.count)) return null;
    if (i < this.first || i >= this.first + this.built) {
      const h = this.lineHeight;
      const top = i * h;
      const target = top < this.scrollTop ? top : top + h - this.viewHeight;
      this.scrollTop = Math.max(0, target);
      this.render(false);
      if (this.scroller) this.scroller.scrollTop = this.scrollTop;
    }
    return this.tbody.children[i - this.first] ?? null;
  }
}
