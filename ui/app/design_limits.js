// What the engine accepts of a design, checked on a design file's text
// before any of it is parsed or built: a file beyond it is refused at once
// and the design on screen stays. Parsing and drawing a design of 50,000
// surfaces would hold the page for minutes, only for every analysis to be
// refused; the scan below stops at the first list that is too long.

// The engine's own list limits (surfaces per design, fields, wavelengths,
// coefficients per surface).
export const DESIGN_LIMITS = Object.freeze({
  surfaces: 10000, fields: 1000, wavelengths: 1000, coefficients: 1000,
});

// The largest design file the program saves (its write limit, in bytes): a
// larger file was not written by it. The native side refuses to read one
// (read_file's maxBytes), and a text longer than this is refused on its
// length alone (a text has no more characters than its file has bytes).
export const MAX_DESIGN_TEXT = 64 * 1024 * 1024;

// The lists that are counted, by their place in the file, with what they
// hold and the most elements taken (the object row is not sent: a design
// has one row more than surfaces).
const COUNTED = new Map([
  ['surfaces', ['surfaces', DESIGN_LIMITS.surfaces, DESIGN_LIMITS.surfaces + 1]],
  ['system.fields', ['fields', DESIGN_LIMITS.fields, DESIGN_LIMITS.fields]],
  ['system.wavelengths', ['wavelengths', DESIGN_LIMITS.wavelengths, DESIGN_LIMITS.wavelengths]],
  ['surfaces.[].asphereCoeffs', ['aspheric coefficients on one surface', DESIGN_LIMITS.coefficients, DESIGN_LIMITS.coefficients]],
  ['surfaces.[].oddCoeffs', ['odd aspheric terms on one surface', DESIGN_LIMITS.coefficients, DESIGN_LIMITS.coefficients]],
]);
// Keys deeper than this are not looked at.
const DEEPEST = 3;

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const OPEN_OBJECT = 0x7b;
const CLOSE_OBJECT = 0x7d;
const OPEN_LIST = 0x5b;
const CLOSE_LIST = 0x5d;
const COLON = 0x3a;
const COMMA = 0x2c;

// The index of the quote that ends the string opened at `start`, or -1.
function stringEnd(s, start) {
  let end = s.indexOf('"', start + 1);
  while (end > 0 && s.charCodeAt(end - 1) === BACKSLASH) {
    let k = end - 1;
    while (s.charCodeAt(k) === BACKSLASH) k -= 1;
    if ((end - 1 - k) % 2 === 0) break;  // an even run of backslashes escapes nothing
    end = s.indexOf('"', end + 1);
  }
  return end;
}

// A frame per open object or list: its path from the top ("surfaces.[]",
// null below DEEPEST), whether a key comes next (objects), the last key
// read, and for a counted list its entry of COUNTED and its commas.
function openFrame(top, depth, list) {
  let path = null;
  if (top === null) path = '';
  else if (depth <= DEEPEST && top.path !== null) {
    const inner = top.list ? '[]' : top.key;
    path = top.path ? `${top.path}.${inner}` : inner;
  }
  const counted = list && path !== null ? COUNTED.get(path) ?? null : null;
  return { list, path, depth, expectKey: !list, key: '', counted, commas: 0 };
}

// Why a design file's text is beyond what the program takes, or null.
// Reads only the structure of the text (no value is built) and stops at
// the first list past its limit. A text that is not JSON answers null here
// and is refused by the parser after.
export function designTextOverLimit(text) {
  const s = String(text ?? '');
  if (s.length > MAX_DESIGN_TEXT) {
    return `the file holds ${s.length} characters; a design file holds at most ${MAX_DESIGN_TEXT} (64 MiB)`;
  }
  const stack = [];
  let top = null;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c === QUOTE) {
      const end = stringEnd(s, i);
      if (end < 0) return null;
      if (top !== null && top.expectKey) top.key = top.depth < DEEPEST ? s.slice(i + 1, end) : '';
      i = end;
    } else if (c === COMMA) {
      if (top === null) continue;
      if (!top.list) top.expectKey = true;
      else if (top.counted !== null && (top.commas += 1) >= top.counted[2]) {
        const [what, limit] = top.counted;
        return `the design has more than ${limit} ${what}; at most ${limit} are allowed`;
      }
    } else if (c === COLON) {
      if (top !== null) top.expectKey = false;
    } else if (c === OPEN_OBJECT || c === OPEN_LIST) {
      top = openFrame(top, stack.length, c === OPEN_LIST);
      stack.push(top);
    } else if (c === CLOSE_OBJECT || c === CLOSE_LIST) {
      stack.pop();
      top = stack.length > 0 ? stack[stack.length - 1] : null;
    }
  }
  return null;
}
