// Shortcuts, About, bug report and system-properties dialogs.
import { design, VERSION, unitScale } from './model.js';
import { bridge, callShell, escapeHtml, errorMessage } from './shell_link.js';
import { caches, computeEFL, firstStop } from './refresh.js';

function isMac() {
  const platform = String(navigator.platform || '');
  return platform.toUpperCase().includes('MAC') || String(navigator.userAgent || '').includes('Mac');
}

export function shortcutList(mod = isMac() ? '⌘' : 'Ctrl') {
  return [
    ['New System', `${mod}+N`], ['Open Project', `${mod}+O`], ['Save Project', `${mod}+S`],
    ['Save As…', `${mod}+Shift+S`], ['Undo', `${mod}+Z`], ['Redo', `${mod}+Shift+Z`],
    ['Duplicate Surface', `${mod}+D`], ['Delete Surface', 'Delete'], ['Insert Surface', `Insert / ${mod}+I`],
    ['Spot Diagram', 'F5'], ['MTF', 'F6'], ['Refresh All', 'F9'], ['Full Screen', 'F11'],
    ['Select Surface Up/Down', '↑ / ↓'], ['Cancel/Close', 'Esc'], ['Zoom 2D Layout', 'Scroll Wheel'],
    ['Pan 2D Layout', 'Click + Drag'],
  ];
}

export function showShortcutsDialog() {
  const lines = shortcutList().map(([action, keys]) =>
    `<div class="shortcut-action">${escapeHtml(action)}</div><div class="shortcut-key">${escapeHtml(keys)}</div>`).join('');
  const body = `<div class="shortcuts-grid" style="display:grid;grid-template-columns:1fr auto;gap:4px 16px;font-size:12px">${lines}</div>`;
  return callShell('showModal', 'Keyboard Shortcuts', body, { okOnly: true });
}

export function showAboutDialog() {
  const body = `<div style="text-align:center;padding:8px 0">
<div style="font-size:22px;font-weight:600;color:var(--accent,#4FC3F7)">Kestrum</div>
<div style="font-size:12px;color:var(--text-sec,#A0A0A0);margin-top:4px">Optical Design Software</div>
<div style="font-size:11px;color:#808080;margin-top:14px">Lens design, ray tracing and analysis.</div>
<div style="font-size:10px;color:#404040;margin-top:18px">Version ${VERSION}</div>
</div>`;
  return callShell('showModal', 'About Kestrum', body, { okOnly: true, width: 360 });
}

// ---- bug report ---------------------------------------------------------------

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);

// The report address comes from the program's configuration only (shell-info).
export function reportEndpoint() {
  const raw = bridge()?.reportUrl;
  if (!raw) return { error: 'no report server configured' };
  let url;
  try { url = new URL(raw); } catch { return { error: 'invalid report server address' }; }
  const allowed = url.protocol === 'https:' || (url.protocol === 'http:' && LOOPBACK_HOSTS.has(url.hostname));
  if (!allowed || url.username || url.password) return { error: 'invalid report server address' };
  if (url.pathname === '/' || url.pathname === '') url.pathname = '/report.php';
  return { url: url.href };
}

export function bugReportBody(description, now = new Date()) {
  const trimmed = String(description ?? '').trim();
  return JSON.stringify({
    description: trimmed === '' ? '(no description)' : trimmed,
    version: VERSION,
    ts: now.toISOString(),
    state: { surfaces: design.surfaceData, system: design.systemState },
  });
}

async function sendReport(description) {
  const endpoint = reportEndpoint();
  if (endpoint.error) throw new Error(endpoint.error);
  const response = await fetch(endpoint.url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: bugReportBody(description),
    mode: 'cors',
    credentials: 'omit',
    redirect: 'error',
    referrerPolicy: 'no-referrer',
    cache: 'no-store',
  });
  let answer;
  try { answer = await response.json(); } catch { throw new Error('invalid answer from the report server'); }
  if (answer?.ok !== true) {
    throw new Error(typeof answer?.error === 'string' && answer.error !== '' ? answer.error : 'server error');
  }
}

export async function showBugReportDialog() {
  const body = `<p style="font-size:11.5px;color:var(--text-sec,#A0A0A0);line-height:1.6;margin:0 0 8px">Describe what you were doing and what went wrong. Your current system state will be<br>attached automatically so the issue can be reproduced.</p>
<textarea id="bug-desc-ta" placeholder="Steps to reproduce, expected behavior, what actually happened…" style="width:100%;box-sizing:border-box;height:110px;resize:vertical;border:1px solid var(--border,#3A3A3A);border-radius:3px;font-size:11.5px;padding:8px;background:var(--input-bg,#1A1A1A);color:var(--text-pri,#E0E0E0)"></textarea>`;
  const pending = callShell('showModal', 'Report a Bug', body, { okLabel: 'Send Report', cancelLabel: 'Cancel', width: 480 });
  const ta = document.getElementById('bug-desc-ta');
  ta?.focus();
  const answer = await pending;
  if (answer !== 'ok') return;
  const description = ta?.value ?? '';
  try {
    await sendReport(description);
    await callShell('showModal', 'Report Sent', '<p style="margin:0">Thanks — your bug report was sent successfully.</p>',
      { okOnly: true, width: 340 });
  } catch (err) {
    await callShell('showModal', 'Send Failed',
      `<p style="margin:0">${escapeHtml(`Could not send report: ${errorMessage(err)}`)}</p>`, { okOnly: true, width: 360 });
  }
}

// ---- properties -----------------------------------------------------------------

const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);

// First-order figures in millimetres: the paraxial answer when there is one,
// else thin-lens estimates converted from the design's unit.
export function computeProperties() {
  const rows = design.surfaceData;
  const state = design.systemState;
  const sc = unitScale(state);
  const img = rows.find((r) => r.isImg);
  const common = {
    imgDiameter: img && isFiniteNumber(img.sd) ? 2 * img.sd * sc : 0,
    nSurfaces: rows.filter((r) => !r.isObj && !r.isImg).length,
    nElements: rows.filter((r) => typeof r.glass === 'string' && r.glass !== '' && r.glass.toUpperCase() !== 'MIRROR').length,
    nWavelengths: Array.isArray(state.wavelengths) ? state.wavelengths.length : 0,
    nFields: Array.isArray(state.fields) ? state.fields.length : 0,
  };
  const p = caches.paraxial;
  if (p) {
    return {
      efl: p.efl, bfl: p.bfl, fnum: p.fno, na: p.na, totalLength: p.total_length,
      entrancePupilDiam: p.entrance_pupil_diam, ...common,
    };
  }
  const efl = computeEFL(rows);
  const stop = firstStop(rows);
  const s = stop && isFiniteNumber(stop.sd) ? stop.sd : 5.0;
  const fnum = efl / (2 * s);
  const optical = rows.filter((r) => !r.isObj && !r.isImg && isFiniteNumber(r.thick));
  const totalLength = optical.reduce((sum, r) => sum + Math.abs(r.thick), 0);
  let bfl = null;
  const imgIndex = rows.findIndex((r) => r.isImg);
  for (let i = (imgIndex < 0 ? rows.length : imgIndex) - 1; i >= 0; i--) {
    if (isFiniteNumber(rows[i].thick)) { bfl = rows[i].thick; break; }
  }
  return {
    efl: efl * sc, bfl: bfl === null ? null : bfl * sc, fnum, na: 1 / (2 * fnum),
    totalLength: totalLength * sc, entrancePupilDiam: 2 * s * sc, ...common,
  };
}

export function showPropertiesDialog() {
  const p = computeProperties();
  const fmt = (v, digits, prefix = '', suffix = '') => (isFiniteNumber(v) ? `${prefix}${v.toFixed(digits)}${suffix}` : '—');
  const items = [
    ['EFL', fmt(p.efl, 3, '', ' mm')],
    ['BFL', fmt(p.bfl, 3, '', ' mm')],
    ['f/#', fmt(p.fnum, 2, 'f/')],
    ['NA (image)', fmt(p.na, 4)],
    ['Total Length', fmt(p.totalLength, 3, '', ' mm')],
    ['Entrance Pupil Dia.', fmt(p.entrancePupilDiam, 3, '', ' mm')],
    ['Image Diameter', fmt(p.imgDiameter, 3, '', ' mm')],
    ['Surfaces', String(p.nSurfaces)],
    ['Elements', String(p.nElements)],
    ['Wavelengths', String(p.nWavelengths)],
    ['Fields', String(p.nFields)],
    ['Units', String(design.systemState.units ?? '')],
  ];
  const body = `<div class="properties-grid">${items.map(([label, value]) =>
    `<div class="prop-item"><span class="prop-label">${escapeHtml(label)}</span><span class="prop-value">${escapeHtml(value)}</span></div>`).join('')}</div>`;
  return callShell('showModal', 'System Properties', body, { okOnly: true });
}
