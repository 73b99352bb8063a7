// The one click dispatcher for every element that carries `data-action`.
import { callCommand } from './registry.js';
import { setStatus, isShown } from './util.js';
import { analysisMenuItems, SURFACE_TYPE_ITEMS } from './ribbon.js';

function targetOf(el) {
  const id = el.getAttribute('data-target');
  return id ? document.getElementById(id) : null;
}

const SIMPLE_ACTIONS = {
  undo: 'undo',
  redo: 'redo',
  'open-file': 'openProject',
  'add-surface': 'addSurface',
  'delete-surface': 'deleteSurface',
  'duplicate-surface': 'duplicateSurface',
  'move-up': 'moveUp',
  'move-down': 'moveDown',
  'set-stop': 'setStop',
  'sampling-settings': 'showSamplingWindow',
  'toggle-properties': 'showPropertiesDialog',
  'show-updates': 'showUpdatesDialog',
  'reset-layout': 'resetLayout',
  'full-screen': 'toggleFullScreen',
  'destroy-window': 'showSelectionOverlay',
  'frame-system': 'frameSystem',
  'frame-all': 'frameAll',
};

const TOGGLE_PLACEMENTS = {
  'toggle-layout': 'layout',
  'toggle-sidebar': 'system-tree',
  'toggle-table': 'surface-table',
};

// Performs one action for the element that carries it. Unknown actions and
// missing targets do nothing.
export function runAction(el, action) {
  if (SIMPLE_ACTIONS[action]) { callCommand(SIMPLE_ACTIONS[action]); return; }
  if (TOGGLE_PLACEMENTS[action]) { callCommand('showPlacementOverlay', TOGGLE_PLACEMENTS[action]); return; }
  switch (action) {
    case 'load-preset':
      callCommand('loadPreset', el.getAttribute('data-preset'));
      return;
    case 'surface-type-dropdown':
      callCommand('showDropdown', el, SURFACE_TYPE_ITEMS);
      return;
    case 'analysis': {
      const mode = el.getAttribute('data-analysis');
      if (!mode) return;
      if (mode === 'strehl') { callCommand('showStrehlModal'); return; }
      const menu = el.classList.contains('dropdown-btn') ? analysisMenuItems(mode) : null;
      if (menu) callCommand('showDropdown', el, menu);
      else callCommand('showPlacementOverlay', mode);
      return;
    }
    case 'refresh-all':
      setStatus('Computing…');
      setTimeout(() => { callCommand('refreshAll'); setStatus('Ready'); }, 200);
      return;
    case 'panel-save-png': {
      const panel = targetOf(el);
      if (panel) callCommand('_exportPanelPngDirect', panel);
      return;
    }
    case 'panel-save-csv': {
      const panel = targetOf(el);
      if (panel) callCommand('_exportPanelCsvDirect', panel);
      return;
    }
    case 'panel-close': {
      const panel = targetOf(el);
      if (!panel) return;
      panel.style.display = isShown(panel) ? 'none' : '';
      updatePanelLayout();
      return;
    }
    default:
  }
}

let actionsInstalled = false;

export function initActions() {
  if (actionsInstalled) return;
  actionsInstalled = true;
  document.addEventListener('click', (event) => {
    const el = event.target instanceof Element ? event.target.closest('[data-action]') : null;
    if (!el) return;
    runAction(el, el.getAttribute('data-action'));
  });
}

function showEl(el, shown) {
  if (el) el.style.display = shown ? '' : 'none';
}

// Which containers and splitters show after a docked panel was hidden or shown.
export function updatePanelLayout() {
  const table = document.getElementById('table-panel');
  const right = document.getElementById('right-panel');
  const layout = document.getElementById('layout-panel');
  const tableShown = isShown(table);
  const rightShown = isShown(right);
  const layoutShown = isShown(layout);
  const bottomShown = tableShown || rightShown;
  showEl(document.getElementById('bottom-row'), bottomShown);
  showEl(document.getElementById('splitter-center'), layoutShown && bottomShown);
  showEl(document.getElementById('splitter-right'), tableShown && rightShown);
  right?.classList.toggle('panel-fill-h', !tableShown && rightShown);
  layout?.classList.toggle('panel-fill-v', !bottomShown);
  requestAnimationFrame(() => callCommand('resizeMtfChart'));
}
