// The two document key handlers: edit keys of the surface table, and the
// application shortcuts.
import { callCommand } from './registry.js';
import { flashStatus } from './util.js';
import { isModalOpen } from './modal.js';

function isEditable(el) {
  if (!el || !(el instanceof Element)) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable;
}

const hasCtrl = (e) => e.ctrlKey || e.metaKey;
const keyIs = (e, letter) => String(e.key || '').toLowerCase() === letter;

function selectRow(row) {
  const tbody = document.getElementById('surface-tbody');
  tbody?.querySelectorAll('tr.selected').forEach((r) => r.classList.remove('selected'));
  row.classList.add('selected');
  row.scrollIntoView({ block: 'nearest' });
  const index = Number(row.getAttribute('data-row-index'));
  if (Number.isFinite(index)) callCommand('setSelectedRowIndex', index);
}

// Undo/redo everywhere outside fields; arrows and Delete on the selected row.
export function onTableKey(e) {
  // The modal dialog owns the keyboard while it is open.
  if (isModalOpen()) return;
  const active = document.activeElement;
  const editable = isEditable(active) || isEditable(e.target);
  if (hasCtrl(e) && keyIs(e, 'z') && !e.shiftKey) {
    if (editable) return;
    e.preventDefault();
    callCommand('undo');
    return;
  }
  if (hasCtrl(e) && (keyIs(e, 'y') || (keyIs(e, 'z') && e.shiftKey))) {
    if (editable) return;
    e.preventDefault();
    callCommand('redo');
    return;
  }
  if (active?.classList?.contains('cell-edit-input')) return;
  const tbody = document.getElementById('surface-tbody');
  if (!tbody) return;
  // The table builds only the lines in view: a selection scrolled out of it
  // is built again (and scrolled to) by the editor.
  const selected = tbody.querySelector('tr.selected') ?? callCommand('selectedTableRow');
  if (!selected) return;
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    e.preventDefault();
    const next = e.key === 'ArrowDown' ? selected.nextElementSibling : selected.previousElementSibling;
    if (next && next.tagName === 'TR') selectRow(next);
    return;
  }
  if ((e.key === 'Delete' || e.key === 'Backspace') && !editable) {
    callCommand('deleteSurface');
  }
}

// Application shortcuts; ignored while typing in a field.
export function onShortcutKey(e) {
  if (isModalOpen()) return;
  const t = e.target;
  if (t instanceof Element && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT')) return;
  let run = null;
  if (e.key === 'F5') run = () => callCommand('showPlacementOverlay', 'spot-diagram');
  else if (e.key === 'F6') run = () => callCommand('setAnalysisMode', 'mtf');
  else if (e.key === 'F9') run = () => { callCommand('refreshAll'); flashStatus('Refreshed', 1000); };
  else if (e.key === 'F11') run = () => callCommand('toggleFullScreen');
  else if (e.key === 'Insert') run = () => callCommand('addSurface');
  else if (hasCtrl(e)) {
    if (keyIs(e, 'n')) run = () => callCommand('newSystem');
    else if (keyIs(e, 'o')) run = () => callCommand('openProject');
    else if (keyIs(e, 's')) run = e.shiftKey ? () => callCommand('saveProjectAs') : () => callCommand('saveProject');
    else if (keyIs(e, 'd')) run = () => callCommand('duplicateSurface');
    else if (keyIs(e, 'i')) run = () => callCommand('addSurface');
  }
  if (!run) return;
  e.preventDefault();
  run();
}

let keyboardInstalled = false;
let enhancedInstalled = false;

export function initKeyboard() {
  if (keyboardInstalled) return;
  keyboardInstalled = true;
  document.addEventListener('keydown', onTableKey);
}

export function initEnhancedKeyboard() {
  if (enhancedInstalled) return;
  enhancedInstalled = true;
  document.addEventListener('keydown', onShortcutKey);
}
