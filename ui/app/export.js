// PNG and CSV export of panels.
import { design, unitScale, getSurfaceNum, fileNameOf } from './model.js';
import { bridge, callShell } from './shell_link.js';
import { fileErrorText } from './file_errors.js';
import { caches, flashStatus } from './refresh.js';

export const CSV_EXPORTABLE = Object.freeze([
  'mtf', 'spot-diagram', 'ray-fan', 'seidel', 'chromatic', 'distortion', 'vignetting',
  'encircled-energy', 'surface-table', 'through-focus-mtf',
]);

export const exportState = { pngScale: 2 };

// ---- CSV ----------------------------------------------------------------------

export function csvValue(v) {
  if (v === null || v === undefined) return '';
  const s = String(v);
  return /[",\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

export function csvText(rows) {
  return rows.map((r) => r.map(csvValue).join(',')).join('\n');
}

const list = (a) => (Array.isArray(a) ? a : []);

function pairedRows(xs, ys) {
  return list(xs).map((x, i) => [x, list(ys)[i]]);
}

function surfaceTableRows() {
  // The header names millimetres, so the lengths are converted.
  const sc = unitScale();
  const mm = (v) => (typeof v === 'number' ? v * sc : v);
  const rows = design.surfaceData;
  return [
    ['#', 'Type', 'Radius (mm)', 'Thickness (mm)', 'Glass', 'Semi-Dia (mm)', 'Stop'],
    ...rows.map((r, i) => [getSurfaceNum(r, i, rows), r.type || 'Standard', mm(r.radius), mm(r.thick),
      r.glass ?? '', mm(r.sd), r.isSto ? 'STO' : '']),
  ];
}

function spotRows(spot) {
  const out = [['Field', 'Wavelength', 'X (mm)', 'Y (mm)']];
  list(spot.fields).forEach((f, fi) => list(f?.per_wavelength).forEach((w, wi) => {
    const ys = list(w?.y);
    list(w?.x).forEach((x, i) => out.push([fi, wi, x, ys[i]]));
  }));
  return out;
}

function rayFanRows(fan) {
  const out = [['Field', 'Wavelength', 'Fan', 'Pupil', 'Aberration (mm)']];
  list(fan.fields).forEach((f, fi) => list(f?.per_wavelength).forEach((w, wi) => {
    list(w?.tan_pupil).forEach((p, i) => { if (list(w.tan_valid)[i] === true) out.push([fi, wi, 'Tangential', p, list(w.tan_dy)[i]]); });
    list(w?.sag_pupil).forEach((p, i) => { if (list(w.sag_valid)[i] === true) out.push([fi, wi, 'Sagittal', p, list(w.sag_dx)[i]]); });
  }));
  return out;
}

function encircledRows(spot) {
  const out = [['Field', 'Radius (mm)', 'Encircled Energy']];
  list(spot.fields).forEach((f, fi) => {
    const w = list(f?.per_wavelength)[0];
    const ys = list(w?.y);
    const d = list(w?.x).map((x, i) => Math.sqrt(x * x + ys[i] * ys[i])).sort((a, b) => a - b);
    d.forEach((r, i) => out.push([fi, r.toFixed(6), ((i + 1) / d.length).toFixed(4)]));
  });
  return out;
}

// Head of a field column: object heights in mm, else field angles.
function fieldColumn() {
  return design.systemState.fieldType === 'object_height' ? 'Object Height (mm)' : 'Field Angle (deg)';
}

function chromaticRows(c) {
  const out = [['Wavelength (µm)', 'Focal Shift (mm)'], ...pairedRows(c.focal_shift_wavelengths, c.focal_shift_mm)];
  // Lateral colour per field angle follows the focal shift, as a second table.
  if (list(c.field_angles_deg).length > 0) {
    out.push([], [fieldColumn(), 'Lateral Color (µm)'], ...pairedRows(c.field_angles_deg, c.lateral_color_um));
  }
  return out;
}

function mtfRows() {
  const data = callShell('generateMtfData');
  if (!data) return null;
  const freqs = list(data.frequencies ?? data.freqs);
  const curves = list(data.curves ?? data.datasets);
  return [
    ['Frequency (cy/mm)', ...curves.map((c) => c.label ?? '')],
    ...freqs.map((f, i) => [f, ...curves.map((c) => {
      const v = list(c.data ?? c.values)[i];
      return v !== null && typeof v === 'object' ? v.y : v;
    })]),
  ];
}

// The curves of the last through-focus MTF run, defocus first.
function throughFocusRows() {
  const t = callShell('_throughFocusMtfTable');
  if (!t) return null;
  const curves = list(t.datasets);
  return [
    [t.header, ...curves.map((c) => c.label)],
    ...list(t.x).map((x, i) => [x, ...curves.map((c) => list(c.data)[i])]),
  ];
}

// The CSV text of an analysis mode, or null when it has no table now.
export function generateCsv(mode) {
  let rows = null;
  switch (mode) {
    case 'surface-table': rows = surfaceTableRows(); break;
    case 'spot-diagram': rows = caches.spot && spotRows(caches.spot); break;
    case 'ray-fan': rows = caches.rayFan && rayFanRows(caches.rayFan); break;
    case 'seidel': {
      const s = caches.seidel;
      rows = s && [['Coefficient', 'Value'], ['SI (Spherical)', s.si], ['SII (Coma)', s.sii],
        ['SIII (Astigmatism)', s.siii], ['SIV (Field Curvature)', s.siv], ['SV (Distortion)', s.sv]];
      break;
    }
    case 'chromatic': rows = caches.chromatic && chromaticRows(caches.chromatic); break;
    case 'distortion': {
      const d = caches.distortion;
      rows = d && [[fieldColumn(), 'Distortion (%)'], ...pairedRows(d.field_angles_deg, d.distortion_pct)];
      break;
    }
    case 'vignetting': {
      const v = caches.vignetting;
      rows = v && [[fieldColumn(), 'Transmission'], ...pairedRows(v.field_angles_deg, v.transmission)];
      break;
    }
    case 'encircled-energy': rows = caches.spot && encircledRows(caches.spot); break;
    case 'mtf': rows = mtfRows(); break;
    case 'through-focus-mtf': rows = throughFocusRows(); break;
    default: rows = null;
  }
  return rows ? csvText(rows) : null;
}

// ---- PNG ----------------------------------------------------------------------

export function dataUrlToBytes(dataUrl) {
  const b64 = String(dataUrl).slice(String(dataUrl).indexOf(',') + 1);
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

function loadImage(url) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('the image did not load'));
    img.src = url;
  });
}

// The PNG data URL of what a panel's content shows, or null without an SVG or canvas.
export async function renderPanelPng(contentEl, scale) {
  const svg = contentEl.querySelector('svg');
  const canvas = contentEl.querySelector('canvas');
  if (svg) {
    const vb = svg.viewBox?.baseVal;
    let w;
    let h;
    if (vb && vb.width > 0 && vb.height > 0) { w = vb.width; h = vb.height; } else {
      const rect = svg.getBoundingClientRect();
      w = rect.width; h = rect.height;
    }
    const clone = svg.cloneNode(true);
    clone.setAttribute('width', String(w));
    clone.setAttribute('height', String(h));
    if (!clone.getAttribute('xmlns')) clone.setAttribute('xmlns', 'http://www.w3.org/2000/svg');
    const text = new XMLSerializer().serializeToString(clone);
    const img = await loadImage(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(text)}`);
    const out = document.createElement('canvas');
    out.width = Math.max(1, Math.round(w * scale));
    out.height = Math.max(1, Math.round(h * scale));
    const ctx = out.getContext('2d');
    ctx.fillStyle = '#1a1a1a';
    ctx.fillRect(0, 0, out.width, out.height);
    ctx.drawImage(img, 0, 0, out.width, out.height);
    return out.toDataURL('image/png');
  }
  if (canvas) return canvas.toDataURL('image/png');
  return null;
}

// Sends bytes without building a JavaScript array of numbers first.
async function writeBytes(path, bytes) {
  const b = bridge();
  if (!b) throw new Error('no native side available');
  if (typeof b.invokeJson === 'function') {
    return b.invokeJson('write_bytes', `{"path":${JSON.stringify(path)},"data":[${bytes.join(',')}]}`);
  }
  return b.invoke('write_bytes', { path, data: Array.from(bytes) });
}

export async function doExport(contentEl, scale) {
  let path = null;
  try {
    const url = await renderPanelPng(contentEl, scale);
    if (!url) { flashStatus('No renderable content in that panel', 2000); return; }
    const bytes = dataUrlToBytes(url);
    const b = bridge();
    if (!b) throw new Error('no native side available');
    path = await b.save({ filters: [{ name: 'PNG Image', extensions: ['png'] }], defaultPath: 'export.png' });
    if (!path) return;
    if (!path.endsWith('.png')) path += '.png';
    await writeBytes(path, bytes);
    flashStatus(`Saved: ${fileNameOf(path)}`, 2000);
  } catch (err) {
    flashStatus(`Export error: ${fileErrorText(path, err)}`, 3000);
  }
}

const SCALES = [[1, '1×  screen size'], [2, '2×  double'], [4, '4×  print quality']];
const SCALE_STYLE = 'font-size:11px;padding:5px 14px;border-radius:3px;border:1px solid;cursor:pointer;margin-right:6px';
const GREY = { border: '#333', background: '#1e1e1e', color: '#888' };
const AMBER = { border: '#FFA726', background: '#2a1e00', color: '#FFA726' };
const BLUE = { border: '#4fc3f7', background: '#0d2a3a', color: '#4fc3f7' };

function paintScaleButton(btn, look) {
  btn.style.borderColor = look.border;
  btn.style.background = look.background;
  btn.style.color = look.color;
}

// Click listener on the modal body for the scale buttons (installed once).
export function onScaleButtonClick(event) {
  const btn = event.target instanceof Element ? event.target.closest('.export-scale-btn') : null;
  if (!btn) return;
  const scale = Number(btn.getAttribute('data-scale'));
  if (![1, 2, 4].includes(scale)) return;
  exportState.pngScale = scale;
  for (const other of btn.parentElement.querySelectorAll('.export-scale-btn')) {
    paintScaleButton(other, other === btn ? BLUE : GREY);
  }
}

async function askScaleAndExport(contentEl) {
  const buttons = SCALES.map(([s, label]) => {
    const look = s === exportState.pngScale ? AMBER : GREY;
    return `<button type="button" class="export-scale-btn" data-scale="${s}" style="${SCALE_STYLE};border-color:${look.border};background:${look.background};color:${look.color}">${label}</button>`;
  }).join('');
  const body = `<p style="font-size:12px;color:#A0A0A0;margin:0 0 10px">Choose resolution — scale is relative to current panel size on screen.</p><div class="export-scale-row">${buttons}</div>`;
  const answer = await callShell('showModal', 'Export PNG', body, { okLabel: 'Export', width: 340 });
  if (answer !== 'ok') return;
  await doExport(contentEl, exportState.pngScale);
}

// The element behind an overlay id: a pop-up ("popup-export-<n>" in
// document order), else the docked or dynamic panel of that id.
function panelElementOf(id, target) {
  if (target?.element) return target.element;
  const map = window.kestrum?._exportPanelMap;
  const fromMap = map instanceof Map ? map.get(id) : map?.[id];
  if (fromMap) return fromMap;
  const m = /^popup-export-(\d+)$/.exec(String(id));
  if (m) return document.querySelectorAll('.popup-panel')[Number(m[1])] ?? null;
  return document.getElementById(id);
}

export function exportPng() {
  callShell('showExportOverlay', (id, target) => {
    const el = panelElementOf(id, target);
    const content = el?.querySelector('.panel-content, .popup-content');
    if (!content) { flashStatus('No content in that panel', 2000); return; }
    askScaleAndExport(content);
  });
}

export function exportPanelPngDirect(panelEl) {
  const content = panelEl?.querySelector('.panel-content');
  if (!content) { flashStatus('No content to export', 2000); return; }
  doExport(content, exportState.pngScale);
}

function currentAnalysisMode() {
  const k = window.kestrum;
  if (typeof k?.getCurrentAnalysisMode === 'function') return k.getCurrentAnalysisMode();
  return k?.currentAnalysisMode ?? design.currentAnalysisMode ?? null;
}

// The mode of a panel after an overlay click.
export function panelAnalysisMode(panelId, info) {
  if (panelId === 'right-panel') return currentAnalysisMode() || 'mtf';
  if (panelId === 'table-panel') return 'surface-table';
  const reg = window.kestrum?._panelRegistry;
  const record = info ?? (reg instanceof Map ? reg.get(panelId) : reg?.[panelId]);
  const el = record?.element ?? record?.el ?? panelElementOf(panelId);
  return el?.getAttribute?.('data-analysis-mode') || record?.analysisMode || record?.mode || null;
}

// The mode of a panel for its own Export CSV button.
export function panelCsvMode(panelEl) {
  const own = panelEl.getAttribute('data-analysis-mode');
  if (own) return own;
  const content = panelEl.querySelector('.panel-content, .popup-content');
  const marked = content?.closest('[data-analysis-mode]') ?? content?.querySelector('[data-analysis-mode]');
  if (marked) return marked.getAttribute('data-analysis-mode');
  if (panelEl.id === 'table-panel') return 'surface-table';
  if (panelEl.id === 'right-panel') return currentAnalysisMode() || 'mtf';
  return null;
}

async function exportCsvFor(mode, noDataText) {
  const text = mode ? generateCsv(mode) : null;
  if (text === null) { flashStatus(noDataText, 2000); return; }
  let path = null;
  try {
    const b = bridge();
    if (!b) throw new Error('no native side available');
    path = await b.save({ filters: [{ name: 'CSV', extensions: ['csv'] }], defaultPath: `${mode}.csv` });
    if (!path) return;
    if (!path.endsWith('.csv')) path += '.csv';
    await b.invoke('write_file', { path, content: text });
    flashStatus(`Saved: ${fileNameOf(path)}`, 2000);
  } catch (err) {
    flashStatus(`Export error: ${fileErrorText(path, err)}`, 3000);
  }
}

export function exportPanelCsvDirect(panelEl) {
  if (!panelEl) return;
  return exportCsvFor(panelCsvMode(panelEl), 'No CSV data for this panel');
}

export function exportCsv() {
  const started = callShell('showExportCsvOverlay', {
    isExportable: (mode) => CSV_EXPORTABLE.includes(mode),
    panelMode: (id) => panelAnalysisMode(id),
    onPick: (id, mode) => exportCsvFor(mode ?? panelAnalysisMode(id), 'No CSV data for that panel'),
  });
  if (started === false) return;
  // Nothing to offer: no overlay stays.
  if (document.querySelectorAll('.overlay-glow').length === 0) {
    callShell('cancelOverlay');
    flashStatus('No CSV-exportable panels open', 2500);
  }
}
