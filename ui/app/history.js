// Undo history, the unsaved-changes flag and the refresh after every edit.
import { design, stringifyWithInf, parseWithInf } from './model.js';
import { callShell } from './shell_link.js';
import { requestBackendTrace, updateStatusBar, redrawLayout, traceState } from './refresh.js';

export const MAX_HISTORY = 50;

export const history = {
  stack: [],
  index: -1,
};

design.isDirty = false;

// The snapshot text of the current design.
export function cloneData() {
  return stringifyWithInf({ surfaces: design.surfaceData, state: design.systemState });
}

export function restoreData(snapshot) {
  const data = parseWithInf(snapshot);
  design.surfaceData = data.surfaces;
  Object.assign(design.systemState, data.state);
}

export function pushHistory() {
  history.stack.length = history.index + 1;
  history.stack.push(cloneData());
  if (history.stack.length > MAX_HISTORY) history.stack.splice(0, history.stack.length - MAX_HISTORY);
  history.index = history.stack.length - 1;
  design.isDirty = true;
}

// Records the design as one undo entry when it differs from the entry the
// history stands on: edits made without an entry of their own (variable
// flags) then come back with an Undo of the step that follows.
export function recordPendingEdits() {
  if (history.index >= 0 && history.stack[history.index] === cloneData()) return;
  pushHistory();
}

// New, Open and the sample designs start a history of their own: the design
// just loaded is its only entry, so undo never steps into the one before.
export function resetHistory() {
  history.stack.length = 0;
  history.stack.push(cloneData());
  history.index = 0;
}

function stepTo(index) {
  const before = cloneData();
  history.index = index;
  restoreData(history.stack[index]);
  // A step that changes the design leaves it different from any saved file.
  if (cloneData() !== before) design.isDirty = true;
  refreshAll();
}

export function undo() {
  if (history.index <= 0) return;
  stepTo(history.index - 1);
}

export function redo() {
  if (history.index < 0 || history.index >= history.stack.length - 1) return;
  stepTo(history.index + 1);
}

export function markSaved() {
  design.isDirty = false;
}

// Settles once the new answers are drawn (or the refresh failed or was
// overtaken). With a native side the layout and tree are drawn with the
// answers (or, should the refresh fail, without them); the requests leave first.
export function refreshAll() {
  callShell('applyPickups');
  callShell('buildSurfaceTable');
  updateStatusBar();
  const refresh = requestBackendTrace();
  if (!traceState.backendAvailable) {
    callShell('buildSystemTree');
    redrawLayout();
  }
  return refresh;
}

// True when the caller may replace the design. The Save choice answers true
// only when the design was written; otherwise the user keeps the design.
export async function confirmProceed() {
  if (!design.isDirty) return true;
  const body = '<p style="color:var(--text-sec,#A0A0A0);font-size:12px;line-height:1.6;margin:0">You have unsaved changes.</p>';
  const answer = await callShell('showModal', 'Unsaved Changes', body, {
    okLabel: 'Discard',
    cancelLabel: 'Cancel',
    width: 360,
    extraButtons: [{ label: 'Save', result: 'save', style: 'background:#1a4b8c;color:#fff;border-color:#2a5a9c' }],
  });
  if (answer === 'ok') return true;
  if (answer === 'save') {
    const save = window.kestrum?.saveProject;
    return typeof save === 'function' ? (await save()) === true : false;
  }
  return false;
}
