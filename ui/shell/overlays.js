// Placement, selection (Destroy Window) and export overlays: glowing edge
// strips and centre zones laid over the panels until one is clicked.
import { modeTitle } from './modes.js';
import { flashStatus } from './util.js';
import { getVisiblePanels, splitPanel, createPopupPanel, destroyPanel, popupPanels } from './panels.js';
import {
  overlay, addOverlayElement as addElement, cancelOverlay, endOverlay, listenForCancel, storeOpenOptions,
} from './overlay_state.js';

const KINDS = {
  placement: { base: [79, 195, 247], hover: [102, 187, 106] },
  selection: { base: [239, 83, 80], hover: [255, 138, 128] },
  export: { base: [255, 167, 38], hover: [255, 213, 79] },
};

const ESC_KEY = '<span class="hint-key">Esc</span>';
const EDGES = ['top', 'bottom', 'left', 'right'];
const GRADIENT_DIR = { top: 'to bottom', bottom: 'to top', left: 'to right', right: 'to left' };
const STRIP = 30;

// Export ids of pop-ups ("popup-export-<n>") for the last export overlay.
export const exportPanelMap = new Map();
let exportCallback = null;

export function setExportCallback(fn) {
  exportCallback = typeof fn === 'function' ? fn : null;
}

export function getExportCallback() {
  return exportCallback;
}

// One breathing frame: 0 to 0.6 and back every 2 s; hovered strips brighter.
export function animateOverlayGlows() {
  if (!overlay.active) { overlay.frame = 0; return; }
  const colors = KINDS[overlay.kind];
  const phase = ((performance.now() - overlay.start) / 2000) * 2 * Math.PI;
  const alpha = (0.5 - 0.5 * Math.cos(phase)) * 0.6;
  for (const strip of overlay.strips) {
    const hovered = strip.hovered || strip.zone.hovered;
    const [r, g, b] = hovered ? colors.hover : colors.base;
    const a = hovered ? 0.85 : alpha;
    strip.el.style.background = `linear-gradient(${GRADIENT_DIR[strip.edge]}, rgba(${r}, ${g}, ${b}, ${a.toFixed(3)}) 0%, transparent 100%)`;
  }
  if (overlay.kind !== 'placement') {
    const [r, g, b] = colors.base;
    for (const zone of overlay.centres) {
      zone.el.style.background = zone.hovered ? `rgba(${r}, ${g}, ${b}, 0.08)` : 'transparent';
    }
  }
  overlay.frame = requestAnimationFrame(animateOverlayGlows);
}

function pick(target, edge, event) {
  event.preventDefault();
  event.stopPropagation();
  const { kind, mode, onPick } = overlay;
  if (kind === 'export') {
    const callback = onPick ?? exportCallback;
    if (!onPick) exportCallback = null;
    endOverlay();
    if (callback) callback(target.id, target);
    return;
  }
  endOverlay();
  if (kind === 'selection') destroyPanel(target.id);
  else if (edge) splitPanel(target.id, edge, mode);
  else createPopupPanel(mode, event.clientX, event.clientY);
}

// Lays glow containers over every visible panel (and, for export, every pop-up).
export function setupPanelGlows(kind, filter = null) {
  const targets = getVisiblePanels().map((p) => ({ id: p.id, element: p.element }));
  if (kind === 'export') {
    exportPanelMap.clear();
    const open = popupPanels.filter((p) => p.isConnected)
      .sort((a, b) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
    open.forEach((popup, n) => {
      const id = `popup-export-${n}`;
      exportPanelMap.set(id, popup);
      targets.push({ id, element: popup, popup: true });
    });
  }
  for (const target of targets) {
    if (filter && !filter(target)) continue;
    const r = target.element.getBoundingClientRect();
    const glow = addElement('overlay-glow');
    Object.assign(glow.style, { left: `${r.left}px`, top: `${r.top}px`, width: `${r.width}px`, height: `${r.height}px` });
    const zone = { el: null, hovered: false };
    const inset = kind === 'placement' ? STRIP : 0;
    zone.el = addElement('overlay-centre');
    Object.assign(zone.el.style, {
      left: `${r.left + inset}px`, top: `${r.top + inset}px`,
      width: `${Math.max(0, r.width - 2 * inset)}px`, height: `${Math.max(0, r.height - 2 * inset)}px`,
    });
    // Pop-ups stack above the overlay layers; their pick zones must not.
    if (target.popup) for (const el of [glow, zone.el]) el.classList.add('over-popups');
    zone.el.addEventListener('mouseenter', () => { zone.hovered = kind !== 'placement'; });
    zone.el.addEventListener('mouseleave', () => { zone.hovered = false; });
    zone.el.addEventListener('click', (e) => pick(target, null, e));
    overlay.centres.push(zone);
    for (const edge of EDGES) {
      const el = document.createElement('div');
      el.className = `edge-strip edge-${edge}`;
      el.setAttribute('data-edge', edge);
      glow.appendChild(el);
      const strip = { el, edge, hovered: false, zone };
      el.addEventListener('mouseenter', () => { strip.hovered = true; });
      el.addEventListener('mouseleave', () => { strip.hovered = false; });
      el.addEventListener('click', (e) => pick(target, kind === 'placement' ? edge : null, e));
      overlay.strips.push(strip);
    }
  }
}

function startOverlay(kind, label, labelColor, hintHtml, { mode = null, filter = null, onPick = null, emptyText = null } = {}) {
  if (overlay.active) return false;
  overlay.active = true;
  overlay.kind = kind;
  overlay.mode = mode;
  overlay.onPick = onPick;
  overlay.start = performance.now();
  addElement('overlay-scrim placement-overlay-scrim');
  const labelEl = addElement('overlay-label overlay-mode-label');
  labelEl.textContent = label;
  labelEl.style.color = labelColor;
  const hint = addElement('overlay-hint overlay-cancel-hint');
  hint.innerHTML = hintHtml;
  setupPanelGlows(kind, filter);
  if (emptyText && overlay.strips.length === 0) {
    cancelOverlay();
    flashStatus(emptyText, 2500);
    return false;
  }
  listenForCancel();
  overlay.frame = requestAnimationFrame(animateOverlayGlows);
  return true;
}

export function showPlacementOverlay(mode, options) {
  if (overlay.active || !mode) return false;
  storeOpenOptions(mode, options);
  return startOverlay('placement', `Place: ${modeTitle(mode)}`, 'var(--text-primary)',
    `Click an <b>edge</b> to split • Click <b>center</b> for popup • ${ESC_KEY} or right-click to cancel`, { mode });
}

export function showSelectionOverlay() {
  return startOverlay('selection', 'Destroy Window — Click a panel to remove it', '#EF5350',
    `Click a panel to destroy it • ${ESC_KEY} or right-click to cancel`);
}

// The PNG export picker. A callback given here (or set before with
// setExportCallback) receives the chosen panel id or pop-up export id.
export function showExportOverlay(callback) {
  if (typeof callback === 'function') exportCallback = callback;
  return startOverlay('export', 'Export PNG — Click a panel', '#FFA726',
    `Click any panel to export it as PNG • ${ESC_KEY} or right-click to cancel`);
}

// The CSV export picker, built from the same pieces: `onPick(id, mode)`.
export function showExportCsvOverlay({ onPick, isExportable, panelMode } = {}) {
  const modeOf = (target) => (target.popup
    ? target.element.getAttribute('data-analysis-mode')
    : (typeof panelMode === 'function' ? panelMode(target.id) : target.element.getAttribute('data-analysis-mode')));
  const filter = typeof isExportable === 'function' ? (target) => isExportable(modeOf(target)) : null;
  return startOverlay('export', 'Export CSV — Click a panel', '#FFA726',
    `Click a panel to export its data as CSV • ${ESC_KEY} or right-click to cancel`, {
      filter,
      emptyText: 'No CSV-exportable panels open',
      onPick: (id, target) => { if (typeof onPick === 'function') onPick(id, target ? modeOf(target) : null); },
    });
}
