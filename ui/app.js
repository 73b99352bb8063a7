// Entry of the page: builds the ribbon, publishes the shell's functions on
// `window.kestrum`, wires the shell at start-up and then hands over to the
// application's own start-up (design, bridge, caches, start card).
import { kestrum, registerFunctions, callCommand } from './shell/registry.js';
import { escapeHtml, setStatus, flashStatus, isMac, modKeyName } from './shell/util.js';
import { glyphSvg, fillGlyphPlaceholders } from './shell/glyphs.js';
import { buildRibbon, initRibbonTabs, initSpecificationButtons } from './shell/ribbon.js';
import { initActions, updatePanelLayout, runAction } from './shell/actions.js';
import { initKeyboard, initEnhancedKeyboard } from './shell/keys.js';
import { ANALYSIS_LABELS, registerMode, modeTitle } from './shell/modes.js';
import {
  shellState, panelRegistry, popupPanels, splitHistory, initPanelRegistry, rememberOriginals, getVisiblePanels,
  renderAnalysisInEl, updateAnalysisPanels, refreshAnalysisPanels, setAnalysisMode, getCurrentAnalysisMode,
  markActiveAnalysis, initSplitters, initFrameButtons, initResizeObserver, createDynamicPanel, splitPanel,
  destroyPanel, togglePanelVisibility, resetLayout, createPopupPanel, closePopupPanel, initPopupDrag,
  initPopupResize, placeholderHtml,
} from './shell/panels.js';
import {
  showPlacementOverlay, showSelectionOverlay, showExportOverlay, showExportCsvOverlay,
  setupPanelGlows, animateOverlayGlows, setExportCallback, getExportCallback, exportPanelMap,
} from './shell/overlays.js';
import {
  cancelOverlay, isOverlayActive, takeTolStudioOpenOpts, setTolStudioOpenOpts, peekTolStudioOpenOpts,
} from './shell/overlay_state.js';
import { showModal, isModalOpen } from './shell/modal.js';
import { _openToolWindow, _fitPopupToContent } from './shell/toolwin.js';
import {
  showDropdown, closeDropdown, showContextMenu, hideContextMenu, initTableContextMenu, _cdropHtml, _wireCdrop,
  _setCdropValue, toggleFullScreen,
} from './shell/menus.js';
// The design editor stands on the application's model: it registers its
// functions before the application that calls them is built.
import './editor/index.js';
import { startApp } from './app/main.js';
import './panels/register.js';
import './materials/register.js';
import './diffraction/register.js';
import './optim/register.js';
import './tolerance/register.js';

export const shellFunctions = {
  escapeHtml, setStatus, flashStatus, isMac, modKeyName, glyphSvg,
  registerMode, modeTitle, registerFunctions,
  initPanelRegistry, getVisiblePanels, renderAnalysisInEl, updateAnalysisPanels,
  _refreshAnalysisPanels: refreshAnalysisPanels, setAnalysisMode, getCurrentAnalysisMode, markActiveAnalysis,
  initSplitters, initFrameButtons, initResizeObserver, createDynamicPanel, splitPanel, destroyPanel,
  togglePanelVisibility, resetLayout, createPopupPanel, closePopupPanel, initPopupDrag, initPopupResize,
  takeTolStudioOpenOpts, placeholderHtml,
  showPlacementOverlay, showSelectionOverlay, showExportOverlay, showExportCsvOverlay, cancelOverlay,
  setupPanelGlows, animateOverlayGlows, setExportCallback, isOverlayActive,
  showModal, isModalOpen, _openToolWindow, _fitPopupToContent,
  showDropdown, closeDropdown, showContextMenu, hideContextMenu, initTableContextMenu,
  _cdropHtml, _wireCdrop, _setCdropValue, toggleFullScreen,
  initRibbonTabs, initActions, initKeyboard, initEnhancedKeyboard, initSpecificationButtons,
  _updatePanelLayout: updatePanelLayout, runAction,
};

registerFunctions(shellFunctions);

// Live shell state, readable (and where it makes sense writable) by name.
function exposeState(name, get, set) {
  Object.defineProperty(kestrum, name, { get, set: set ?? (() => {}), configurable: true, enumerable: true });
}
exposeState('ANALYSIS_LABELS', () => ANALYSIS_LABELS);
exposeState('currentAnalysisMode', () => shellState.currentAnalysisMode);
exposeState('_panelRegistry', () => panelRegistry);
exposeState('_popupPanels', () => popupPanels);
exposeState('_splitHistory', () => splitHistory);
exposeState('_exportPanelMap', () => exportPanelMap);
exposeState('_exportCallback', getExportCallback, setExportCallback);
exposeState('_tolStudioOpenOpts', peekTolStudioOpenOpts, setTolStudioOpenOpts);

buildRibbon();
fillGlyphPlaceholders(document, 14);

// Window resizes redraw the layout and resize the chart once per frame.
let resizeQueued = false;
window.addEventListener('resize', () => {
  if (resizeQueued) return;
  resizeQueued = true;
  requestAnimationFrame(() => {
    resizeQueued = false;
    callCommand('drawLayout', false);
    callCommand('resizeMtfChart');
  });
});

function removeCoverUnlessCardShows() {
  if (!document.getElementById('splash-overlay')) document.getElementById('initial-cover')?.remove();
}

async function start() {
  initPanelRegistry();
  rememberOriginals();
  initRibbonTabs();
  initActions();
  initKeyboard();
  initEnhancedKeyboard();
  initSplitters();
  initFrameButtons();
  if (typeof kestrum.initMtfMethodSelect === 'function') kestrum.initMtfMethodSelect();
  initTableContextMenu();
  initSpecificationButtons();
  initResizeObserver();
  try {
    await startApp();
  } finally {
    removeCoverUnlessCardShows();
  }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();
