// Start-up of the page's engine side: bridge, design model, history,
// caches and the start card. app.js calls startApp() at the end of the
// shell's own start-up.
import { bridgeReady } from '../bridge.js';
import { design, UNIT_TO_MM, COLORS, serializeSurface, getSurfaceNum } from './model.js';
import { register, provide, expose, callShell } from './shell_link.js';
import {
  caches, samplingState, traceState, requestBackendTrace, initBackend, traceFingerprint, saveTraceCache,
  loadTraceCache, computeEFL, updateStatusBar, resetMtfMethod, showStatus, redrawLayout,
  _onCloseRequested, busyStatus,
} from './refresh.js';
import { analysisFailure } from './failures.js';
import {
  history, cloneData, restoreData, pushHistory, undo, redo, markSaved, confirmProceed, refreshAll,
} from './history.js';
import {
  files, serializeProject, deserializeProject, newSystem, saveProject, saveProjectAs, openProject,
  setCurrentPath, getRecentFiles, addRecentFile, openFilePath,
} from './design_files.js';
import {
  exportState, exportPng, exportCsv, exportPanelPngDirect, exportPanelCsvDirect, doExport, generateCsv,
  dataUrlToBytes, panelCsvMode, panelAnalysisMode, onScaleButtonClick, CSV_EXPORTABLE,
} from './export.js';
import {
  showShortcutsDialog, showAboutDialog, showBugReportDialog, showPropertiesDialog, computeProperties,
} from './dialogs.js';
import { initSplash, dismissSplash, makeSplashRow, buildSplashMain, showSplashPage, splash } from './startup.js';
import { loadPreset, registerPresetGlasses, PRESET_CUSTOM_GLASSES, PRESETS } from './presets.js';

export function getSelectedSurfaceIdx() {
  const rows = design.surfaceData;
  const i = design.selectedRowIndex;
  if (Number.isInteger(i) && i >= 0 && i < rows.length) return i;
  const first = rows.findIndex((r) => !r.isObj && !r.isImg);
  return first >= 0 ? first : null;
}

function registerAll() {
  register('requestBackendTrace', requestBackendTrace);
  register('initBackend', initBackend);
  register('_traceFingerprint', traceFingerprint);
  register('_saveTraceCache', saveTraceCache);
  register('_loadTraceCache', loadTraceCache);
  register('computeEFL', computeEFL);
  register('updateStatusBar', updateStatusBar);
  register('_onCloseRequested', _onCloseRequested);
  register('analysisFailure', analysisFailure);
  provide('resetMtfMethod', resetMtfMethod);

  register('cloneData', cloneData);
  register('restoreData', restoreData);
  register('pushHistory', pushHistory);
  register('undo', undo);
  register('redo', redo);
  register('_markSaved', markSaved);
  register('_confirmProceed', confirmProceed);
  register('refreshAll', refreshAll);

  register('serializeProject', serializeProject);
  register('deserializeProject', deserializeProject);
  register('newSystem', newSystem);
  register('saveProject', saveProject);
  register('saveProjectAs', saveProjectAs);
  register('openProject', openProject);
  register('_setCurrentPath', setCurrentPath);
  register('getRecentFiles', getRecentFiles);
  register('addRecentFile', addRecentFile);
  register('_openFilePath', openFilePath);

  register('exportPng', exportPng);
  register('exportCsv', exportCsv);
  register('_exportPanelPngDirect', exportPanelPngDirect);
  register('_exportPanelCsvDirect', exportPanelCsvDirect);
  register('_doExport', doExport);
  register('_generateCsv', generateCsv);
  register('_dataUrlToBytes', dataUrlToBytes);
  register('_panelCsvMode', panelCsvMode);
  register('_panelAnalysisMode', panelAnalysisMode);

  register('showShortcutsDialog', showShortcutsDialog);
  register('showAboutDialog', showAboutDialog);
  register('showBugReportDialog', showBugReportDialog);
  register('showPropertiesDialog', showPropertiesDialog);
  register('computeProperties', computeProperties);

  register('initSplash', initSplash);
  register('dismissSplash', dismissSplash);
  register('_makeSplashRow', makeSplashRow);
  register('_buildSplashMain', buildSplashMain);
  register('showSplashPage', showSplashPage);

  register('serializeSurface', serializeSurface);
  provide('getSurfaceNum', getSurfaceNum);
  register('getSelectedSurfaceIdx', getSelectedSurfaceIdx);
  provide('setSelectedRowIndex', (i) => { design.selectedRowIndex = Number.isInteger(i) ? i : -1; });
  provide('loadPreset', loadPreset);
  register('registerPresetGlasses', registerPresetGlasses);

  const k = window.kestrum;
  k.UNIT_TO_MM = UNIT_TO_MM;
  k.COLORS ??= COLORS;
  k.PRESET_CUSTOM_GLASSES = PRESET_CUSTOM_GLASSES;
  k.PRESETS = PRESETS;
  k._CSV_EXPORTABLE = CSV_EXPORTABLE;

  // Live state other page modules read (and some write) by name.
  expose('surfaceData', () => design.surfaceData, (v) => { design.surfaceData = v; });
  expose('systemState', () => design.systemState, (v) => { design.systemState = v; });
  expose('selectedRowIndex', () => design.selectedRowIndex, (v) => { design.selectedRowIndex = v; });
  expose('_isDirty', () => design.isDirty, (v) => { design.isDirty = !!v; });
  expose('historyStack', () => history.stack);
  expose('historyIndex', () => history.index);
  expose('currentFilePath', () => files.currentFilePath);
  expose('_traceGeneration', () => traceState.generation);
  expose('_backendAvailable', () => traceState.backendAvailable);
  expose('_samplingState', () => samplingState);
  expose('_exportPngScale', () => exportState.pngScale, (v) => { if ([1, 2, 4].includes(v)) exportState.pngScale = v; });
  expose('_splashEl', () => splash.el);
  const cacheNames = {
    _cachedParaxial: 'paraxial', _cachedTraceResult: 'traceResult', _cachedSpot: 'spot', _cachedRayFan: 'rayFan',
    _cachedWavefront: 'wavefront', _cachedChromatic: 'chromatic', _cachedSeidel: 'seidel',
    _cachedDistortion: 'distortion', _cachedVignetting: 'vignetting', _cachedAptEPD: 'aptEPD',
    _cachedHuygensPsf: 'huygensPsf', _wfExtraCache: 'wfExtra', _cachedMtfOverride: 'mtfOverride',
    _mtfMethodActive: 'mtfMethodActive',
  };
  for (const [name, key] of Object.entries(cacheNames)) {
    expose(name, () => caches[key], (v) => { caches[key] = v; });
  }
}

function injectStylesheet() {
  if (document.querySelector('link[data-kestrum-app-css]')) return;
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = new URL('./app.css', import.meta.url).href;
  link.setAttribute('data-kestrum-app-css', '');
  document.head.appendChild(link);
}

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

let started = false;

export async function startApp() {
  if (started) return;
  started = true;
  if (!window.kestrum) window.kestrum = {};
  registerAll();
  injectStylesheet();
  await bridgeReady;
  // The user's stored glasses go after the presets, so a stored glass of a
  // preset's name wins.
  callShell('registerStoredCustomGlasses', registerPresetGlasses(Object.keys(PRESET_CUSTOM_GLASSES)));
  pushHistory();
  markSaved();
  document.getElementById('modal-body')?.addEventListener('click', onScaleButtonClick);
  callShell('buildSurfaceTable');
  callShell('buildSystemTree');
  updateStatusBar();
  callShell('initLayoutZoomPan');
  await nextFrame();
  redrawLayout();
  callShell('initMtfChart');
  for (const btn of document.querySelectorAll('[data-action="analysis"]')) {
    const mode = window.kestrum.currentAnalysisMode ?? null;
    btn.classList.toggle('active-analysis', mode !== null && btn.getAttribute('data-analysis') === mode);
  }
  if (loadTraceCache()) {
    updateStatusBar();
    callShell('updateAnalysisPanels');
    redrawLayout();
  }
  window.addEventListener('kestrum-busy', (e) => showStatus(busyStatus(e.detail?.name)));
  initBackend();
  showStatus('Ready');
  initSplash();
}

if (window.kestrum) registerAll();
