// The geometry of the 2D layout that does not depend on the drawing: the
// axial position of every row, the lens elements the rows form, and which
// elements and air gaps cross (what the layout marks, and what an answer is
// checked for before it replaces the design).
import { design, surfaceName } from '../app/model.js';
import { isNum } from './dom.js';

export const isMirror = (g) => typeof g === 'string' && g.toUpperCase() === 'MIRROR';
export const hasGlass = (r) => !!r && typeof r.glass === 'string' && r.glass !== '' && !isMirror(r.glass);

export function layoutSag(y, R) {
  if (!isNum(R) || R === 0 || Math.abs(R) > 1e8) return 0;
  const h = Math.min(Math.abs(y), 0.999 * Math.abs(R));
  return R - Math.sign(R) * Math.sqrt(R * R - h * h);
}

// Axial position of every row: the first optical row at 0, the object row
// before it by its distance when the fields are object heights.
export function axialPositions(rows, heights) {
  const z = new Array(rows.length).fill(0);
  let run = 0;
  let objIndex = -1;
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i];
    if (r.isObj) {
      objIndex = i;
      z[i] = heights && isNum(r.thick) ? -r.thick : 0;
      continue;
    }
    z[i] = run;
    if (!r.isImg && isNum(r.thick)) run += r.thick;
  }
  return { z, run, objIndex };
}

// The lens elements of the rows. Each surface followed by glass starts an
// element that ends where the medium changes: a cemented group holds one
// element per glass, while a surface inside one medium (a stop in the glass)
// stays inside its element. An element records its front, last and rear rows
// (rear -1 when the glass runs to the end), its number, the heights its faces
// are drawn to, and crossAt: the height at which its thickness reaches zero
// (0 on the axis), -1 when it stays positive. `covered` holds the rows drawn
// as part of an element.
export function lensElements(rows, z) {
  const elements = [];
  const covered = new Set();
  let count = 0;
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i];
    if (r.isObj || r.isImg || covered.has(i) || !hasGlass(r)) continue;
    let j = i;
    while (j + 2 < rows.length && !rows[j + 1].isImg && rows[j + 1].glass === r.glass) j += 1;
    const rearIndex = j + 1 < rows.length ? j + 1 : -1;
    for (let m = i; m <= j; m++) covered.add(m);
    if (rearIndex < 0) {
      elements.push({ front: i, last: j, rear: -1 });
      continue;
    }
    const rear = rows[rearIndex];
    count += 1;
    const sdE = Math.max(isNum(r.sd) ? r.sd : 0, isNum(rear.sd) ? rear.sd : 0);
    // A surface too strongly curved for the element's height is drawn to
    // its own semi-diameter; the edges then join the two rims.
    const reach = (row) => (isNum(row.radius) && row.radius !== 0 && sdE >= 0.999 * Math.abs(row.radius)
      ? Math.min(isNum(row.sd) ? row.sd : 0, 0.999 * Math.abs(row.radius)) : sdE);
    const sdF = reach(r);
    const sdR = reach(rear);
    const thickness = (y) => (z[rearIndex] - z[i]) + layoutSag(y, rear.radius) - layoutSag(y, r.radius);
    const sdC = Math.min(sdF, sdR);
    let crossAt = -1;
    if (!(thickness(0) > 0)) crossAt = 0;
    else if (!(thickness(sdC) > 0)) {
      let lo = 0; let hi = sdC;
      for (let k = 0; k < 40; k++) {
        const mid = (lo + hi) / 2;
        if (thickness(mid) > 0) lo = mid; else hi = mid;
      }
      crossAt = (lo + hi) / 2;
    }
    elements.push({ front: i, last: j, rear: rearIndex, number: count, sdE, sdF, sdR, crossAt });
    if (!hasGlass(rear) || isMirror(rear.glass)) covered.add(rearIndex);
  }
  return { elements, covered };
}

// The gaps outside glass whose two surfaces cross, along the light
// (reversed after every mirror). Strict (what an answer is checked for): every
// gap from a surface to the next (the object left out), on the axis and at the
// larger of the two semi-diameters. Drawn (what the layout flags): the air
// between one element's rear face and the next element's front face, surfaces
// such as a stop in between counted by their thickness only, wherever the two
// faces are both drawn (the axis up to the smaller semi-diameter). A gap is
// named by the elements on either side, or by the surface where there is none
// ("air gap L1–L2"). Answers [row before the gap, name] pairs.
export function crossedAirGaps(rows, z, elements, { drawn = false } = {}) {
  return drawn ? crossedGapsBetweenElements(rows, z, elements) : crossedGapsStrict(rows, z, elements);
}

function crossedGapsBetweenElements(rows, z, elements) {
  const closed = elements.filter((e) => e.rear >= 0);
  // mirrors[i]: the mirrors among rows 0 … i, counted once for all gaps.
  const mirrors = [];
  rows.forEach((r, i) => { mirrors.push((i > 0 ? mirrors[i - 1] : 0) + (isMirror(r.glass) ? 1 : 0)); });
  const out = [];
  for (let k = 0; k + 1 < closed.length; k++) {
    const a = closed[k].rear;
    const b = closed[k + 1].front;
    if (!(b > a) || hasGlass(rows[a])) continue;
    const along = mirrors[a] % 2 === 0 ? 1 : -1;
    if (mirrors[b - 1] !== mirrors[a]) continue;
    const sdA = isNum(rows[a].sd) ? rows[a].sd : 0;
    const sdB = isNum(rows[b].sd) ? rows[b].sd : 0;
    const h = Math.min(sdA, sdB);
    const gap = (y) => along * ((z[b] - z[a]) + layoutSag(y, rows[b].radius) - layoutSag(y, rows[a].radius));
    let crossed = false;
    for (let s = 0; s <= 16 && !crossed; s++) crossed = gap((h * s) / 16) < -1e-9;
    if (crossed) out.push([a, `air gap L${closed[k].number}–L${closed[k + 1].number}`]);
  }
  return out;
}

function crossedGapsStrict(rows, z, elements) {
  const endingAt = new Map();
  const startingAt = new Map();
  for (const e of elements) {
    if (e.rear < 0) continue;
    endingAt.set(e.rear, `L${e.number}`);
    startingAt.set(e.front, `L${e.number}`);
  }
  const out = [];
  let along = 1;
  for (let i = 0; i + 1 < rows.length; i++) {
    const a = rows[i];
    const b = rows[i + 1];
    if (isMirror(a.glass)) along = -along;
    if (a.isObj || hasGlass(a) || b.isImg) continue;
    const h = Math.max(isNum(a.sd) ? a.sd : 0, isNum(b.sd) ? b.sd : 0);
    const gap = (y) => along * ((z[i + 1] - z[i]) + layoutSag(y, b.radius) - layoutSag(y, a.radius));
    if (gap(0) < -1e-9 || gap(h) < -1e-9) {
      out.push([i, `air gap ${endingAt.get(i) ?? surfaceName(i, rows)}–${startingAt.get(i + 1) ?? surfaceName(i + 1, rows)}`]);
    }
  }
  return out;
}

export const crossedLenses = (elements) => elements.filter((e) => e.rear >= 0 && e.crossAt >= 0).map((e) => [e.front, `L${e.number}`]);

// Everything that crosses in any list of rows, in order along the axis: the
// elements ("L1") whose faces meet within their height and the crossed air
// gaps; what an answer is checked for before it replaces the design. (The
// layout marks the elements only: at the larger semi-diameter, a gap whose
// smaller surface nests inside the other's rim counts as crossed.)
export function crossedElements(rows = design.surfaceData) {
  const { z } = axialPositions(rows, false);
  const { elements } = lensElements(rows, z);
  return [...crossedLenses(elements), ...crossedAirGaps(rows, z, elements)]
    .sort((p, q) => p[0] - q[0]).map(([, name]) => name);
}
