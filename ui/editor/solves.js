// Pickups (a parameter of one row follows another's: target = source × scale
// + offset, applied before every redraw and trace) and stored solves, with
// their two small manager windows.
import { design, surfaceName } from '../app/model.js';
import { callShell } from '../app/shell_link.js';
import { h, isNum } from './dom.js';
import { ENTRY_ATTRS, readEntryInput } from '../shell/entry.js';

const PARAMS = ['radius', 'thickness', 'semi_diameter', 'conic'];
const KEY_OF = { radius: 'radius', thickness: 'thick', semi_diameter: 'sd', conic: 'k' };
const SOLVE_SHORT = { 'Marginal Ray Height': 'MRH', 'Quick Focus': 'QF' };

function lists() {
  const st = design.systemState;
  if (!Array.isArray(st.solves)) st.solves = [];
  if (!Array.isArray(st.pickups)) st.pickups = [];
  return st;
}

function readParam(r, param) {
  const key = KEY_OF[param];
  if (!key) return NaN;
  if (param === 'conic') return r.k === undefined ? 0 : Number(r.k);
  return r[key];
}

export function applyPickups() {
  const rows = design.surfaceData;
  const pickups = Array.isArray(design.systemState.pickups) ? design.systemState.pickups : [];
  for (const p of pickups) {
    const src = rows[p.sourceSurf];
    const dst = rows[p.targetSurf];
    if (!src || !dst || !PARAMS.includes(p.sourceParam)) continue;
    const value = readParam(src, p.sourceParam);
    if (!isNum(value)) continue;
    const key = KEY_OF[p.targetParam];
    if (!key) continue;
    const scale = isNum(p.scale) ? p.scale : 1;
    const offset = isNum(p.offset) ? p.offset : 0;
    dst[key] = value * scale + offset;
  }
}

const offered = () => design.surfaceData.map((r, i) => ({ r, i })).filter(({ r }) => !r.isObj && !r.isImg);
const r2 = (v) => (isNum(v) ? v.toFixed(2) : '∞');

function dropdown(id, options, value, onChange) {
  const host = h('div');
  host.innerHTML = callShell('_cdropHtml', id, options, value) ?? '';
  const el = host.firstElementChild;
  if (el) callShell('_wireCdrop', el, onChange);
  return el ?? host;
}

function sectionHead(text) {
  return h('div', { style: { fontSize: '10px', fontWeight: '700', color: '#888', textTransform: 'uppercase', margin: '8px 0 4px' } }, text);
}

function labelled(label, control) {
  return h('div', { style: { margin: '4px 0' } },
    h('div', { style: { fontSize: '10.5px', color: '#A0A0A0', marginBottom: '2px' } }, label), control);
}

const inputStyle = { width: '100%', boxSizing: 'border-box', background: '#2D2D2D', border: '1px solid #3A3A3A', color: '#D0D0D0', padding: '3px 5px', fontSize: '11px' };

function deleteButton(onClick) {
  const b = h('button', { type: 'button', class: 'rec-delete', title: 'Remove', style: { color: '#EF5350', marginLeft: 'auto', padding: '0 4px' } }, '✕');
  b.addEventListener('click', onClick);
  return b;
}

function applyButton(label, onClick) {
  const b = h('button', { type: 'button', class: 'rec-apply', style: { marginTop: '8px', width: '100%', padding: '4px', background: '#1f3a24', color: '#81C784', border: '1px solid #2e5a36', borderRadius: '3px' } }, label);
  b.addEventListener('click', onClick);
  return b;
}

// ---- solves -------------------------------------------------------------------------------

export function _buildSolveWindow(content, preselect = -1) {
  if (!content) return;
  const st = lists();
  const rows = design.surfaceData;
  const offer = offered();
  let row;
  if (Number.isInteger(preselect) && offer.some((o) => o.i === preselect)) row = preselect;
  else row = (offer.find((o) => !st.solves.some((s) => s.surfaceIndex === o.i)) ?? offer[0])?.i ?? 0;
  const current = st.solves.find((s) => s.surfaceIndex === row);
  let type = current?.type ?? 'None';
  const rebuild = (next) => _buildSolveWindow(content, next);

  const parts = [h('div', { class: 'solve-note', style: { fontSize: '10.5px', color: '#808080', marginBottom: '6px' } },
    'Solves are recorded with the design; Quick Focus applies focus now')];
  if (st.solves.length) {
    parts.push(sectionHead('Active'));
    st.solves.forEach((sv, k) => {
      const text = `${surfaceName(sv.surfaceIndex)} ${SOLVE_SHORT[sv.type] ?? sv.type}`
        + (sv.type === 'Marginal Ray Height' ? ` → ${sv.target} mm` : '');
      parts.push(h('div', { class: 'solve-item', style: { display: 'flex', alignItems: 'center', gap: '6px', fontSize: '11px', padding: '2px 0' } },
        h('span', { style: { color: '#FF9800' } }, '●'), h('span', { class: 'solve-text' }, text),
        deleteButton(() => {
          st.solves.splice(k, 1);
          callShell('pushHistory');
          callShell('buildSurfaceTable');
          rebuild(-1);
        })));
    });
  }
  parts.push(sectionHead('Add / Edit'));
  const surfOptions = offer.map(({ r, i }) => ({ value: String(i), label: `${surfaceName(i)}  R=${r2(r.radius)}  t=${r2(r.thick)}` }));
  const typeOptions = [
    { value: 'None', label: 'None (remove)' },
    { value: 'Marginal Ray Height', label: 'Marginal Ray Height' },
    { value: 'Quick Focus', label: 'Quick Focus (paraxial)' },
  ];
  const target = h('input', { ...ENTRY_ATTRS, class: 'solve-target', style: { ...inputStyle, width: '80px' } });
  target.value = String(current?.target ?? 0.0);
  const targetRow = h('div', { class: 'solve-target-row', style: { display: type === 'Marginal Ray Height' ? 'flex' : 'none', alignItems: 'center', gap: '6px', margin: '4px 0' } },
    h('span', { style: { fontSize: '10.5px', color: '#A0A0A0' } }, 'Target height'), target, h('span', { style: { fontSize: '10.5px' } }, 'mm'));
  const typeDrop = dropdown('solve-type', typeOptions, type, (v) => {
    type = v;
    targetRow.style.display = type === 'Marginal Ray Height' ? 'flex' : 'none';
  });
  const surfDrop = dropdown('solve-surface', surfOptions, String(row), (v) => {
    row = Number(v);
    const sv = st.solves.find((s) => s.surfaceIndex === row);
    type = sv?.type ?? 'None';
    callShell('_setCdropValue', typeDrop, type, typeOptions);
    target.value = String(sv?.target ?? 0.0);
    targetRow.style.display = type === 'Marginal Ray Height' ? 'flex' : 'none';
  });
  parts.push(labelled('Surface', surfDrop), labelled('Solve type', typeDrop), targetRow);
  parts.push(applyButton('Apply', () => {
    if (!design.surfaceData[row] || design.surfaceData[row].isObj || design.surfaceData[row].isImg) return;
    const t = type === 'Marginal Ray Height' ? readEntryInput(target, `${surfaceName(row)} Target height`, { blank: 0 }, { restore: false }) : 0;
    if (t === undefined) return;
    st.solves = st.solves.filter((s) => s.surfaceIndex !== row);
    if (type !== 'None') st.solves.push({ surfaceIndex: row, type, target: t });
    callShell('pushHistory');
    callShell('buildSurfaceTable');
    const next = offered().find((o) => !st.solves.some((s) => s.surfaceIndex === o.i));
    rebuild(next ? next.i : -1);
  }));
  content.replaceChildren(h('div', { class: 'solve-window', style: { fontSize: '11px' } }, parts));
  if (rows.length) callShell('_fitPopupToContent', content);
}

export function openSolveDialog(rowIndex) {
  lists();
  const pre = Number.isInteger(rowIndex) ? rowIndex : -1;
  callShell('_openToolWindow', 'solves', 'Solves', 280, (el) => _buildSolveWindow(el, pre));
}

// ---- pickups -----------------------------------------------------------------------------

export function _buildPickupWindow(content, targetRow, targetParam) {
  if (!content) return;
  const st = lists();
  const offer = offered();
  const has = (i) => offer.some((o) => o.i === i);
  let tgt = Number.isInteger(targetRow) && has(targetRow) ? targetRow : (offer[0]?.i ?? 0);
  let tParam = targetParam === 'thickness' ? 'thickness' : 'radius';
  let src = (offer.find((o) => o.i !== tgt) ?? offer[0])?.i ?? 0;
  let sParam = 'radius';
  const rebuild = () => _buildPickupWindow(content, tgt, tParam);

  const parts = [];
  if (st.pickups.length) {
    parts.push(sectionHead('Active'));
    st.pickups.forEach((p, k) => {
      const text = `${surfaceName(p.targetSurf)}.${p.targetParam} = ${surfaceName(p.sourceSurf)}.${p.sourceParam} × ${p.scale ?? 1} + ${p.offset ?? 0}`;
      parts.push(h('div', { class: 'pickup-item', style: { display: 'flex', alignItems: 'center', gap: '6px', fontSize: '11px', padding: '2px 0' } },
        h('span', { style: { color: '#AB47BC' } }, '●'), h('span', { class: 'pickup-text' }, text),
        deleteButton(() => {
          st.pickups.splice(k, 1);
          applyPickups();
          callShell('pushHistory');
          callShell('buildSurfaceTable');
          rebuild();
        })));
    });
  }
  parts.push(sectionHead('Add Pickup'));
  const surfOptions = offer.map(({ r, i }) => ({ value: String(i), label: `${surfaceName(i)}  R=${r2(r.radius)}` }));
  const paramOptions = PARAMS.map((p) => ({ value: p, label: p }));
  const scale = h('input', { ...ENTRY_ATTRS, class: 'pickup-scale', style: inputStyle });
  scale.value = '1';
  const offset = h('input', { ...ENTRY_ATTRS, class: 'pickup-offset', style: inputStyle });
  offset.value = '0';
  const preview = h('div', { class: 'pickup-preview', style: { color: '#CE93D8', fontFamily: 'monospace', fontSize: '10.5px', margin: '6px 0' } }, '—');
  const update = () => {
    preview.textContent = `${surfaceName(tgt)}.${tParam} = ${surfaceName(src)}.${sParam} × ${scale.value} + ${offset.value}`;
  };
  scale.addEventListener('input', update);
  offset.addEventListener('input', update);
  parts.push(
    labelled('Target surface', dropdown('pickup-target', surfOptions, String(tgt), (v) => { tgt = Number(v); update(); })),
    labelled('Target param', dropdown('pickup-target-param', paramOptions, tParam, (v) => { tParam = v; update(); })),
    labelled('Source surface', dropdown('pickup-source', surfOptions, String(src), (v) => { src = Number(v); update(); })),
    labelled('Source param', dropdown('pickup-source-param', paramOptions, sParam, (v) => { sParam = v; update(); })),
    labelled('Scale', scale), labelled('Offset', offset), preview,
    applyButton('Add Pickup', () => {
      let sc = readEntryInput(scale, 'Pickup scale', { blank: 1 }, { restore: false });
      const off = readEntryInput(offset, 'Pickup offset', { blank: 0 }, { restore: false });
      if (sc === undefined || off === undefined) return;
      if (sc === 0) sc = 1;
      if (tgt === src && tParam === sParam) {
        callShell('setStatus', 'Target and source cannot be the same');
        return;
      }
      st.pickups = st.pickups.filter((p) => !(p.targetSurf === tgt && p.targetParam === tParam));
      st.pickups.push({ targetSurf: tgt, targetParam: tParam, sourceSurf: src, sourceParam: sParam, scale: sc, offset: off });
      applyPickups();
      callShell('pushHistory');
      callShell('refreshAll');
      rebuild();
    }),
  );
  content.replaceChildren(h('div', { class: 'pickup-window', style: { fontSize: '11px' } }, parts));
  callShell('_fitPopupToContent', content);
}

export function openPickupManager(targetRow, targetParam) {
  lists();
  callShell('_openToolWindow', 'pickups', 'Pickups', 300, (el) => _buildPickupWindow(el, targetRow, targetParam));
}

export function openPickupDialog(rowIndex, param) {
  openPickupManager(rowIndex, param);
}
