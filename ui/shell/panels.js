// The page's window manager: docked panels and their splitters, the panel
// registry, splits of panels, pop-up windows, and the drawing of analysis
// modes into any of them.
import { callCommand, kestrum } from './registry.js';
import { escapeHtml, flashStatus, isShown } from './util.js';
import { scheduleFrame } from './frames.js';
import { redrawKeepingEntries } from './entry.js';
import { updatePanelLayout } from './actions.js';
import {
  modeTitle, registeredMode, isRefreshed, applyModePadding, popupSize, isDefaultSizeMode,
  MEASURED_MODES, HIDDEN_FIRST_MODES, measuredPopupHeight, measuredPopupWidth,
} from './modes.js';
import { cancelOverlay } from './overlay_state.js';
import { openingRect, dragPosition, gripSize, applyRect, keepWindowInside } from './placement.js';
import { failureOf, failureHtml } from './failure.js';

export const DOCKED_IDS = ['sidebar', 'layout-panel', 'table-panel', 'right-panel'];
const SAVED_KEYS = ['flex', 'width', 'height', 'border', 'minWidth', 'maxWidth', 'minHeight'];

export const shellState = {
  currentAnalysisMode: null,
};

// panel id -> { element, analysisMode, isOriginal }
export const panelRegistry = new Map();
// Open pop-ups and tool windows, in opening order.
export const popupPanels = [];
// Splits in the order made.
export const splitHistory = [];

// ---- ids -------------------------------------------------------------------

let dynamicCounter = 0;
// Unique even for two panels made in the same millisecond.
export function newDynamicId() {
  dynamicCounter += 1;
  return `dynamic-${Date.now()}-${dynamicCounter}`;
}

// ---- registry --------------------------------------------------------------

export function initPanelRegistry() {
  for (const id of DOCKED_IDS) {
    const element = document.getElementById(id);
    if (element) panelRegistry.set(id, { element, analysisMode: null, isOriginal: true });
  }
}

export function getVisiblePanels() {
  const out = [];
  for (const [id, record] of panelRegistry) {
    if (isShown(record.element)) out.push({ id, element: record.element, record });
  }
  return out;
}

// ---- drawing ---------------------------------------------------------------

// Modes the shell draws itself; every other mode needs a registered renderer.
const SHELL_DRAWN = new Set(['ghost', 'surface-table', 'system-tree']);

export function hasRenderer(mode) {
  if (SHELL_DRAWN.has(mode)) return true;
  return typeof registeredMode(mode)?.render === 'function';
}

export const NOT_AVAILABLE_TEXT = 'Not available in this version';

// What a panel shows until it is drawn: it waits for answers, or says that
// this version has no drawing for its mode.
export function placeholderMessage(mode) {
  return hasRenderer(mode) ? 'Requires backend computation' : NOT_AVAILABLE_TEXT;
}

export function placeholderHtml(mode) {
  return '<div class="panel-placeholder"><div class="placeholder-icon">○</div>'
    + `<div class="placeholder-title">${escapeHtml(modeTitle(mode))}</div>`
    + `<div class="placeholder-msg">${escapeHtml(placeholderMessage(mode))}</div></div>`;
}

function ghostNotice() {
  return '<div class="panel-placeholder"><div class="placeholder-icon">○</div>'
    + '<div class="placeholder-title">Ghost Analysis</div>'
    + '<div class="placeholder-msg">Ghost support coming soon.</div></div>';
}

// A snapshot of the surface table or system tree. Copies carry no ids, so
// look-ups by id always find the originals.
function drawCopy(el, mode) {
  const source = document.getElementById(mode === 'surface-table' ? 'surface-table' : 'system-tree');
  el.style.padding = '0';
  el.style.height = '100%';
  el.style.boxSizing = 'border-box';
  if (mode === 'surface-table') { el.style.overflow = 'auto'; el.classList.add('table-scroll'); }
  else { el.style.overflowX = 'hidden'; el.style.overflowY = 'auto'; }
  el.replaceChildren();
  if (!source) return;
  const copy = source.cloneNode(true);
  copy.removeAttribute('id');
  copy.querySelectorAll('[id]').forEach((node) => node.removeAttribute('id'));
  copy.classList.add(mode === 'surface-table' ? 'surface-table-copy' : 'system-tree-copy');
  el.appendChild(copy);
  // The table builds only the lines in view; its copy does the same.
  if (mode === 'surface-table') callCommand('virtualiseTableCopy', copy, el);
  const panel = el.closest('.panel');
  if (!panel) return;
  requestAnimationFrame(() => {
    const natural = copy.scrollWidth + 24;
    const cap = window.innerWidth * (mode === 'surface-table' ? 0.6 : 0.4);
    if (natural > panel.getBoundingClientRect().width) panel.style.width = `${Math.round(Math.min(natural, cap))}px`;
  });
}

// Draws `mode` into `el`. A mode without a renderer keeps what `el` shows.
export function renderAnalysisInEl(el, mode) {
  if (!el || !mode) return;
  applyModePadding(el, mode);
  if (mode === 'ghost') { el.innerHTML = ghostNotice(); return; }
  if (mode === 'surface-table' || mode === 'system-tree') { drawCopy(el, mode); return; }
  const spec = registeredMode(mode);
  if (!spec || typeof spec.render !== 'function') {
    // No drawing for this mode: its placeholder says so rather than wait.
    const msg = el.querySelector(':scope > .panel-placeholder > .placeholder-msg');
    if (msg) msg.textContent = NOT_AVAILABLE_TEXT;
    return;
  }
  const failure = spec.drawsOwnFailure ? null : failureOf(mode);
  if (failure) { el.innerHTML = failureHtml(mode, failure); return; }
  try {
    spec.render(el, mode);
  } catch (err) {
    console.error(`[kestrum] drawing ${mode} failed:`, err);
  }
}

function contentOf(panelEl) {
  return panelEl?.querySelector(':scope > .panel-content, :scope > .popup-content') ?? null;
}

// Redraws every dynamic panel, pop-up and tool window that carries `mode`.
export function refreshAnalysisPanels(mode) {
  for (const el of document.querySelectorAll('[data-analysis-mode]')) {
    if (el.getAttribute('data-analysis-mode') === mode) renderAnalysisInEl(contentOf(el), mode);
  }
}

function firstWavefrontCached() {
  const wf = kestrum._cachedWavefront;
  return Array.isArray(wf) && wf[0] != null;
}

// Redraws everything open after new answers.
export function updateAnalysisPanels() {
  const chart = document.getElementById('mtf-chart-container');
  if ((shellState.currentAnalysisMode === 'mtf' || isShown(chart)) && (firstWavefrontCached() || failureOf('mtf'))) {
    callCommand('initMtfChart');
  }
  for (const record of panelRegistry.values()) {
    if (record.analysisMode && isRefreshed(record.analysisMode)) {
      const content = contentOf(record.element);
      redrawKeepingEntries(content, () => renderAnalysisInEl(content, record.analysisMode));
    }
  }
  for (const popup of popupPanels) {
    const mode = popup.getAttribute('data-analysis-mode');
    if (!isRefreshed(mode)) continue;
    const content = contentOf(popup);
    if (mode === 'glass-picker' || mode === 'coating-picker') {
      const rebuild = content?._glassPickerRebuild ?? content?._coatingPickerRebuild;
      if (typeof rebuild === 'function') rebuild();
      continue;
    }
    redrawKeepingEntries(content, () => renderAnalysisInEl(content, mode));
  }
}

// Marks the ribbon's analysis buttons of `mode` (none for null).
export function markActiveAnalysis(mode) {
  for (const btn of document.querySelectorAll('[data-action="analysis"]')) {
    btn.classList.toggle('active-analysis', mode != null && btn.getAttribute('data-analysis') === mode);
  }
}

// The right panel always shows the MTF chart; its mode is recorded and marked.
export function setAnalysisMode(mode) {
  shellState.currentAnalysisMode = mode ?? null;
  markActiveAnalysis(shellState.currentAnalysisMode);
  const chart = document.getElementById('mtf-chart-container');
  if (chart) chart.style.display = 'flex';
  callCommand('initMtfChart');
}

export function getCurrentAnalysisMode() {
  return shellState.currentAnalysisMode;
}

function redrawLayoutSoon(force = true) {
  scheduleFrame('layout', () => callCommand('drawLayout', force));
}

function resizeChartSoon() {
  scheduleFrame('chart', () => callCommand('resizeMtfChart'));
}

// ---- docked splitters ------------------------------------------------------

function trackDrag(event, splitter, onMove, onEnd) {
  event.preventDefault();
  splitter?.classList.add('dragging');
  const move = (e) => onMove(e);
  const up = (e) => {
    document.removeEventListener('mousemove', move);
    document.removeEventListener('mouseup', up);
    splitter?.classList.remove('dragging');
    onEnd(e);
  };
  document.addEventListener('mousemove', move);
  document.addEventListener('mouseup', up);
}

const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));

function afterDockedDrag(redrawLayout) {
  requestAnimationFrame(() => {
    if (redrawLayout) callCommand('drawLayout', true);
    callCommand('resizeMtfChart');
    updateAnalysisPanels();
  });
}

export function initSplitters() {
  const left = document.getElementById('splitter-left');
  const right = document.getElementById('splitter-right');
  const center = document.getElementById('splitter-center');
  const sidebar = document.getElementById('sidebar');
  const rightPanel = document.getElementById('right-panel');
  const layout = document.getElementById('layout-panel');
  const main = document.getElementById('main-content');

  if (left && sidebar) {
    left.addEventListener('mousedown', (e) => {
      const x0 = e.clientX;
      const w0 = sidebar.getBoundingClientRect().width;
      trackDrag(e, left, (m) => {
        sidebar.style.width = `${clamp(w0 + m.clientX - x0, 140, 400)}px`;
        redrawLayoutSoon(false);
        resizeChartSoon();
      }, () => afterDockedDrag(true));
    });
  }
  if (right && rightPanel) {
    right.addEventListener('mousedown', (e) => {
      const x0 = e.clientX;
      const w0 = rightPanel.getBoundingClientRect().width;
      trackDrag(e, right, (m) => {
        rightPanel.style.width = `${clamp(w0 - (m.clientX - x0), 180, 600)}px`;
        redrawLayoutSoon(false);
        resizeChartSoon();
      }, () => afterDockedDrag(true));
    });
  }
  if (center && layout && main) {
    center.addEventListener('mousedown', (e) => {
      const y0 = e.clientY;
      const h0 = layout.getBoundingClientRect().height;
      trackDrag(e, center, (m) => {
        const max = main.getBoundingClientRect().height - 4 - 100;
        layout.style.height = `${Math.max(120, Math.min(max, h0 + m.clientY - y0))}px`;
        resizeChartSoon();
      }, () => afterDockedDrag(false));
    });
  }
}

export function initFrameButtons() {
  document.getElementById('btn-frame-system')?.addEventListener('click', () => callCommand('frameSystem'));
  document.getElementById('btn-frame-all')?.addEventListener('click', () => callCommand('frameAll'));
}

let layoutObserver = null;
let windowWatched = false;
export function initResizeObserver() {
  if (!windowWatched) {
    windowWatched = true;
    window.addEventListener('resize', () => scheduleFrame('popups-inside', keepPopupsInside));
  }
  const container = document.getElementById('layout-canvas-container');
  if (!container || layoutObserver) return;
  layoutObserver = new ResizeObserver(() => {
    scheduleFrame('layout-observed', () => {
      callCommand('resetLayoutWidth');
      callCommand('drawLayout', true);
      callCommand('applyLayoutTransform');
    });
  });
  layoutObserver.observe(container);
}

// ---- dynamic panels and splits ---------------------------------------------

// A new panel for `mode`, registered under a fresh id; drawn once placed.
export function createDynamicPanel(mode) {
  const id = newDynamicId();
  const panel = document.createElement('div');
  panel.className = 'dynamic-panel panel';
  panel.id = id;
  panel.setAttribute('data-panel-id', id);
  panel.setAttribute('data-analysis-mode', mode);
  panel.innerHTML = `<div class="panel-titlebar"><span class="panel-title">${escapeHtml(modeTitle(mode))}</span>`
    + '<div class="panel-actions"><button type="button" class="panel-icon-btn dynamic-close" title="Close">✕</button></div></div>'
    + `<div class="panel-content">${placeholderHtml(mode)}</div>`;
  panel.querySelector('.dynamic-close').addEventListener('click', () => destroyPanel(id));
  panelRegistry.set(id, { element: panel, analysisMode: mode, isOriginal: false });
  return panel;
}

function wireDynamicSplitter(splitter, vertical) {
  splitter.addEventListener('mousedown', (e) => {
    const before = splitter.previousElementSibling;
    const after = splitter.nextElementSibling;
    if (!before || !after) return;
    const sizeOf = (el) => (vertical ? el.getBoundingClientRect().height : el.getBoundingClientRect().width);
    const start = vertical ? e.clientY : e.clientX;
    const b0 = sizeOf(before);
    const total = b0 + sizeOf(after);
    const m = vertical ? 60 : 80;
    trackDrag(e, splitter, (ev) => {
      if (total <= 0) return;
      const pos = vertical ? ev.clientY : ev.clientX;
      const b = clamp(b0 + pos - start, m, Math.max(m, total - m));
      before.style.flex = (b / total).toFixed(4);
      after.style.flex = ((total - b) / total).toFixed(4);
      redrawLayoutSoon(false);
      resizeChartSoon();
    }, () => {
      requestAnimationFrame(() => {
        callCommand('drawLayout', true);
        callCommand('resizeMtfChart');
        updateAnalysisPanels();
      });
    });
  });
}

export function splitPanel(panelId, edge, mode) {
  const record = panelRegistry.get(panelId);
  if (!record || !['top', 'bottom', 'left', 'right'].includes(edge)) return null;
  const panel = record.element;
  const parent = panel.parentNode;
  if (!parent) return null;
  const newPanel = createDynamicPanel(mode);
  const newId = newPanel.id;
  const vertical = edge === 'top' || edge === 'bottom';
  const container = document.createElement('div');
  container.className = vertical ? 'split-container split-vertical' : 'split-container split-horizontal';
  const splitter = document.createElement('div');
  splitter.className = vertical ? 'dynamic-splitter dynamic-splitter-h' : 'dynamic-splitter dynamic-splitter-v';

  const saved = {};
  for (const key of SAVED_KEYS) saved[key] = panel.style[key];
  const cs = getComputedStyle(panel);
  container.style.flex = panel.style.flex || cs.flex;
  container.style.flexShrink = cs.flexShrink;
  if (panelId === 'sidebar' || panelId === 'right-panel') {
    container.style.width = panel.style.width || cs.width;
    container.style.minWidth = cs.minWidth;
    container.style.maxWidth = cs.maxWidth;
  }
  if (panelId === 'layout-panel') {
    container.style.flex = panel.style.flex || '1';
    container.style.minHeight = cs.minHeight;
  }
  for (const side of ['Top', 'Right', 'Bottom', 'Left']) container.style[`border${side}`] = cs[`border${side}`];
  panel.style.border = 'none';
  newPanel.style.border = 'none';
  panel.style.flex = '1';
  newPanel.style.flex = '1';

  parent.replaceChild(container, panel);
  if (edge === 'top' || edge === 'left') container.append(newPanel, splitter, panel);
  else container.append(panel, splitter, newPanel);

  splitHistory.push({
    container, originalId: panelId, original: panel, newId, newPanel, splitter, parent: container.parentNode, saved,
  });
  wireDynamicSplitter(splitter, vertical);
  renderAnalysisInEl(contentOf(newPanel), mode);
  redrawLayoutSoon(true);
  resizeChartSoon();
  flashStatus(`Placed ${modeTitle(mode)}`, 1500);
  return newPanel;
}

// Sizing a container hands on to whatever takes its place.
const CONTAINER_SIZING = ['flex', 'flexShrink', 'width', 'height', 'minWidth', 'maxWidth', 'minHeight',
  'borderTop', 'borderRight', 'borderBottom', 'borderLeft'];

function survivorSideNode(container, destroyedEl, splitter) {
  for (const child of container.children) {
    if (child !== splitter && child !== destroyedEl && !child.contains(destroyedEl)) return child;
  }
  return null;
}

// Drops registry records and splits whose elements left the document.
function purgeDetached() {
  for (const [id, record] of panelRegistry) {
    if (!record.isOriginal && !record.element.isConnected) panelRegistry.delete(id);
  }
  for (let i = splitHistory.length - 1; i >= 0; i -= 1) {
    if (!splitHistory[i].container.isConnected) splitHistory.splice(i, 1);
  }
}

function hideDocked(panelId) {
  const hide = (id) => { const el = document.getElementById(id); if (el) el.style.display = 'none'; };
  hide(panelId);
  if (panelId === 'sidebar') hide('splitter-left');
  if (panelId === 'layout-panel') hide('splitter-center');
  if (panelId === 'right-panel') hide('splitter-right');
  if (panelId === 'table-panel') {
    hide('splitter-right');
    const right = document.getElementById('right-panel');
    if (right) { right.style.flex = '1'; right.style.width = ''; fillBottomSlot(right, true); }
  }
}

export function destroyPanel(panelId) {
  const record = panelRegistry.get(panelId);
  if (!record) return;
  const index = splitHistory.findIndex((r) => r.originalId === panelId || r.newId === panelId);
  if (index >= 0) {
    const split = splitHistory[index];
    const destroyed = record.element;
    const survivorIsOriginal = split.newId === panelId;
    const survivorPanel = survivorIsOriginal ? split.original : split.newPanel;
    const side = survivorSideNode(split.container, destroyed, split.splitter) ?? survivorPanel;
    const survivorValues = {};
    if (survivorIsOriginal) Object.assign(survivorValues, split.saved);
    else {
      for (const key of SAVED_KEYS) survivorValues[key] = '';
      survivorValues.flex = split.container.style.flex;
      survivorValues.width = split.container.style.width;
      survivorValues.height = split.container.style.height;
    }
    if (side === survivorPanel) {
      if (survivorIsOriginal) {
        for (const key of SAVED_KEYS) survivorPanel.style[key] = split.saved[key] ?? '';
      } else {
        survivorPanel.style.flex = split.container.style.flex;
        survivorPanel.style.width = split.container.style.width;
        survivorPanel.style.height = split.container.style.height;
        survivorPanel.style.borderLeft = split.container.style.borderLeft;
        survivorPanel.style.borderRight = split.container.style.borderRight;
        survivorPanel.style.flexShrink = split.container.style.flexShrink;
      }
    } else {
      // The survivor was split again: its nested container takes this
      // container's sizing, and its own split remembers what the survivor
      // must get back when that split is undone.
      for (const key of CONTAINER_SIZING) side.style[key] = split.container.style[key];
      const inner = splitHistory.find((r) => r.container === side
        && (r.original === survivorPanel || r.newPanel === survivorPanel));
      if (inner && inner.original === survivorPanel) inner.saved = { ...survivorValues };
    }
    split.container.parentNode?.replaceChild(side, split.container);
    splitHistory.splice(splitHistory.indexOf(split), 1);
    panelRegistry.delete(panelId);
    purgeDetached();
  } else if (record.isOriginal) {
    // Hide (never flip) the panel and its splitter, then apply the layout rules.
    hideDocked(panelId);
    updatePanelLayout();
  } else {
    record.element.remove();
    panelRegistry.delete(panelId);
  }
  redrawLayoutSoon(true);
  resizeChartSoon();
  flashStatus('Panel destroyed', 1500);
}

export function togglePanelVisibility(panelId, splitterId) {
  const panel = document.getElementById(panelId);
  if (!panel) return;
  const show = !isShown(panel);
  panel.style.display = show ? '' : 'none';
  const splitter = splitterId ? document.getElementById(splitterId) : null;
  if (splitter) splitter.style.display = show ? '' : 'none';
  if (panelId === 'table-panel') {
    const sr = document.getElementById('splitter-right');
    if (sr) sr.style.display = show ? '' : 'none';
    const right = document.getElementById('right-panel');
    if (right) {
      if (show) { right.style.flex = ''; right.style.width = '520px'; }
      else { right.style.flex = '1'; right.style.width = ''; }
      fillBottomSlot(right, !show);
    }
  }
  redrawLayoutSoon(true);
  resizeChartSoon();
}

// When the right panel lies in a split, the split container holds its place
// in the bottom row: it takes the free width while the table is hidden and
// gets its own size back when the table returns.
function fillBottomSlot(right, fill) {
  let slot = right;
  while (slot.parentElement && slot.parentElement.id !== 'bottom-row') slot = slot.parentElement;
  if (slot === right || !slot.parentElement) return;
  if (fill) {
    if (slot.dataset.fillSaved === undefined) {
      slot.dataset.fillSaved = JSON.stringify([slot.style.flex, slot.style.width, slot.style.maxWidth, slot.style.borderLeft]);
    }
    Object.assign(slot.style, { flex: '1 1 auto', width: '', maxWidth: 'none', borderLeft: 'none' });
  } else if (slot.dataset.fillSaved !== undefined) {
    const [flex, width, maxWidth, borderLeft] = JSON.parse(slot.dataset.fillSaved);
    Object.assign(slot.style, { flex, width, maxWidth, borderLeft });
    delete slot.dataset.fillSaved;
  }
}

// Where each docked panel lives when the layout is whole.
function restoreDockedPlaces() {
  const place = (id, parentId, beforeId) => {
    const record = panelRegistry.get(id) ?? originalElements.get(id);
    const el = record?.element ?? record;
    const parent = document.getElementById(parentId);
    if (!el || !parent || el.isConnected) return;
    const before = beforeId ? document.getElementById(beforeId) : null;
    parent.insertBefore(el, before && before.parentNode === parent ? before : null);
    panelRegistry.set(id, { element: el, analysisMode: null, isOriginal: true });
  };
  place('sidebar', 'main-area', 'splitter-left');
  place('layout-panel', 'main-content', 'splitter-center');
  place('table-panel', 'bottom-row', 'splitter-right');
  place('right-panel', 'bottom-row', null);
}

// The four docked elements, kept so Reset Layout can always bring them back.
const originalElements = new Map();
export function rememberOriginals() {
  for (const id of DOCKED_IDS) {
    const el = document.getElementById(id);
    if (el) originalElements.set(id, el);
  }
}

export function resetLayout() {
  cancelOverlay();
  for (const popup of [...popupPanels]) closePopupPanel(popup);
  for (let i = splitHistory.length - 1; i >= 0; i -= 1) {
    const split = splitHistory[i];
    if (split.container.parentNode) {
      for (const key of SAVED_KEYS) split.original.style[key] = split.saved[key] ?? '';
      split.container.parentNode.replaceChild(split.original, split.container);
      split.container.remove();
    }
    panelRegistry.delete(split.newId);
  }
  splitHistory.length = 0;
  // Dynamic panels that outlived their split partner go too.
  for (const [id, record] of [...panelRegistry]) {
    if (!record.isOriginal) { record.element.remove(); panelRegistry.delete(id); }
  }
  restoreDockedPlaces();
  const set = (id, styles) => {
    const el = document.getElementById(id);
    if (el) Object.assign(el.style, { display: '' }, styles);
  };
  set('sidebar', { width: '210px' });
  set('right-panel', { width: '520px', flex: '' });
  set('bottom-row', { height: '285px' });
  // The layout panel gets its default height back too: the bottom row grows
  // to fill the column, so resetting only the row would keep a dragged height.
  set('layout-panel', { height: '320px' });
  set('table-panel', {});
  for (const id of ['splitter-left', 'splitter-right', 'splitter-center']) set(id, {});
  updatePanelLayout();
  requestAnimationFrame(() => {
    callCommand('resetLayoutWidth');
    callCommand('drawLayout', true);
    callCommand('resizeMtfChart');
  });
}

// ---- pop-ups ---------------------------------------------------------------

// Every pop-up and tool window lives in one layer of the page's stacking
// order (see style.css); inside it they stack by their order of use, 1 for
// the lowest and the number of open pop-ups for the one on top. However
// often they are raised, the menus and the modal dialog stay above them all.
function popupLayer() {
  let layer = document.getElementById('popup-layer');
  if (!layer) {
    layer = document.createElement('div');
    layer.id = 'popup-layer';
    document.body.appendChild(layer);
  }
  return layer;
}

export function raiseToTop(popup) {
  const below = popupPanels.filter((p) => p !== popup)
    .sort((a, b) => (Number(a.style.zIndex) || 0) - (Number(b.style.zIndex) || 0));
  [...below, popup].forEach((p, i) => { p.style.zIndex = String(i + 1); });
}

// Puts a new pop-up or tool window on top of the open ones.
export function addPopup(popup) {
  popupLayer().appendChild(popup);
  popupPanels.push(popup);
  raiseToTop(popup);
}

export function initPopupDrag(popup) {
  const bar = popup.querySelector(':scope > .popup-titlebar');
  if (!bar) return;
  bar.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || (e.target instanceof Element && e.target.closest('.popup-close'))) return;
    raiseToTop(popup);
    const r = popup.getBoundingClientRect();
    const dx = e.clientX - r.left;
    const dy = e.clientY - r.top;
    trackDrag(e, null, (m) => {
      applyRect(popup, dragPosition(m.clientX - dx, m.clientY - dy, r.width, r.height, window.innerWidth, window.innerHeight));
    }, () => {});
  });
}

export function initPopupResize(popup) {
  const grip = popup.querySelector(':scope > .popup-resize-handle');
  if (!grip) return;
  grip.addEventListener('mousedown', (e) => {
    e.stopPropagation();
    const r = popup.getBoundingClientRect();
    const x0 = e.clientX;
    const y0 = e.clientY;
    trackDrag(e, null, (m) => {
      applyRect(popup, gripSize(r.width + m.clientX - x0, r.height + m.clientY - y0, r.left, r.top,
        window.innerWidth, window.innerHeight));
    }, () => {});
  });
}

// Every size change of a pop-up's content redraws it once, on the next frame.
export function observePopupContent(popup) {
  const content = contentOf(popup);
  if (!content) return;
  const observer = new ResizeObserver(() => {
    scheduleFrame(popup, () => {
      if (popup.isConnected) renderAnalysisInEl(content, popup.getAttribute('data-analysis-mode'));
    });
  });
  observer.observe(content);
  popup._sizeObserver = observer;
}

// The pop-up frame shared by analysis pop-ups and tool windows.
export function buildPopupFrame(mode, title) {
  const popup = document.createElement('div');
  popup.className = 'popup-panel';
  popup.setAttribute('data-analysis-mode', mode);
  popup.innerHTML = `<div class="popup-titlebar"><span class="popup-title">${escapeHtml(title)}</span>`
    + '<button type="button" class="popup-close" title="Close">✕</button></div>'
    + '<div class="popup-content"></div><div class="popup-resize-handle"></div>';
  popup.querySelector('.popup-close').addEventListener('click', () => closePopupPanel(popup));
  return popup;
}

export function closePopupPanel(popup) {
  if (!popup) return;
  const i = popupPanels.indexOf(popup);
  if (i >= 0) popupPanels.splice(i, 1);
  popup._sizeObserver?.disconnect();
  popup.remove();
}

function placePopup(popup, x, y, width, height) {
  applyRect(popup, openingRect(x, y, width, height, window.innerWidth, window.innerHeight));
  popup.style.visibility = '';
}

// Pop-ups and tool windows stay inside when the browser window shrinks.
export function keepPopupsInside() {
  for (const popup of popupPanels) keepWindowInside(popup);
}

// A pop-up whose content is taller than its opening size grows to show it
// whole, as far as the browser window allows; past that the content
// scrolls. Drawings clip themselves to their window and keep its size.
function growToContent(popup, content) {
  if (!popup.isConnected || !/(auto|scroll)/.test(getComputedStyle(content).overflowY)) return;
  const extra = content.scrollHeight - content.clientHeight;
  if (extra <= 1) return;
  const r = popup.getBoundingClientRect();
  applyRect(popup, openingRect(r.left + r.width / 2, r.top + r.height / 2, r.width, r.height + extra,
    window.innerWidth, window.innerHeight));
}

export function createPopupPanel(mode, x, y) {
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const popup = buildPopupFrame(mode, modeTitle(mode));
  const content = contentOf(popup);
  content.innerHTML = placeholderHtml(mode);
  addPopup(popup);
  initPopupDrag(popup);
  initPopupResize(popup);

  if (!MEASURED_MODES.has(mode) && !isDefaultSizeMode(mode)) {
    content.classList.add(mode === 'layout' ? 'popup-content-layout' : 'popup-content-fill');
  }
  if (MEASURED_MODES.has(mode)) {
    Object.assign(popup.style, { visibility: 'hidden', left: '-10000px', top: '0px', width: 'auto' });
    if (mode !== 'opt-studio' && mode !== 'variables') popup.style.height = `${measuredPopupHeight(mode, vh)}px`;
    renderAnalysisInEl(content, mode);
    const natural = Math.max(content.scrollWidth, popup.getBoundingClientRect().width);
    placePopup(popup, x, y, measuredPopupWidth(mode, vw, natural), measuredPopupHeight(mode, vh, content.scrollHeight));
  } else if (HIDDEN_FIRST_MODES.has(mode)) {
    const [w, h] = popupSize(mode, vw, vh);
    Object.assign(popup.style, { visibility: 'hidden', left: '-10000px', top: '0px', width: `${w}px`, height: `${h}px` });
    renderAnalysisInEl(content, mode);
    placePopup(popup, x, y, w, h);
  } else {
    let natural = 0;
    if (mode === 'surface-table' || mode === 'system-tree') {
      natural = document.getElementById(mode === 'surface-table' ? 'surface-table' : 'system-tree')?.scrollWidth ?? 0;
    }
    const [w, h] = popupSize(mode, vw, vh, natural);
    placePopup(popup, x, y, w, h);
    if (!isDefaultSizeMode(mode)) {
      renderAnalysisInEl(content, mode);
    } else {
      // Same key as the size observer's redraws, so the first frame draws once.
      scheduleFrame(popup, () => { if (popup.isConnected) renderAnalysisInEl(content, mode); });
    }
  }
  // After the first draw (the job above, keyed by the pop-up, runs first).
  scheduleFrame(content, () => growToContent(popup, content));
  observePopupContent(popup);
  flashStatus(`Opened ${modeTitle(mode)} as popup`, 1500);
  return popup;
}

export function popupCount() {
  return popupPanels.length;
}

