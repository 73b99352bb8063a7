// The layout's shapes as SVG markup. A design of ordinary size gets one
// element per shape, with its class, style and data attributes (what the
// page shows and reads back). A large one gets one path per class and
// style, its arcs drawn with fewer points and its rays without the points
// that do not bend them, so the drawing stops growing with the number of
// surfaces: 10,000 surfaces drawn one element each hold the page for seconds.

// Designs with more rows than this are drawn joined.
export const JOIN_ABOVE = 200;

// Points per arc: an ordinary design, and the fewest a joined one gets.
export const ARC_STEPS = 32;
const FEWEST_ARC_STEPS = 4;

// A point of a joined ray closer than this (drawing units: a pixel at the
// deepest zoom, 20×) to the straight line between its neighbours adds
// nothing to the drawing.
const RAY_TOLERANCE = 0.05;

// A tenth of a drawing unit (about a tenth of a pixel) is plenty for SVG.
export const f2 = (v) => String(Math.round(v * 10) / 10);

const pointsText = (pts) => pts.map(([x, y]) => `${f2(x)},${f2(y)}`).join(' ');
const pathText = (pts, closed) => `M${pts.map(([x, y]) => `${f2(x)},${f2(y)}`).join('L')}${closed ? 'Z' : ''}`;

// The steps of an arc in a drawing of `rows` rows.
export function arcSteps(rows) {
  if (rows <= JOIN_ABOVE) return ARC_STEPS;
  return Math.max(FEWEST_ARC_STEPS, Math.round((ARC_STEPS * JOIN_ABOVE) / rows));
}

// The points of a joined ray that bend it: a ray through a stack of thin
// plates runs straight across many surfaces.
function thinned(pts) {
  if (pts.length <= 2) return pts;
  const kept = [pts[0]];
  for (let i = 1; i < pts.length - 1; i++) {
    const [ax, ay] = kept[kept.length - 1];
    const [bx, by] = pts[i + 1];
    const [px, py] = pts[i];
    const length = Math.hypot(bx - ax, by - ay);
    const off = length > 0 ? Math.abs((bx - ax) * (ay - py) - (ax - px) * (by - ay)) / length : Math.hypot(px - ax, py - ay);
    if (off > RAY_TOLERANCE) kept.push(pts[i]);
  }
  kept.push(pts[pts.length - 1]);
  return kept;
}

export class Ink {
  constructor(joined) {
    this.joined = joined;
    this.out = [];
    this.groups = new Map();   // class and style -> the pieces of its one path
  }

  // `style`: attribute text of its look (stroke, fill, opacity); `data`: its
  // data attributes, kept on separate elements only.
  polyline(cls, pts, style, data = '') {
    if (this.joined) this.join(cls, style, pathText(cls === 'ray' ? thinned(pts) : pts, false));
    else this.out.push(`<polyline class="${cls}" ${data ? `${data} ` : ''}points="${pointsText(pts)}" ${style}/>`);
  }

  polygon(cls, pts, style) {
    if (this.joined) this.join(cls, style, pathText(pts, true));
    else this.out.push(`<polygon class="${cls}" points="${pointsText(pts)}" ${style}/>`);
  }

  line(cls, [x1, y1], [x2, y2], style, data = '') {
    if (this.joined) this.join(cls, style, `M${f2(x1)},${f2(y1)}L${f2(x2)},${f2(y2)}`);
    else this.out.push(`<line class="${cls}" ${data ? `${data} ` : ''}x1="${f2(x1)}" y1="${f2(y1)}" x2="${f2(x2)}" y2="${f2(y2)}" ${style}/>`);
  }

  // Markup drawn as it is (texts, the axis).
  markup(text) {
    this.out.push(text);
  }

  // A joined path is drawn where its first piece came, so fills stay under
  // the outlines drawn after them.
  join(cls, style, piece) {
    const key = `${cls}\n${style}`;
    let group = this.groups.get(key);
    if (!group) {
      group = { cls, style, pieces: [] };
      this.groups.set(key, group);
      this.out.push(group);
    }
    group.pieces.push(piece);
  }

  toString() {
    return this.out.map((item) => (typeof item === 'string' ? item
      : `<path class="${item.cls}" d="${item.pieces.join('')}" ${item.style}/>`)).join('');
  }
}
