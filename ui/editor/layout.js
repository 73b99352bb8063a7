// The 2D layout: the design in side view (lens elements, mirrors, stop and
// image), the traced rays per field, the crossed-surfaces warning, and the
// view (wheel zoom, drag pan, framing). Horizontal and vertical scales are
// fitted separately, so the drawing is not to scale.
import { design, unitScale, surfaceName, COLORS } from '../app/model.js';
import { caches } from '../app/refresh.js';
import { isNum } from './dom.js';
import { getGlassType } from './ops.js';

const H = 400;
const ZOOM_MIN = 0.2;
const ZOOM_MAX = 20;

export const view = {
  zoom: 1,
  panX: 0,
  panY: 0,
  lastWidth: 0,
  base: null,                 // [x, y, w, h] of the main drawing
  boxes: { system: null, all: null },
  labels: [],                 // { text, x } in drawing units
};

const isMirror = (g) => typeof g === 'string' && g.toUpperCase() === 'MIRROR';
const hasGlass = (r) => !!r && typeof r.glass === 'string' && r.glass !== '' && !isMirror(r.glass);
// A tenth of a drawing unit (about a tenth of a pixel) is plenty for SVG text.
const f2 = (v) => String(Math.round(v * 10) / 10);

export function layoutSag(y, R) {
  if (!isNum(R) || R === 0 || Math.abs(R) > 1e8) return 0;
  const h = Math.min(Math.abs(y), 0.999 * Math.abs(R));
  return R - Math.sign(R) * Math.sqrt(R * R - h * h);
}

// Axial position of every row: the first optical row at 0, the object row
// before it by its distance when the fields are object heights.
function axialPositions(rows, heights) {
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
function lensElements(rows, z) {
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
function crossedAirGaps(rows, z, elements, { drawn = false } = {}) {
  return drawn ? crossedGapsBetweenElements(rows, z, elements) : crossedGapsStrict(rows, z, elements);
}

function crossedGapsBetweenElements(rows, z, elements) {
  const closed = elements.filter((e) => e.rear >= 0);
  const out = [];
  for (let k = 0; k + 1 < closed.length; k++) {
    const a = closed[k].rear;
    const b = closed[k + 1].front;
    if (!(b > a) || hasGlass(rows[a])) continue;
    let along = 1;
    let mirrored = false;
    for (let m = 0; m <= a; m++) if (isMirror(rows[m].glass)) along = -along;
    for (let m = a + 1; m < b; m++) if (isMirror(rows[m].glass)) mirrored = true;
    if (mirrored) continue;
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

const crossedLenses = (elements) => elements.filter((e) => e.rear >= 0 && e.crossAt >= 0).map((e) => [e.front, `L${e.number}`]);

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

let gradientSerial = 0;

// Draws the design into `svg` at width W; answers the drawing's bookkeeping.
// The label of the object or image plane: above the plane's top end, or
// where the drawing has no room above it, beside that end (`side` 1: to the
// right, -1: to the left), so that no edge of the drawing cuts it off.
function planeLabel(cls, x, top, text, side) {
  const attrs = `class="${cls}" fill="#A0A0A0" font-size="10"`;
  if (top - 4 >= 12) return `<text ${attrs} x="${f2(x)}" y="${f2(top - 4)}" text-anchor="middle">${text}</text>`;
  const anchor = side > 0 ? 'start' : 'end';
  return `<text ${attrs} x="${f2(x + 4 * side)}" y="${f2(Math.max(top, 0) + 10)}" text-anchor="${anchor}">${text}</text>`;
}

function drawInto(svg, W) {
  const rows = design.surfaceData;
  const st = design.systemState;
  const sc = unitScale(st);
  const heights = st.fieldType === 'object_height';
  const out = [];
  const defs = [];
  const gid = `lg${++gradientSerial}`;

  const { z, run, objIndex } = axialPositions(rows, heights);
  let minZ = Math.min(run, ...z);
  let maxZ = Math.max(run, ...z);
  if (!isNum(minZ)) minZ = 0;
  if (!isNum(maxZ)) maxZ = 0;
  const zSpan = maxZ - minZ || 1;
  let maxSD = 1;
  for (const r of rows) if (!r.isObj && isNum(r.sd)) maxSD = Math.max(maxSD, Math.abs(r.sd));

  const lm = 0.12 * W;
  const rm = 0.06 * W;
  const sx = (W - lm - rm) / zSpan;
  const sy = (0.38 * H) / maxSD;
  const X = (zz) => lm + (zz - minZ) * sx;
  const Y = (yy) => H / 2 - yy * sy;
  const arcPts = (zv, R, s, from = -s, to = s) => {
    const pts = [];
    for (let k = 0; k <= 32; k++) {
      const y = from + ((to - from) * k) / 32;
      pts.push([X(zv + layoutSag(y, R)), Y(y)]);
    }
    return pts;
  };
  const pl = (pts) => pts.map(([x, y]) => `${f2(x)},${f2(y)}`).join(' ');

  out.push(`<line class="axis" x1="-100000" y1="${H / 2}" x2="100000" y2="${H / 2}" stroke="#484848" stroke-dasharray="10 5" stroke-width="1"/>`);

  // Elements.
  const { elements, covered } = lensElements(rows, z);
  const byFront = new Map(elements.map((e) => [e.front, e]));
  // Elements whose faces meet, and air gaps whose faces cross: both drawn in
  // the crossed colour and named in the status bar, in order along the axis.
  const crossedGaps = crossedAirGaps(rows, z, elements, { drawn: true });
  const crossed = [...crossedLenses(elements), ...crossedGaps].sort((p, q) => p[0] - q[0]).map(([, name]) => name);
  const besideCrossedGap = new Set();
  for (const [a] of crossedGaps) {
    const k = elements.findIndex((e) => e.rear === a);
    if (k >= 0) besideCrossedGap.add(elements[k].front);
    const next = elements.slice(k + 1).find((e) => e.rear >= 0);
    if (next) besideCrossedGap.add(next.front);
  }
  const labels = [];
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i];
    if (r.isObj || r.isImg) continue;
    const element = byFront.get(i);
    if (!element && covered.has(i)) continue;
    if (element) {
      if (element.rear < 0) {
        out.push(`<polyline class="lens-front-only" points="${pl(arcPts(z[i], r.radius, r.sd || 0))}" fill="none" stroke="#6A8FAF" stroke-width="1"/>`);
        continue;
      }
      const { last: j, rear: rearIndex, number: elementCount, sdE, sdF, sdR, crossAt } = element;
      const rear = rows[rearIndex];
      const zf = z[i];
      const zr = z[rearIndex];
      let colour = getGlassType(r.glass) === 'warning' ? '#AF8F6A' : '#6A8FAF';
      if (crossAt >= 0 || besideCrossedGap.has(i)) colour = '#CC4444';
      const front = arcPts(zf, r.radius, sdF);
      const back = arcPts(zr, rear.radius, sdR);
      out.push(`<polygon class="lens-fill" points="${pl([...front, ...back.slice().reverse()])}" fill="rgba(180,215,255,0.10)" stroke="none"/>`);
      for (let m = i + 1; m <= j; m++) {
        const sdM = Math.min(sdE, isNum(rows[m].radius) && rows[m].radius !== 0 ? 0.999 * Math.abs(rows[m].radius) : sdE);
        out.push(`<polyline class="lens-inner" points="${pl(arcPts(z[m], rows[m].radius, sdM))}" fill="none" stroke="rgba(180,215,255,0.35)" stroke-width="0.9"/>`);
      }
      const attrs = `fill="none" stroke="${colour}" stroke-width="1.4" data-elem="${elementCount}"`;
      out.push(`<polyline class="lens-outline lens-front" points="${pl(front)}" ${attrs}/>`);
      out.push(`<polyline class="lens-outline lens-rear" points="${pl(back)}" ${attrs}/>`);
      out.push(`<line class="lens-outline lens-edge" x1="${f2(front[32][0])}" y1="${f2(front[32][1])}" x2="${f2(back[32][0])}" y2="${f2(back[32][1])}" ${attrs}/>`);
      out.push(`<line class="lens-outline lens-edge" x1="${f2(front[0][0])}" y1="${f2(front[0][1])}" x2="${f2(back[0][0])}" y2="${f2(back[0][1])}" ${attrs}/>`);
      if (crossAt > 0) {
        for (const yy of [crossAt, -crossAt]) {
          out.push(`<line class="cross-mark" x1="${f2(Math.min(X(zf), X(zr)) - 3)}" y1="${f2(Y(yy))}" x2="${f2(Math.max(X(zf), X(zr)) + 3)}" y2="${f2(Y(yy))}" stroke="#FF6B6B" stroke-dasharray="2 2" opacity="0.8" stroke-width="1"/>`);
        }
      }
      labels.push({ text: `L${elementCount}`, x: X((zf + zr) / 2) });
      continue;
    }
    if (isMirror(r.glass)) {
      const sd = isNum(r.sd) ? r.sd : 0;
      const inner = isNum(r.innerSd) ? r.innerSd : 0;
      if (inner > 0 && inner < sd) {
        out.push(`<polyline class="mirror-arm" points="${pl(arcPts(z[i], r.radius, sd, inner, sd))}" fill="none" stroke="#C0C0C0" stroke-width="2"/>`);
        out.push(`<polyline class="mirror-arm" points="${pl(arcPts(z[i], r.radius, sd, -sd, -inner))}" fill="none" stroke="#C0C0C0" stroke-width="2"/>`);
        for (const yy of [inner, -inner]) {
          const x = X(z[i] + layoutSag(yy, r.radius));
          out.push(`<line class="mirror-tick" x1="${f2(x - 2)}" y1="${f2(Y(yy))}" x2="${f2(x + 2)}" y2="${f2(Y(yy))}" stroke="#C0C0C0" stroke-width="2" opacity="0.6"/>`);
        }
      } else {
        out.push(`<polyline class="mirror" points="${pl(arcPts(z[i], r.radius, sd))}" fill="none" stroke="#C0C0C0" stroke-width="2"/>`);
      }
      continue;
    }
    if (isNum(r.radius) && r.radius !== 0) {
      out.push(`<polyline class="air-surface" points="${pl(arcPts(z[i], r.radius, isNum(r.sd) ? r.sd : 0))}" fill="none" stroke="#666" stroke-width="1"/>`);
    }
  }

  const fieldsList = Array.isArray(st.fields) ? st.fields : [];
  const objRow = objIndex >= 0 ? rows[objIndex] : null;
  if (heights && objRow && z[objIndex] !== 0) {
    const half = Math.max(1, ...fieldsList.map((f) => Math.abs(f) / sc).filter(isNum)) * 1.2;
    out.push(`<line class="object-plane" x1="${f2(X(z[objIndex]))}" y1="${f2(Y(half))}" x2="${f2(X(z[objIndex]))}" y2="${f2(Y(-half))}" stroke="rgba(255,255,255,0.4)" stroke-width="1.5"/>`);
    out.push(planeLabel('object-label', X(z[objIndex]), Y(half), 'OBJ', -1));
  }

  // Rays.
  const optical = rows.filter((r) => !r.isObj);
  const opticalIndex = rows.map((r, i) => i).filter((i) => !rows[i].isObj);
  const stopIndex = rows.findIndex((r) => r.isSto);
  const stopZ = stopIndex >= 0 ? z[stopIndex] : NaN;
  const aptEPD = caches.aptEPD;
  let halfAp = isNum(aptEPD) && aptEPD > 0 ? aptEPD / 2 / sc : (stopIndex >= 0 && isNum(rows[stopIndex].sd) ? rows[stopIndex].sd : 0);
  if (!(halfAp > 0)) halfAp = 0;
  const objThick = objRow && isNum(objRow.thick) && objRow.thick > 0 ? objRow.thick : null;
  const tailZ = heights && objThick !== null ? -objThick : -0.35 * zSpan;
  let maxStopH = 0;
  let maxImgY = 0;
  const rayOpacity = (u) => 0.45 + 0.35 * (1 - Math.min(1, Math.abs(Number(u) || 0)));
  const fieldColour = (fi) => COLORS.FIELD[fi % 6];
  const tailGradient = (fi) => {
    const id = `${gid}-t${fi}`;
    defs.push(`<linearGradient id="${id}" gradientUnits="userSpaceOnUse" x1="${f2(X(tailZ))}" y1="0" x2="${f2(X(0))}" y2="0">`
      + `<stop offset="0" stop-color="${fieldColour(fi)}" stop-opacity="0"/><stop offset="1" stop-color="${fieldColour(fi)}" stop-opacity="1"/></linearGradient>`);
    return `url(#${id})`;
  };
  // Height of segment a-b at z = zc (null when the segment does not span it).
  const heightAt = (a, b, zc) => {
    const lo = Math.min(a[0], b[0]);
    const hi = Math.max(a[0], b[0]);
    if (!(zc >= lo && zc <= hi)) return null;
    if (b[0] === a[0]) return b[1];
    return a[1] + ((b[1] - a[1]) * (zc - a[0])) / (b[0] - a[0]);
  };

  const trace = caches.traceResult;
  const tracedFields = Array.isArray(trace?.fields) ? trace.fields : [];
  const surfaceZ = Array.isArray(trace?.surface_z) ? trace.surface_z : [];
  if (tracedFields.length > 0) {
    tracedFields.forEach((field, fi) => {
      const colour = fieldColour(fi);
      const angle = heights ? 0 : Number(field?.angle) || 0;
      const grad = heights && objThick !== null ? null : tailGradient(fi);
      for (const ray of Array.isArray(field?.rays) ? field.rays : []) {
        const ys = Array.isArray(ray?.y) ? ray.y : [];
        const valid = Array.isArray(ray?.valid_at) ? ray.valid_at : [];
        const n = Math.min(ys.length, surfaceZ.length, optical.length);
        const pts = [];
        for (let i = 0; i < n; i++) {
          // A height the engine could not give (null: the ray missed this
          // surface, or was already lost) ends the ray.
          const yv = ys[i] === null ? NaN : Number(ys[i]) / sc;
          const zs = Number(surfaceZ[i]) / sc;
          let zz = zs + layoutSag(yv, optical[i].radius);
          const prev = pts.length ? pts[pts.length - 1][0] : -Infinity;
          if (!isNum(zz) || zz < prev) zz = zs;
          if (!isNum(yv)) break;
          if (isNum(zz)) pts.push([zz, yv]);
          if (valid[i] === false) break;
        }
        if (!pts.length || Math.abs(pts[0][1]) > 3 * maxSD) continue;
        const opacity = rayOpacity(ray.pupil_u);
        if (halfAp > 0 && isNum(stopZ)) {
          for (let k = 0; k + 1 < pts.length; k++) {
            const hgt = heightAt(pts[k], pts[k + 1], stopZ);
            if (hgt === null) continue;
            maxStopH = Math.max(maxStopH, Math.abs(hgt));
            if (Math.abs(hgt) > halfAp + 1e-6) {
              pts.length = k + 1;
              pts.push([stopZ, hgt]);
            }
            break;
          }
        }
        const last = pts[pts.length - 1];
        maxImgY = Math.max(maxImgY, Math.abs(last[1]));
        // Tail.
        const first = pts[0];
        if (heights && objThick !== null) {
          const h0 = Number(field?.angle) / sc;
          out.push(`<line class="ray-tail" x1="${f2(X(-objThick))}" y1="${f2(Y(isNum(h0) ? h0 : 0))}" x2="${f2(X(first[0]))}" y2="${f2(Y(first[1]))}" stroke="${colour}" stroke-width="1" opacity="${opacity.toFixed(3)}"/>`);
        } else {
          const yTail = first[1] + Math.tan((angle * Math.PI) / 180) * (tailZ - first[0]);
          out.push(`<line class="ray-tail" x1="${f2(X(tailZ))}" y1="${f2(Y(yTail))}" x2="${f2(X(first[0]))}" y2="${f2(Y(first[1]))}" stroke="${grad}" stroke-width="1" opacity="${opacity.toFixed(3)}"/>`);
        }
        if (pts.length >= 2) {
          out.push(`<polyline class="ray" data-field="${fi}" points="${pl(pts.map(([zz, yy]) => [X(zz), Y(yy)]))}" fill="none" stroke="${colour}" stroke-width="1" opacity="${opacity.toFixed(3)}"/>`);
        }
      }
    });
  } else if (labels.length > 0) {
    const stop = stopIndex >= 0 ? rows[stopIndex] : null;
    const epr = stop && isNum(stop.sd) ? Math.min(stop.sd, 2 * maxSD) : 0.5 * maxSD;
    const imgIndex = rows.findIndex((r) => r.isImg);
    const zEnd = imgIndex >= 0 ? z[imgIndex] : maxZ;
    fieldsList.forEach((fv, fi) => {
      const colour = fieldColour(fi);
      const angle = heights ? 0 : Number(fv) || 0;
      const t = Math.tan((angle * Math.PI) / 180);
      const grad = heights ? null : tailGradient(fi);
      for (let i = 0; i < 9; i++) {
        const u = -1 + (2 * i) / 8;
        const y0 = u * epr;
        const opacity = rayOpacity(u);
        out.push(`<line class="ray" data-field="${fi}" x1="${f2(X(0))}" y1="${f2(Y(y0))}" x2="${f2(X(zEnd))}" y2="${f2(Y(y0 + t * zEnd))}" stroke="${colour}" stroke-width="1" opacity="${opacity.toFixed(3)}"/>`);
        if (grad) out.push(`<line class="ray-tail" x1="${f2(X(tailZ))}" y1="${f2(Y(y0 + t * tailZ))}" x2="${f2(X(0))}" y2="${f2(Y(y0))}" stroke="${grad}" stroke-width="1" opacity="${opacity.toFixed(3)}"/>`);
        maxImgY = Math.max(maxImgY, Math.abs(y0 + t * zEnd));
      }
    });
  }

  // Stop and image.
  if (stopIndex >= 0) {
    const top = 1.3 * Math.max(halfAp, maxStopH);
    const x = f2(X(stopZ));
    for (const sgn of [1, -1]) {
      out.push(`<line class="stop-marker" x1="${x}" y1="${f2(Y(sgn * top))}" x2="${x}" y2="${f2(Y(sgn * halfAp))}" stroke="${COLORS.WARNING}" stroke-width="1.5" stroke-dasharray="3 2" opacity="0.7"/>`);
    }
  }
  const imgIndex = rows.findIndex((r) => r.isImg);
  let imgHalf = 0;
  if (imgIndex >= 0) {
    const img = rows[imgIndex];
    imgHalf = 1.3 * Math.max(isNum(img.sd) ? img.sd : 0, maxImgY);
    if (isNum(img.radius) && img.radius !== 0) {
      // A curved image (a retina) is drawn no further than its sphere goes.
      imgHalf = Math.min(imgHalf, 0.98 * Math.abs(img.radius));
      out.push(`<polyline class="image-plane" points="${pl(arcPts(z[imgIndex], img.radius, imgHalf))}" fill="none" stroke="rgba(255,255,255,0.4)" stroke-width="1.5"/>`);
    } else {
      out.push(`<line class="image-plane" x1="${f2(X(z[imgIndex]))}" y1="${f2(Y(imgHalf))}" x2="${f2(X(z[imgIndex]))}" y2="${f2(Y(-imgHalf))}" stroke="rgba(255,255,255,0.4)" stroke-width="1.5"/>`);
    }
    out.push(planeLabel('image-label', X(z[imgIndex]), Y(imgHalf), 'IMG', 1));
  }

  // View box, widened to the left so the tails stay visible.
  const left = Math.min(-2.5 * lm, X(tailZ) - 10);
  const base = [left, 0, W - left, H];
  svg.setAttribute('viewBox', base.join(' '));
  svg.setAttribute('preserveAspectRatio', 'none');
  svg.innerHTML = `<defs>${defs.join('')}</defs>${out.join('')}`;

  // Framing boxes in drawing units.
  let sys = null;
  const grow = (box, x0, y0, x1, y1) => {
    if (![x0, y0, x1, y1].every(isNum)) return box;
    if (!box) return [Math.min(x0, x1), Math.min(y0, y1), Math.max(x0, x1), Math.max(y0, y1)];
    return [Math.min(box[0], x0, x1), Math.min(box[1], y0, y1), Math.max(box[2], x0, x1), Math.max(box[3], y0, y1)];
  };
  rows.forEach((r, i) => {
    if (r.isObj || r.isImg) return;
    const sd = isNum(r.sd) ? r.sd : 0;
    // The rim of a curved surface lies off its vertex.
    const rim = X(z[i] + layoutSag(sd, r.radius));
    sys = grow(sys, Math.min(X(z[i]), rim), Y(sd), Math.max(X(z[i]), rim), Y(-sd));
  });
  let all = sys ? [...sys] : null;
  if (imgIndex >= 0) {
    const hh = Math.min(isNum(rows[imgIndex].sd) ? rows[imgIndex].sd : 0, 1.2 * maxSD);
    all = grow(all, X(z[imgIndex]), Y(hh), X(z[imgIndex]), Y(-hh));
  }
  all = grow(all, X(tailZ), Y(0), X(tailZ), Y(0));
  return { base, boxes: { system: sys, all }, labels, crossed };
}

// ---- the main layout ---------------------------------------------------------------------

function mainParts() {
  const container = document.getElementById('layout-canvas-container');
  const svg = document.getElementById('layout-svg');
  return { container, svg };
}

// The container's width as the last layout left it, kept by a resize
// observer: reading clientWidth after the page changed would lay the whole
// page out at once, in the middle of a refresh. A width change redraws.
const observedWidth = new WeakMap();
let widthObserver = null;
function containerWidth(container) {
  if (!widthObserver && typeof ResizeObserver === 'function') {
    widthObserver = new ResizeObserver((entries) => {
      for (const entry of entries) observedWidth.set(entry.target, entry.target.clientWidth);
      drawLayout();
    });
  }
  if (widthObserver && !observedWidth.has(container)) {
    observedWidth.set(container, container.clientWidth);
    widthObserver.observe(container);
  }
  return observedWidth.get(container) ?? container.clientWidth;
}

function writeLegend() {
  const legend = document.getElementById('layout-field-legend');
  if (!legend) return;
  const st = design.systemState;
  const heights = st.fieldType === 'object_height';
  legend.replaceChildren(...(Array.isArray(st.fields) ? st.fields : []).map((f, i) => {
    const item = document.createElement('div');
    item.className = 'legend-item';
    item.style.cssText = 'display:flex;align-items:center;gap:4px;color:#A0A0A0';
    const line = document.createElement('span');
    line.className = 'legend-line';
    line.style.cssText = `display:inline-block;width:14px;height:2px;background:${COLORS.FIELD[i % 6]}`;
    const text = document.createElement('span');
    text.className = 'legend-text';
    text.textContent = heights ? `${f} mm` : `${f}°`;
    item.append(line, text);
    return item;
  }));
}

function writeWarning(crossed) {
  const el = document.getElementById('stat-lens-errors');
  if (!el) return;
  if (crossed.length) {
    el.textContent = `⚠ Crossed surfaces: ${crossed.join(', ')}`;
    el.style.display = '';
    el.style.color = '#EF5350';
  } else {
    el.textContent = '';
    el.style.display = 'none';
  }
}

function record(result) {
  view.boxes = result.boxes;
  view.labels = result.labels;
  writeLegend();
  writeWarning(result.crossed);
}

export function drawLayout(force = false) {
  const { container, svg } = mainParts();
  if (!container || !svg) return;
  const W = Math.round(containerWidth(container));
  if (!W) return;
  if (!force && W === view.lastWidth) return;
  view.lastWidth = W;
  const result = drawInto(svg, W);
  view.base = result.base;
  record(result);
  applyLayoutTransform();
}

function visibleBox() {
  const [bx, by, bw, bh] = view.base;
  const w = bw / view.zoom;
  const hh = bh / view.zoom;
  return [bx + bw / 2 - w / 2 + view.panX, by + bh / 2 - hh / 2 + view.panY, w, hh];
}

export function applyLayoutTransform() {
  const { container, svg } = mainParts();
  if (!svg || !view.base) return;
  const box = visibleBox();
  svg.setAttribute('viewBox', box.map((v) => f2(v)).join(' '));
  const labels = document.getElementById('layout-lens-labels');
  if (!labels) return;
  const cw = container ? containerWidth(container) : 0;
  labels.replaceChildren(...view.labels.map(({ text, x }) => {
    const span = document.createElement('span');
    span.className = 'lens-label';
    span.textContent = text;
    span.style.left = `${((x - box[0]) / box[2]) * cw}px`;
    return span;
  }));
}

export function frameBounds(box) {
  const { container } = mainParts();
  if (!container || !view.base || !box) return;
  const bw = box[2] - box[0];
  const bh = box[3] - box[1];
  if (!(bw > 0) || !(bh > 0)) return;
  const cw = container.clientWidth;
  const ch = container.clientHeight;
  if (!(cw > 0) || !(ch > 0)) return;
  const [bx, by, baseW, baseH] = view.base;
  let zoom = Math.min(((cw - 80) / bw) * (baseW / cw), ((ch - 80) / bh) * (baseH / ch), ZOOM_MAX);
  zoom = Math.max(ZOOM_MIN, zoom);
  if (!isNum(zoom)) return;
  view.zoom = zoom;
  view.panX = (box[0] + box[2]) / 2 - (bx + baseW / 2);
  view.panY = (box[1] + box[3]) / 2 - (by + baseH / 2);
  applyLayoutTransform();
}

export function frameSystem() {
  frameBounds(view.boxes.system);
}

export function frameAll() {
  frameBounds(view.boxes.all);
}

export function resetLayoutWidth() {
  view.lastWidth = 0;
}

export function resetLayoutView() {
  view.zoom = 1;
  view.panX = 0;
  view.panY = 0;
}

let zoomPanInstalled = false;

export function initLayoutZoomPan() {
  const { container } = mainParts();
  if (!container || zoomPanInstalled) return;
  zoomPanInstalled = true;
  container.addEventListener('wheel', (e) => {
    if (!view.base) return;
    e.preventDefault();
    const rect = container.getBoundingClientRect();
    const before = visibleBox();
    const fx = (e.clientX - rect.left) / (rect.width || 1);
    const fy = (e.clientY - rect.top) / (rect.height || 1);
    const px = before[0] + fx * before[2];
    const py = before[1] + fy * before[3];
    const factor = e.deltaY > 0 ? 0.93 : 1.07;
    view.zoom = Math.max(ZOOM_MIN, Math.min(ZOOM_MAX, view.zoom * factor));
    const [bx, by, bw, bh] = view.base;
    const w = bw / view.zoom;
    const hh = bh / view.zoom;
    view.panX = px - fx * w + w / 2 - (bx + bw / 2);
    view.panY = py - fy * hh + hh / 2 - (by + bh / 2);
    applyLayoutTransform();
  }, { passive: false });
  container.addEventListener('mousedown', (e) => {
    if ((e.button !== 0 && e.button !== 1) || !view.base) return;
    e.preventDefault();
    const rect = container.getBoundingClientRect();
    let lastX = e.clientX;
    let lastY = e.clientY;
    container.style.cursor = 'grabbing';
    const move = (m) => {
      const box = visibleBox();
      view.panX -= ((m.clientX - lastX) * box[2]) / (rect.width || 1);
      view.panY -= ((m.clientY - lastY) * box[3]) / (rect.height || 1);
      lastX = m.clientX;
      lastY = m.clientY;
      applyLayoutTransform();
    };
    const up = () => {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
      container.style.cursor = '';
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
  });
}

// ---- copies in other panels ---------------------------------------------------------------

export function renderLayoutInEl(el) {
  if (!el) return;
  let svg = el._layoutSvg;
  if (!svg || !svg.isConnected) {
    const wrapper = document.createElement('div');
    wrapper.className = 'layout-copy';
    wrapper.style.cssText = 'position:absolute;inset:0;background:#1A1A1A';
    svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('class', 'layout-copy-svg');
    svg.style.cssText = 'width:100%;height:100%;display:block';
    wrapper.appendChild(svg);
    el.replaceChildren(wrapper);
    if (getComputedStyle(el).position === 'static') el.style.position = 'relative';
    el._layoutSvg = svg;
    const observer = new ResizeObserver(() => requestAnimationFrame(() => draw()));
    observer.observe(wrapper);
    el._layoutObserver = observer;
  }
  const draw = () => {
    const W = Math.round(el.clientWidth);
    if (!W || !svg.isConnected) return;
    const result = drawInto(svg, W);
    for (const node of svg.querySelectorAll('*')) node.setAttribute('vector-effect', 'non-scaling-stroke');
    // The legend and warning are the page's single ones; the main layout
    // keeps its own framing boxes and label positions.
    writeLegend();
    writeWarning(result.crossed);
  };
  draw();
}
