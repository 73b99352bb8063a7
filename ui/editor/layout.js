// The 2D layout panel: the drawing of the design in side view (see
// layout_draw.js), its element labels, field legend and crossed-surfaces
// warning, and the view (wheel zoom, drag pan, framing); copies of it in
// other panels.
import { design, COLORS } from '../app/model.js';
import { isNum } from './dom.js';
import { drawInto } from './layout_draw.js';
import { f2 } from './layout_ink.js';
import { spreadRow, textWidth } from '../shell/label_fit.js';

export { crossedElements } from './layout_geometry.js';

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
  labels.replaceChildren(...shownLabels(box, cw, labelFont(labels)).map(({ text, left }) => {
    const span = document.createElement('span');
    span.className = 'lens-label';
    span.textContent = text;
    span.style.left = `${left}px`;
    return span;
  }));
}

// Labels of more elements than this are shown only in view and apart.
const MANY_LABELS = 100;
const LABEL_GAP = 40;   // px between the centres of two labels shown ("L9999" is about 30 px)
const LABEL_SPACE = 4;  // px between two labels side by side

// Size and family of the labels' text, as the stylesheet sets them.
let labelFontCache = null;
function labelFont(labels) {
  if (!labelFontCache) {
    const cs = getComputedStyle(labels);
    labelFontCache = { size: parseFloat(cs.fontSize) || 9, family: cs.fontFamily || 'sans-serif' };
  }
  return labelFontCache;
}

// The element labels at their place in a view of width cw, moved apart
// where close elements would print them over each other (and left out
// where they would stray too far from their element). For many elements
// (thousands of labels would be laid out at every wheel step) only those
// in view count, each at least LABEL_GAP from the last one kept.
function shownLabels(box, cw, font) {
  let placed = view.labels.map(({ text, x }) => ({ text, left: ((x - box[0]) / box[2]) * cw }));
  if (placed.length > MANY_LABELS) {
    const apart = [];
    for (const label of placed) {
      if (label.left < 0 || label.left > cw) continue;
      if (apart.length && label.left - apart[apart.length - 1].left < LABEL_GAP) continue;
      apart.push(label);
    }
    placed = apart;
  }
  const centres = spreadRow(placed.map(({ text, left }) => ({ anchor: left, width: textWidth(text, font.size, null, font.family) })),
    LABEL_SPACE);
  return placed.flatMap(({ text }, i) => (centres[i] === null ? [] : [{ text, left: centres[i] }]));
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
