// Where text labels go so that none covers another: the measure of a text as
// the page draws it, the box it takes, and three rules: every k-th label of
// an evenly spaced row, the first free place among a label's candidates, and
// a row of labels spread apart about their anchors.
//
// A box is { x, y, w, h } in pixels, (x, y) its top-left corner.

let measureCtx = null;

// Width, ascent and descent of `text` in pixels as drawn at `size` px in
// `family` (an estimate when the page cannot measure).
export function textMetrics(text, size = 10, { weight = null, family = 'sans-serif' } = {}) {
  if (measureCtx === null) {
    try { measureCtx = document.createElement('canvas').getContext('2d') ?? false; } catch { measureCtx = false; }
  }
  const s = String(text ?? '');
  if (!measureCtx) return { width: s.length * size * 0.6, ascent: 0.93 * size, descent: 0.24 * size };
  measureCtx.font = `${weight ?? 'normal'} ${size}px ${family}`;
  const m = measureCtx.measureText(s);
  return {
    width: m.width,
    ascent: Number.isFinite(m.fontBoundingBoxAscent) ? m.fontBoundingBoxAscent : 0.93 * size,
    descent: Number.isFinite(m.fontBoundingBoxDescent) ? m.fontBoundingBoxDescent : 0.24 * size,
  };
}

export function textWidth(text, size = 10, weight = null, family = 'sans-serif') {
  return textMetrics(text, size, { weight, family }).width;
}

const ANCHOR_SHIFT = { start: 0, middle: 0.5, end: 1 };

// The box of a text drawn with its baseline at y and anchored at x
// ('start', 'middle' or 'end').
export function textBox(text, x, y, size, anchor = 'start', font = {}) {
  const { width, ascent, descent } = textMetrics(text, size, font);
  return { x: x - (ANCHOR_SHIFT[anchor] ?? 0) * width, y: y - ascent, w: width, h: ascent + descent };
}

// Whether two boxes come closer than `gap`.
export function boxesOverlap(a, b, gap = 0) {
  return a.x < b.x + b.w + gap && b.x < a.x + a.w + gap && a.y < b.y + b.h + gap && b.y < a.y + a.h + gap;
}

function boxInside(box, area) {
  const e = 1e-6;
  return box.x >= area.x - e && box.y >= area.y - e && box.x + box.w <= area.x + area.w + e && box.y + box.h <= area.y + area.h + e;
}

// Labels of an evenly spaced row (centres `pitch` apart, the widest
// `widest` wide) that do not run together: every k-th one, k at least 1.
export function labelStep(widest, pitch, gap = 3) {
  if (!(pitch > 0)) return 1;
  return Math.max(1, Math.ceil((widest + gap) / pitch));
}

// Places labels in order of precedence: each label ({ boxes: candidate
// boxes, best first }) takes its first candidate that lies inside `within`
// (when given) and keeps `gap` clear of the `keepOut` boxes and of the
// labels placed before it. Answers, per label, the index of the candidate
// taken, or -1 when none is free (the label is not drawn).
export function placeLabels(labels, { keepOut = [], within = null, gap = 1 } = {}) {
  const taken = [...keepOut];
  return labels.map(({ boxes }) => {
    const k = (boxes ?? []).findIndex((box) => (!within || boxInside(box, within))
      && !taken.some((other) => boxesOverlap(box, other, gap)));
    if (k >= 0) taken.push(boxes[k]);
    return k;
  });
}

// Packs labels (sorted by anchor) into clusters that touch: each cluster's
// labels stand `gap` apart, centred as a whole on their anchors. Answers
// their centres.
function packRow(items, gap) {
  const clusters = [];
  for (const item of items) {
    let cluster = { items: [item], width: item.width, sum: item.anchor - item.width / 2 };
    cluster.left = cluster.sum;
    while (clusters.length > 0) {
      const before = clusters[clusters.length - 1];
      if (before.left + before.width + gap <= cluster.left) break;
      clusters.pop();
      const n = before.items.length + cluster.items.length;
      const sum = before.sum + cluster.sum - cluster.items.length * (before.width + gap);
      cluster = { items: [...before.items, ...cluster.items], width: before.width + gap + cluster.width, sum, left: sum / n };
    }
    clusters.push(cluster);
  }
  const centres = [];
  for (const cluster of clusters) {
    let x = cluster.left;
    for (const item of cluster.items) {
      centres.push(x + item.width / 2);
      x += item.width + gap;
    }
  }
  return centres;
}

// A row of labels ({ anchor: centre wanted, width }) moved apart so that
// neighbours keep `gap` between them, each as little as the others allow;
// a label that would stand farther than its own width from its anchor is
// dropped, the one farthest first, and the rest packed again. Answers,
// per label, its centre, or null when dropped.
export function spreadRow(items, gap = 4) {
  let kept = items.map((_, i) => i).sort((a, b) => items[a].anchor - items[b].anchor);
  for (;;) {
    const centres = packRow(kept.map((i) => items[i]), gap);
    let worst = -1;
    let worstExcess = 0;
    kept.forEach((i, k) => {
      const excess = Math.abs(centres[k] - items[i].anchor) - items[i].width;
      if (excess > worstExcess + 1e-9) { worst = k; worstExcess = excess; }
    });
    if (worst < 0) {
      const out = items.map(() => null);
      kept.forEach((i, k) => { out[i] = centres[k]; });
      return out;
    }
    kept = kept.filter((_, k) => k !== worst);
  }
}
