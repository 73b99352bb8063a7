// Draws the design in side view into an SVG: lens elements, mirrors and
// curved air surfaces, the object and image planes, the stop, and the traced
// rays per field (or straight rays before the first trace). Horizontal and
// vertical scales are fitted separately, so the drawing is not to scale.
import { design, unitScale, COLORS } from '../app/model.js';
import { caches } from '../app/refresh.js';
import { isNum } from './dom.js';
import { getGlassType } from './ops.js';
import {
  isMirror, layoutSag, axialPositions, lensElements, crossedAirGaps, crossedLenses,
} from './layout_geometry.js';
import { Ink, f2, arcSteps, JOIN_ABOVE } from './layout_ink.js';

export const H = 400;

let gradientSerial = 0;

// The scales of a drawing of width W: axial positions, heights, the arcs
// of surfaces, and the ink the shapes go to.
function frame(rows, W) {
  const st = design.systemState;
  const heights = st.fieldType === 'object_height';
  const { z, run, objIndex } = axialPositions(rows, heights);
  let minZ = Math.min(run, ...z);
  let maxZ = Math.max(run, ...z);
  if (!isNum(minZ)) minZ = 0;
  if (!isNum(maxZ)) maxZ = 0;
  const zSpan = maxZ - minZ || 1;
  let maxSD = 1;
  for (const r of rows) if (!r.isObj && isNum(r.sd)) maxSD = Math.max(maxSD, Math.abs(r.sd));
  const lm = 0.12 * W;
  const sx = (W - lm - 0.06 * W) / zSpan;
  const sy = (0.38 * H) / maxSD;
  const X = (zz) => lm + (zz - minZ) * sx;
  const Y = (yy) => H / 2 - yy * sy;
  const steps = arcSteps(rows.length);
  // A flat surface needs no more than its two ends.
  const arcPts = (zv, R, s, from = -s, to = s) => {
    const n = rows.length > JOIN_ABOVE && layoutSag(s, R) === 0 ? 1 : steps;
    const pts = [];
    for (let k = 0; k <= n; k++) {
      const y = from + ((to - from) * k) / n;
      pts.push([X(zv + layoutSag(y, R)), Y(y)]);
    }
    return pts;
  };
  return {
    rows, st, sc: unitScale(st), heights, z, objIndex, maxZ, zSpan, maxSD, lm, X, Y, arcPts,
    ink: new Ink(rows.length > JOIN_ABOVE), defs: [], gid: `lg${++gradientSerial}`,
  };
}

// The front rows of the elements beside a crossed air gap: the element the
// gap follows and the next closed one, both drawn in the crossed colour.
function besideCrossedGaps(elements, crossedGaps) {
  const byRear = new Map();
  elements.forEach((e, k) => { if (!byRear.has(e.rear)) byRear.set(e.rear, k); });
  // nextClosed[k + 1]: the first element after k that has a rear face.
  const nextClosed = new Array(elements.length + 1).fill(null);
  for (let k = elements.length - 1; k >= 0; k--) {
    nextClosed[k] = elements[k].rear >= 0 ? elements[k] : nextClosed[k + 1];
  }
  const fronts = new Set();
  for (const [a] of crossedGaps) {
    const k = byRear.get(a) ?? -1;
    if (k >= 0) fronts.add(elements[k].front);
    const next = nextClosed[k + 1];
    if (next) fronts.add(next.front);
  }
  return fronts;
}

function drawElement(d, element, crossedColour) {
  const { rows, z, X, Y, arcPts, ink } = d;
  const { front: i, last: j, rear: rearIndex, number, sdE, sdF, sdR, crossAt } = element;
  const r = rows[i];
  const rear = rows[rearIndex];
  const zf = z[i];
  const zr = z[rearIndex];
  let colour = getGlassType(r.glass) === 'warning' ? '#AF8F6A' : '#6A8FAF';
  if (crossedColour) colour = '#CC4444';
  const front = arcPts(zf, r.radius, sdF);
  const back = arcPts(zr, rear.radius, sdR);
  const outline = [...front, ...back.slice().reverse()];
  const fill = 'fill="rgba(180,215,255,0.10)"';
  // Joined, the outline (faces and edges) is the fill's own border.
  if (!ink.joined) ink.polygon('lens-fill', outline, `${fill} stroke="none"`);
  for (let m = i + 1; m <= j; m++) {
    const sdM = Math.min(sdE, isNum(rows[m].radius) && rows[m].radius !== 0 ? 0.999 * Math.abs(rows[m].radius) : sdE);
    ink.polyline('lens-inner', arcPts(z[m], rows[m].radius, sdM), 'fill="none" stroke="rgba(180,215,255,0.35)" stroke-width="0.9"');
  }
  const stroke = `stroke="${colour}" stroke-width="1.4"`;
  if (ink.joined) {
    ink.polygon('lens-outline', outline, `${fill} ${stroke}`);
  } else {
    const style = `fill="none" ${stroke}`;
    const data = `data-elem="${number}"`;
    ink.polyline('lens-outline lens-front', front, style, data);
    ink.polyline('lens-outline lens-rear', back, style, data);
    ink.line('lens-outline lens-edge', front.at(-1), back.at(-1), style, data);
    ink.line('lens-outline lens-edge', front[0], back[0], style, data);
  }
  if (crossAt > 0) {
    for (const yy of [crossAt, -crossAt]) {
      ink.line('cross-mark', [Math.min(X(zf), X(zr)) - 3, Y(yy)], [Math.max(X(zf), X(zr)) + 3, Y(yy)],
        'stroke="#FF6B6B" stroke-dasharray="2 2" opacity="0.8" stroke-width="1"');
    }
  }
  return { text: `L${number}`, x: X((zf + zr) / 2) };
}

function drawMirror(d, i) {
  const { rows, z, X, Y, arcPts, ink } = d;
  const r = rows[i];
  const sd = isNum(r.sd) ? r.sd : 0;
  const inner = isNum(r.innerSd) ? r.innerSd : 0;
  const style = 'fill="none" stroke="#C0C0C0" stroke-width="2"';
  if (!(inner > 0 && inner < sd)) {
    ink.polyline('mirror', arcPts(z[i], r.radius, sd), style);
    return;
  }
  ink.polyline('mirror-arm', arcPts(z[i], r.radius, sd, inner, sd), style);
  ink.polyline('mirror-arm', arcPts(z[i], r.radius, sd, -sd, -inner), style);
  for (const yy of [inner, -inner]) {
    const x = X(z[i] + layoutSag(yy, r.radius));
    ink.line('mirror-tick', [x - 2, Y(yy)], [x + 2, Y(yy)], 'stroke="#C0C0C0" stroke-width="2" opacity="0.6"');
  }
}

// Elements, mirrors and curved air surfaces; answers the element labels and
// the crossed names (elements whose faces meet and air gaps whose faces
// cross, in order along the axis).
function drawSurfaces(d) {
  const { rows, z, arcPts, ink } = d;
  const { elements, covered } = lensElements(rows, z);
  const byFront = new Map(elements.map((e) => [e.front, e]));
  const crossedGaps = crossedAirGaps(rows, z, elements, { drawn: true });
  const crossed = [...crossedLenses(elements), ...crossedGaps].sort((p, q) => p[0] - q[0]).map(([, name]) => name);
  const besideCrossed = besideCrossedGaps(elements, crossedGaps);
  const labels = [];
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i];
    if (r.isObj || r.isImg) continue;
    const element = byFront.get(i);
    if (!element && covered.has(i)) continue;
    if (element && element.rear < 0) {
      ink.polyline('lens-front-only', arcPts(z[i], r.radius, r.sd || 0), 'fill="none" stroke="#6A8FAF" stroke-width="1"');
    } else if (element) {
      labels.push(drawElement(d, element, element.crossAt >= 0 || besideCrossed.has(i)));
    } else if (isMirror(r.glass)) {
      drawMirror(d, i);
    } else if (isNum(r.radius) && r.radius !== 0) {
      ink.polyline('air-surface', arcPts(z[i], r.radius, isNum(r.sd) ? r.sd : 0), 'fill="none" stroke="#666" stroke-width="1"');
    }
  }
  return { labels, crossed };
}

// The label of the object or image plane: above the plane's top end, or
// where the drawing has no room above it, beside that end (`side` 1: to the
// right, -1: to the left), so that no edge of the drawing cuts it off.
function planeLabel(cls, x, top, text, side) {
  const attrs = `class="${cls}" fill="#A0A0A0" font-size="10"`;
  if (top - 4 >= 12) return `<text ${attrs} x="${f2(x)}" y="${f2(top - 4)}" text-anchor="middle">${text}</text>`;
  const anchor = side > 0 ? 'start' : 'end';
  return `<text ${attrs} x="${f2(x + 4 * side)}" y="${f2(Math.max(top, 0) + 10)}" text-anchor="${anchor}">${text}</text>`;
}

function drawObjectPlane(d) {
  const { z, objIndex, heights, sc, st, X, Y, ink } = d;
  if (!heights || objIndex < 0 || z[objIndex] === 0) return;
  const fields = Array.isArray(st.fields) ? st.fields : [];
  const half = Math.max(1, ...fields.map((f) => Math.abs(f) / sc).filter(isNum)) * 1.2;
  const x = X(z[objIndex]);
  ink.line('object-plane', [x, Y(half)], [x, Y(-half)], 'stroke="rgba(255,255,255,0.4)" stroke-width="1.5"');
  ink.markup(planeLabel('object-label', x, Y(half), 'OBJ', -1));
}

// What the rays need of the design: the stop, the aperture's half height,
// where the tails start, the field colours and their fading tails.
function raySetting(d) {
  const { rows, sc, heights, objIndex, zSpan, z, X, defs, gid } = d;
  const stopIndex = rows.findIndex((r) => r.isSto);
  const aptEPD = caches.aptEPD;
  let halfAp = isNum(aptEPD) && aptEPD > 0 ? aptEPD / 2 / sc
    : (stopIndex >= 0 && isNum(rows[stopIndex].sd) ? rows[stopIndex].sd : 0);
  if (!(halfAp > 0)) halfAp = 0;
  const objRow = objIndex >= 0 ? rows[objIndex] : null;
  const objThick = objRow && isNum(objRow.thick) && objRow.thick > 0 ? objRow.thick : null;
  const fromObject = heights && objThick !== null;
  const tailZ = fromObject ? -objThick : -0.35 * zSpan;
  const colour = (fi) => COLORS.FIELD[fi % 6];
  const tailGradient = (fi) => {
    const id = `${gid}-t${fi}`;
    defs.push(`<linearGradient id="${id}" gradientUnits="userSpaceOnUse" x1="${f2(X(tailZ))}" y1="0" x2="${f2(X(0))}" y2="0">`
      + `<stop offset="0" stop-color="${colour(fi)}" stop-opacity="0"/><stop offset="1" stop-color="${colour(fi)}" stop-opacity="1"/></linearGradient>`);
    return `url(#${id})`;
  };
  return {
    stopIndex, stopZ: stopIndex >= 0 ? z[stopIndex] : NaN, halfAp, objThick, fromObject, tailZ, colour, tailGradient,
    maxStopH: 0, maxImgY: 0,
  };
}

const rayOpacity = (u) => (0.45 + 0.35 * (1 - Math.min(1, Math.abs(Number(u) || 0)))).toFixed(3);

// Height of segment a-b at z = zc (null when the segment does not span it).
function heightAt(a, b, zc) {
  const lo = Math.min(a[0], b[0]);
  const hi = Math.max(a[0], b[0]);
  if (!(zc >= lo && zc <= hi)) return null;
  if (b[0] === a[0]) return b[1];
  return a[1] + ((b[1] - a[1]) * (zc - a[0])) / (b[0] - a[0]);
}

// A traced ray's points (axial position, height) in the design's unit.
function rayPoints(ray, optical, surfaceZ, sc) {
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
  return pts;
}

// Cuts a ray off where it passes the stop outside the aperture.
function clipAtStop(pts, ray) {
  if (!(ray.halfAp > 0 && isNum(ray.stopZ))) return;
  for (let k = 0; k + 1 < pts.length; k++) {
    const hgt = heightAt(pts[k], pts[k + 1], ray.stopZ);
    if (hgt === null) continue;
    ray.maxStopH = Math.max(ray.maxStopH, Math.abs(hgt));
    if (Math.abs(hgt) > ray.halfAp + 1e-6) {
      pts.length = k + 1;
      pts.push([ray.stopZ, hgt]);
    }
    break;
  }
}

function drawTracedRays(d, rs, trace) {
  const { rows, sc, heights, maxSD, X, Y, ink } = d;
  const optical = rows.filter((r) => !r.isObj);
  const surfaceZ = Array.isArray(trace?.surface_z) ? trace.surface_z : [];
  trace.fields.forEach((field, fi) => {
    const colour = rs.colour(fi);
    const angle = heights ? 0 : Number(field?.angle) || 0;
    const grad = rs.fromObject ? null : rs.tailGradient(fi);
    for (const ray of Array.isArray(field?.rays) ? field.rays : []) {
      const pts = rayPoints(ray, optical, surfaceZ, sc);
      if (!pts.length || Math.abs(pts[0][1]) > 3 * maxSD) continue;
      const opacity = rayOpacity(ray.pupil_u);
      clipAtStop(pts, rs);
      rs.maxImgY = Math.max(rs.maxImgY, Math.abs(pts[pts.length - 1][1]));
      const first = pts[0];
      if (rs.fromObject) {
        const h0 = Number(field?.angle) / sc;
        ink.line('ray-tail', [X(-rs.objThick), Y(isNum(h0) ? h0 : 0)], [X(first[0]), Y(first[1])],
          `stroke="${colour}" stroke-width="1" opacity="${opacity}"`);
      } else {
        const yTail = first[1] + Math.tan((angle * Math.PI) / 180) * (rs.tailZ - first[0]);
        ink.line('ray-tail', [X(rs.tailZ), Y(yTail)], [X(first[0]), Y(first[1])],
          `stroke="${grad}" stroke-width="1" opacity="${opacity}"`);
      }
      if (pts.length >= 2) {
        ink.polyline('ray', pts.map(([zz, yy]) => [X(zz), Y(yy)]),
          `fill="none" stroke="${colour}" stroke-width="1" opacity="${opacity}"`, `data-field="${fi}"`);
      }
    }
  });
}

// Before the first trace: nine straight rays per field from the first
// surface to the image.
function drawStraightRays(d, rs) {
  const { rows, st, heights, maxSD, maxZ, z, X, Y, ink } = d;
  const stop = rs.stopIndex >= 0 ? rows[rs.stopIndex] : null;
  const epr = stop && isNum(stop.sd) ? Math.min(stop.sd, 2 * maxSD) : 0.5 * maxSD;
  const imgIndex = rows.findIndex((r) => r.isImg);
  const zEnd = imgIndex >= 0 ? z[imgIndex] : maxZ;
  (Array.isArray(st.fields) ? st.fields : []).forEach((fv, fi) => {
    const colour = rs.colour(fi);
    const t = Math.tan(((heights ? 0 : Number(fv) || 0) * Math.PI) / 180);
    const grad = heights ? null : rs.tailGradient(fi);
    for (let i = 0; i < 9; i++) {
      const u = -1 + (2 * i) / 8;
      const y0 = u * epr;
      const opacity = rayOpacity(u);
      ink.line('ray', [X(0), Y(y0)], [X(zEnd), Y(y0 + t * zEnd)],
        `stroke="${colour}" stroke-width="1" opacity="${opacity}"`, `data-field="${fi}"`);
      if (grad) ink.line('ray-tail', [X(rs.tailZ), Y(y0 + t * rs.tailZ)], [X(0), Y(y0)], `stroke="${grad}" stroke-width="1" opacity="${opacity}"`);
      rs.maxImgY = Math.max(rs.maxImgY, Math.abs(y0 + t * zEnd));
    }
  });
}

function drawStopAndImage(d, rs) {
  const { rows, z, X, Y, arcPts, ink } = d;
  if (rs.stopIndex >= 0) {
    const top = 1.3 * Math.max(rs.halfAp, rs.maxStopH);
    const x = X(rs.stopZ);
    for (const sgn of [1, -1]) {
      ink.line('stop-marker', [x, Y(sgn * top)], [x, Y(sgn * rs.halfAp)],
        `stroke="${COLORS.WARNING}" stroke-width="1.5" stroke-dasharray="3 2" opacity="0.7"`);
    }
  }
  const imgIndex = rows.findIndex((r) => r.isImg);
  if (imgIndex < 0) return;
  const img = rows[imgIndex];
  let imgHalf = 1.3 * Math.max(isNum(img.sd) ? img.sd : 0, rs.maxImgY);
  const style = 'fill="none" stroke="rgba(255,255,255,0.4)" stroke-width="1.5"';
  if (isNum(img.radius) && img.radius !== 0) {
    // A curved image (a retina) is drawn no further than its sphere goes.
    imgHalf = Math.min(imgHalf, 0.98 * Math.abs(img.radius));
    ink.polyline('image-plane', arcPts(z[imgIndex], img.radius, imgHalf), style);
  } else {
    ink.line('image-plane', [X(z[imgIndex]), Y(imgHalf)], [X(z[imgIndex]), Y(-imgHalf)], 'stroke="rgba(255,255,255,0.4)" stroke-width="1.5"');
  }
  ink.markup(planeLabel('image-label', X(z[imgIndex]), Y(imgHalf), 'IMG', 1));
}

// The boxes the view frames, in drawing units: the surfaces, and the
// surfaces with the image and the start of the ray tails.
function framingBoxes(d, tailZ) {
  const { rows, z, maxSD, X, Y } = d;
  const grow = (box, x0, y0, x1, y1) => {
    if (![x0, y0, x1, y1].every(isNum)) return box;
    if (!box) return [Math.min(x0, x1), Math.min(y0, y1), Math.max(x0, x1), Math.max(y0, y1)];
    return [Math.min(box[0], x0, x1), Math.min(box[1], y0, y1), Math.max(box[2], x0, x1), Math.max(box[3], y0, y1)];
  };
  let system = null;
  rows.forEach((r, i) => {
    if (r.isObj || r.isImg) return;
    const sd = isNum(r.sd) ? r.sd : 0;
    // The rim of a curved surface lies off its vertex.
    const rim = X(z[i] + layoutSag(sd, r.radius));
    system = grow(system, Math.min(X(z[i]), rim), Y(sd), Math.max(X(z[i]), rim), Y(-sd));
  });
  let all = system ? [...system] : null;
  const imgIndex = rows.findIndex((r) => r.isImg);
  if (imgIndex >= 0) {
    const hh = Math.min(isNum(rows[imgIndex].sd) ? rows[imgIndex].sd : 0, 1.2 * maxSD);
    all = grow(all, X(z[imgIndex]), Y(hh), X(z[imgIndex]), Y(-hh));
  }
  all = grow(all, X(tailZ), Y(0), X(tailZ), Y(0));
  return { system, all };
}

// Draws the design into `svg` at width W; answers the drawing's bookkeeping:
// its base view box, framing boxes, element labels and crossed names.
export function drawInto(svg, W) {
  const d = frame(design.surfaceData, W);
  d.ink.markup(`<line class="axis" x1="-100000" y1="${H / 2}" x2="100000" y2="${H / 2}" stroke="#484848" stroke-dasharray="10 5" stroke-width="1"/>`);
  const { labels, crossed } = drawSurfaces(d);
  drawObjectPlane(d);
  const rs = raySetting(d);
  const trace = caches.traceResult;
  if (Array.isArray(trace?.fields) && trace.fields.length > 0) drawTracedRays(d, rs, trace);
  else if (labels.length > 0) drawStraightRays(d, rs);
  drawStopAndImage(d, rs);
  // View box, widened to the left so the tails stay visible.
  const left = Math.min(-2.5 * d.lm, d.X(rs.tailZ) - 10);
  const base = [left, 0, W - left, H];
  svg.setAttribute('viewBox', base.join(' '));
  svg.setAttribute('preserveAspectRatio', 'none');
  svg.innerHTML = `<defs>${d.defs.join('')}</defs>${d.ink}`;
  return { base, boxes: framingBoxes(d, rs.tailZ), labels, crossed };
}
