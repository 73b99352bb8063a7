// System settings: the wavelength, field and aperture panels, and the Units
// and Object Distance dialogs.
//
// Every edit here changes the design, so each records one undo entry (and
// marks the design unsaved) after its change, then refreshes.
import { design, UNIT_TO_MM, unitScale } from '../app/model.js';
import { callShell, escapeHtml } from '../app/shell_link.js';
import { caches, finiteObject } from '../app/refresh.js';
import { h, s, isNum } from './dom.js';
import { asEntered } from './ops.js';
import { ENTRY_ATTRS, readNumber, readEntryInput, refusalText } from '../shell/entry.js';
import { showRefusal, clearRefusal } from '../shell/util.js';

function commit() {
  callShell('pushHistory');
  callShell('refreshAll');
}

// ---- wavelength colours ------------------------------------------------------------------

export function _wlRgb(nm) {
  const w = Number(nm);
  if (!(w >= 380 && w < 750)) return [120, 120, 120];
  let r = 0; let g = 0; let b = 0;
  if (w < 440) { r = (440 - w) / 60; b = 1; }
  else if (w < 490) { g = (w - 440) / 50; b = 1; }
  else if (w < 510) { g = 1; b = (510 - w) / 20; }
  else if (w < 570) { r = (w - 510) / 60; g = 1; }
  else if (w < 600) { r = 1; g = (600 - w) / 30; }
  else { r = 1; }
  let f = 1;
  if (w < 420) f = 0.3 + 0.7 * (w - 380) / 40;
  else if (w > 700) f = 0.3 + 0.7 * (750 - w) / 50;
  return [r, g, b].map((c) => Math.round(c * f * 255));
}

export function _wlCss(nm) {
  return `rgb(${_wlRgb(nm).join(',')})`;
}

// Panels are built once per element; a later call rebuilds only when the
// settings it shows changed elsewhere (a sample design, undo) and no field of
// it is being typed in.
function shouldBuild(el, signature) {
  if (!el) return false;
  if (el._editorSig === undefined) return true;
  if (el._editorSig === signature) return false;
  return !(document.activeElement && el.contains(document.activeElement));
}

const panelStyle = { padding: '10px 12px', fontSize: '11px', color: '#E0E0E0', overflowY: 'auto', height: '100%', boxSizing: 'border-box' };
const numInput = { width: '80px', background: '#2D2D2D', border: '1px solid #3A3A3A', color: '#D0D0D0', padding: '2px 5px', fontSize: '11px', fontFamily: 'monospace' };
const smallBtn = { background: '#2D2D2D', border: '1px solid #3A3A3A', borderRadius: '3px', padding: '2px 7px', fontSize: '10.5px', color: '#D0D0D0', margin: '2px' };

function button(text, style, onClick, cls) {
  const b = h('button', { type: 'button', class: cls, style: { ...smallBtn, ...style } }, text);
  b.addEventListener('click', onClick);
  return b;
}

// ---- wavelengths ---------------------------------------------------------------------------

const WL_PRESETS = [
  ['F/d/C', [486.1, 587.6, 656.3]], ['F/e/C', [486.1, 546.1, 656.3]], ['Mono', [587.6]],
  ['Wide5', [435.8, 486.1, 546.1, 587.6, 656.3]],
];
const WL_LINES = [['F', 486.1], ['d', 587.6], ['C', 656.3], ['e', 546.1], ['g', 435.8], ['i', 365]];

function wlState() {
  const st = design.systemState;
  if (!Array.isArray(st.wavelengths) || st.wavelengths.length === 0) st.wavelengths = [587.6];
  if (!Number.isInteger(st.primaryWavelength) || st.primaryWavelength < 0 || st.primaryWavelength >= st.wavelengths.length) {
    st.primaryWavelength = 0;
  }
  return st;
}

// Removes one wavelength; the primary stays on the same wavelength, and
// removing the primary itself makes the first one primary.
export function deleteWavelength(index) {
  const st = wlState();
  if (st.wavelengths.length <= 1 || index < 0 || index >= st.wavelengths.length) return false;
  st.wavelengths.splice(index, 1);
  if (index === st.primaryWavelength) st.primaryWavelength = 0;
  else if (index < st.primaryWavelength) st.primaryWavelength -= 1;
  if (st.primaryWavelength >= st.wavelengths.length) st.primaryWavelength = 0;
  return true;
}

function spectrumStrip(st) {
  const W = 280;
  const svg = s('svg', { width: '100%', viewBox: `0 0 ${W} 30`, class: 'wl-spectrum', preserveAspectRatio: 'none' });
  const defs = s('defs');
  const grad = s('linearGradient', { id: 'wl-rainbow', x1: '0', x2: '1', y1: '0', y2: '0' });
  for (let nm = 350; nm <= 800; nm += 25) {
    grad.appendChild(s('stop', { offset: String((nm - 350) / 450), 'stop-color': _wlCss(nm) }));
  }
  defs.appendChild(grad);
  svg.appendChild(defs);
  svg.appendChild(s('rect', { x: '0', y: '2', width: String(W), height: '6', fill: 'url(#wl-rainbow)', opacity: '0.6' }));
  st.wavelengths.forEach((wl, i) => {
    const x = ((wl - 350) / (800 - 350)) * W;
    const primary = i === st.primaryWavelength;
    const sz = primary ? 5 : 4;
    const tri = s('polygon', {
      class: 'wl-mark', points: `${x},9 ${x - sz},${9 + sz * 1.6} ${x + sz},${9 + sz * 1.6}`,
      fill: _wlCss(wl), opacity: primary ? '0.95' : '0.55',
    });
    tri.appendChild(s('title', {}, `${Number(wl).toFixed(1)} nm`));
    svg.appendChild(tri);
  });
  [350, 450, 550, 650, 800].forEach((v, i) => {
    svg.appendChild(s('text', { x: String((i / 4) * (W - 16) + 8), y: '28', 'font-size': '7', fill: '#808080', 'text-anchor': 'middle' }, String(v)));
  });
  return svg;
}

export function _renderWlSpectrum(el) {
  const st = wlState();
  const sig = JSON.stringify([st.wavelengths, st.primaryWavelength]);
  if (!shouldBuild(el, sig)) return;
  el._editorSig = sig;
  const rebuild = () => { el._editorSig = undefined; _renderWlSpectrum(el); };
  const change = (fn) => () => { fn(); commit(); rebuild(); };

  const lines = st.wavelengths.map((wl, i) => {
    const input = h('input', { ...ENTRY_ATTRS, class: 'wl-input', style: numInput });
    input.value = Number(wl).toFixed(1);
    input.addEventListener('change', () => {
      // The rebuild removes the focused field, which may report once more.
      if (input._committed) return;
      const v = readEntryInput(input, `Wavelength ${i + 1} (nm)`, { above: 0 }, { kept: Number(st.wavelengths[i]).toFixed(1) });
      if (v === undefined) return;
      input._committed = true;
      st.wavelengths[i] = v;
      commit();
      rebuild();
    });
    const primary = i === st.primaryWavelength;
    const marker = h('span', { class: 'wl-primary', title: 'Primary wavelength', style: { color: primary ? '#4FC3F7' : '#707070', cursor: 'pointer', fontSize: '13px' } }, primary ? '◉' : '◎');
    marker.addEventListener('click', change(() => { st.primaryWavelength = i; }));
    const del = button('×', { border: 'none', background: 'none', color: '#EF5350', fontSize: '13px' }, change(() => { deleteWavelength(i); }), 'wl-delete');
    return h('div', { class: 'wl-line', style: { display: 'flex', alignItems: 'center', gap: '6px', padding: '2px 0' } },
      h('span', { class: 'wl-dot', dataset: { color: _wlCss(wl) }, style: { width: '9px', height: '9px', borderRadius: '50%', background: _wlCss(wl), display: 'inline-block' } }),
      input, h('span', { style: { color: '#A0A0A0' } }, 'nm'), h('span', { style: { flex: '1' } }), marker, del);
  });
  const presets = WL_PRESETS.map(([label, list]) => button(label, {}, change(() => {
    st.wavelengths = [...list];
    st.primaryWavelength = Math.floor(list.length / 2);
  }), 'wl-preset'));
  const add = button('+ Add', { color: '#81C784' }, change(() => { st.wavelengths.push(550); }), 'wl-add');
  const lineBtns = WL_LINES.map(([letter, nm]) => button(`${letter} ${nm}`, { borderLeft: `3px solid ${_wlCss(nm)}` },
    change(() => { st.wavelengths.push(nm); }), 'wl-line-btn'));
  el.replaceChildren(h('div', { class: 'wl-panel', style: panelStyle },
    spectrumStrip(st),
    h('div', { style: { display: 'flex', justifyContent: 'space-between', color: '#888', fontSize: '10px', margin: '6px 0 2px' } },
      h('span', {}, 'Wavelength (nm)'), h('span', {}, 'Dominant')),
    lines,
    h('div', { style: { marginTop: '6px' } }, presets, add),
    h('div', { style: { marginTop: '4px' } }, lineBtns)));
}

// ---- fields ----------------------------------------------------------------------------------

const FIELD_PRESETS = [['Axial', [0]], ['3 fields', [0, 5, 10]], ['5 fields', [0, 3.5, 7, 8.75, 10]],
  ['7 fields', [0, 3, 6, 8, 10, 12, 14]]];

export function fieldColour(value, max) {
  const t = max > 0 ? Math.min(Math.abs(value) / max, 1) : 0;
  return `rgb(${Math.round(79 + t * 176)},${Math.round(195 - t * 28)},${Math.round(247 - t * 209)})`;
}

function fieldState() {
  const st = design.systemState;
  if (!Array.isArray(st.fields) || st.fields.length === 0) st.fields = [0];
  return st;
}

// Approximate advance of a label's characters in em (digits, point, minus, degree).
function labelWidth(text, size) {
  let em = 0;
  for (const ch of text) em += ch === '°' ? 0.5 : (ch === '.' ? 0.32 : (ch === '-' ? 0.36 : 0.64));
  return em * size + 2;
}

function fanDiagram(fields, heights) {
  const max = Math.max(1, ...fields.map((f) => Math.abs(f)).filter(isNum));
  const W = 310; const H = 110;
  const svg = s('svg', { viewBox: `0 0 ${W} ${H}`, width: '100%', class: 'field-fan' });
  // Room above and beside the arc for the labels at the lines' ends.
  const ox = 155; const oy = 104; const R = 80;
  for (const rr of [R / 2, R]) {
    svg.appendChild(s('path', { d: `M ${ox - rr} ${oy} A ${rr} ${rr} 0 0 1 ${ox + rr} ${oy}`, fill: 'none', stroke: '#333', 'stroke-width': '1' }));
  }
  svg.appendChild(s('line', { x1: ox, y1: oy, x2: ox, y2: oy - R - 2, stroke: '#444', 'stroke-dasharray': '3 3' }));
  const unit = heights ? '' : '°';
  const ends = [];
  for (const f of fields) {
    // Angles are drawn as angles; object heights on the same scale of the largest.
    const theta = heights ? (f / max) * 90 : f;
    const rad = (theta * Math.PI) / 180;
    const x = ox + R * Math.sin(rad);
    const y = oy - R * Math.cos(rad);
    const colour = fieldColour(f, max);
    svg.appendChild(s('line', { x1: ox, y1: oy, x2: x, y2: y, stroke: colour, 'stroke-width': '1.5' }));
    svg.appendChild(s('circle', { cx: x, cy: y, r: '3', fill: colour }));
    if (isNum(f)) ends.push({ f, rad, x, y, colour });
  }
  // Each label at the end of its own line, inside the drawing: beyond the
  // line's end, else just inside it, else beside the dot; a label that finds
  // no place nearer its own line than any other, free of the others, is left
  // out (the largest fields and the axis are placed first).
  const size = 8;
  const placed = [];
  const order = [...ends].sort((a, b) => (Math.abs(b.f) - Math.abs(a.f)) || 0);
  if (order.length > 2) order.splice(1, 0, order.pop());
  const labels = [];
  for (const end of order) {
    const text = `${asEntered(end.f, 0)}${unit}`;
    const w = labelWidth(text, size);
    const sin = Math.sin(end.rad);
    const cos = Math.cos(end.rad);
    const side = sin >= 0 ? 1 : -1;
    const candidates = [
      [ox + (R + 4 + size) * sin + side * (Math.abs(sin) > 0.3 ? w / 2 : 0), oy - (R + 4 + size) * cos],
      [ox + (R - 12) * sin, oy - (R - 12) * cos],
      [end.x + side * (6 + w / 2), end.y],
      [end.x - side * (6 + w / 2), end.y],
    ];
    for (let [cx, cy] of candidates) {
      cx = Math.min(W - 1 - w / 2, Math.max(1 + w / 2, cx));
      cy = Math.min(H - 1 - size / 2, Math.max(1 + size / 2, cy));
      const box = [cx - w / 2, cy - size / 2, cx + w / 2, cy + size / 2];
      if (placed.some((b) => box[0] < b[2] && b[0] < box[2] && box[1] < b[3] && b[1] < box[3])) continue;
      const own = Math.hypot(end.x - cx, end.y - cy);
      if (ends.some((o) => o !== end && Math.hypot(o.x - cx, o.y - cy) <= own)) continue;
      placed.push(box);
      labels.push(s('text', {
        x: cx.toFixed(1), y: (cy + size * 0.35).toFixed(1), 'font-size': String(size), fill: end.colour,
        'text-anchor': 'middle', class: 'field-fan-label', dataset: { field: String(end.f) },
      }, text));
      break;
    }
  }
  svg.append(...labels);
  return svg;
}

export function _renderFieldsStyled(el) {
  const st = fieldState();
  const heights = st.fieldType === 'object_height';
  const sig = JSON.stringify([st.fields, heights]);
  if (!shouldBuild(el, sig)) return;
  el._editorSig = sig;
  const rebuild = () => { el._editorSig = undefined; _renderFieldsStyled(el); };
  const change = (fn) => () => { fn(); commit(); rebuild(); };
  const max = Math.max(1, ...st.fields.map((f) => Math.abs(f)).filter(isNum));
  const lines = st.fields.map((f, i) => {
    const input = h('input', { ...ENTRY_ATTRS, class: 'field-input', style: numInput });
    input.value = String(f);
    input.addEventListener('change', () => {
      if (input._committed) return;
      let v = readEntryInput(input, `Field ${i + 1} (${heights ? 'mm' : '°'})`, {}, { kept: String(st.fields[i]) });
      if (v === undefined) return;
      input._committed = true;
      if (!heights) v = Math.max(-90, Math.min(90, v));
      input.value = String(v);
      st.fields[i] = v;
      commit();
      rebuild();
    });
    const del = button('×', { border: 'none', background: 'none', color: '#EF5350', fontSize: '13px' }, change(() => {
      if (st.fields.length > 1) st.fields.splice(i, 1);
    }), 'field-delete');
    return h('div', { class: 'field-line', style: { display: 'flex', alignItems: 'center', gap: '6px', padding: '2px 0' } },
      h('span', { class: 'field-dot', dataset: { color: fieldColour(f, max) }, style: { width: '9px', height: '9px', borderRadius: '50%', background: fieldColour(f, max), display: 'inline-block' } }),
      input, h('span', { class: 'field-unit', style: { color: '#A0A0A0' } }, heights ? 'mm' : '°'), h('span', { style: { flex: '1' } }), del);
  });
  const presets = FIELD_PRESETS.map(([label, list]) => button(label, {}, change(() => { st.fields = [...list]; }), 'field-preset'));
  const add = button('+ Add', { color: '#81C784' }, change(() => {
    const last = st.fields.length ? Number(st.fields[st.fields.length - 1]) : 0;
    let next = Math.round((last + 5) * 10) / 10;
    if (!heights) next = Math.min(90, next);
    st.fields.push(next);
  }), 'field-add');
  el.replaceChildren(h('div', { class: 'field-panel', style: panelStyle },
    fanDiagram(st.fields, heights),
    h('div', { class: 'field-head', style: { color: '#888', fontSize: '10px', margin: '6px 0 2px' } }, heights ? 'Object height (mm)' : 'Field angle (°)'),
    lines,
    h('div', { style: { marginTop: '6px' } }, presets, add)));
}

// ---- aperture -------------------------------------------------------------------------------

export const _APT_LABELS = Object.freeze({
  EPD: 'Entrance Pupil Diameter', 'f/#': 'f-number (f/#)', NA: 'Numerical Aperture (NA)', Float: 'Float by Stop Size',
});

// Focal length of the cached paraxial answer in the design's unit, or null.
function cachedEfl() {
  const efl = caches.paraxial?.efl;
  return isNum(efl) ? efl / unitScale() : null;
}

// The focal length the aperture conversions use: its size. A diverging or
// reversing design has a negative EFL, but no negative F-number or NA.
function conversionEfl() {
  const efl = cachedEfl();
  return efl === null ? null : Math.abs(efl);
}

function stopRow() {
  return design.surfaceData.find((r) => r.isSto) ?? null;
}

// The three aperture quantities of a setting (the current one by default);
// lengths in the design's unit.
export function _aptDerived(type = design.systemState.apertureType, value = design.systemState.apertureValue,
  locked = !!design.systemState.floatLocked) {
  const efl = conversionEfl();
  const v = Number(value);
  let epd = null; let fno = null; let na = null;
  const fromEpd = () => {
    if (efl !== null && efl !== 0 && epd > 0) {
      fno = efl / epd;
      na = Math.sin(Math.atan(epd / (2 * efl)));
    }
  };
  switch (type) {
    case 'EPD':
      epd = v;
      fromEpd();
      break;
    case 'f/#':
      fno = v;
      if (efl !== null && fno > 0) { epd = efl / fno; na = Math.sin(Math.atan(0.5 / fno)); }
      break;
    case 'NA':
      na = v;
      if (na > 0 && na <= 1) {
        fno = 0.5 / Math.tan(Math.asin(Math.min(na, 0.9999999)));
        if (efl !== null) epd = efl / fno;
      }
      break;
    case 'Float':
      if (locked && v > 0) { epd = v; fromEpd(); }
      else {
        const p = caches.paraxial;
        epd = isNum(p?.entrance_pupil_diam) ? p.entrance_pupil_diam / unitScale() : null;
        fno = isNum(p?.fno) ? p.fno : null;
        na = isNum(p?.na) ? p.na : null;
      }
      break;
    default:
  }
  const clean = (x) => (isNum(x) ? x : null);
  return { epd: clean(epd), fno: clean(fno), na: clean(na), efl };
}

export function _aptSave(type, value, telecentric) {
  const st = design.systemState;
  if (typeof type === 'string' && _APT_LABELS[type]) st.apertureType = type;
  const v = Number(value);
  if (isNum(v) && v > 0) {
    st.apertureValue = v;
    if (st.apertureType === 'Float') {
      // The Float value is the stop's diameter.
      const stop = stopRow();
      if (stop) stop.sd = v / 2;
    }
  }
  if (typeof telecentric === 'boolean') st.telecentric = telecentric;
  callShell('pushHistory');
  callShell('updateStatusBar');
  callShell('refreshAll');
}

const round4 = (v) => Math.round(v * 1e4) / 1e4;
const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));

function quadrantClick(newType) {
  const st = design.systemState;
  if (st.apertureType === newType) return;
  if (st.apertureType === 'Float' && st._preFloatType && _APT_LABELS[st._preFloatType]) {
    st.apertureType = st._preFloatType;
    if (isNum(st._preFloatValue)) st.apertureValue = st._preFloatValue;
  }
  if (newType === 'Float') {
    st._preFloatType = st.apertureType;
    st._preFloatValue = st.apertureValue;
    const { epd } = _aptDerived();
    if (epd > 0) st.apertureValue = round4(epd);
    st.apertureType = 'Float';
  } else if (st.apertureType !== newType) {
    const d = _aptDerived();
    const q = { EPD: d.epd, 'f/#': d.fno, NA: d.na }[newType];
    st.apertureValue = isNum(q) ? round4(q) : { EPD: 10, 'f/#': 4, NA: 0.25 }[newType];
    st.apertureType = newType;
  }
  commit();
}

function quadrantSvg(type, d, active) {
  const grey = '#3A3A3A';
  const accent = active ? '#4FC3F7' : grey;
  const svg = s('svg', { viewBox: '0 0 100 100', width: '100', height: '100', class: 'apt-drawing' });
  const caption = (text, colour = active ? '#E0E0E0' : '#707070') =>
    s('text', { x: '50', y: '96', 'text-anchor': 'middle', 'font-size': '10', fill: colour, class: 'apt-caption' }, text);
  if (type === 'EPD') {
    const epd = d.epd ?? 10;
    svg.append(s('circle', { cx: '50', cy: '45', r: '38', fill: 'none', stroke: grey, 'stroke-width': '1.5' }),
      s('circle', { cx: '50', cy: '45', r: String(clamp((epd / 60) * 28, 4, 28)), fill: active ? 'rgba(79,195,247,0.25)' : '#2A2A2A', stroke: accent }),
      caption(d.epd !== null ? `${d.epd.toFixed(1)} mm` : '—'));
  } else if (type === 'f/#') {
    const half = d.fno !== null && d.fno > 0 ? clamp(52 / d.fno, 4, 52) : 20;
    const rad = (half * Math.PI) / 180;
    const ax = 20; const ay = 45;
    svg.append(
      s('path', { d: `M ${ax} ${ay} L ${ax + 52 * Math.cos(rad)} ${ay - 52 * Math.sin(rad)} M ${ax} ${ay} L ${ax + 52 * Math.cos(rad)} ${ay + 52 * Math.sin(rad)}`, stroke: accent, fill: 'none', 'stroke-width': '1.5' }),
      s('path', { d: `M ${ax + 14 * Math.cos(rad)} ${ay - 14 * Math.sin(rad)} A 14 14 0 0 1 ${ax + 14 * Math.cos(rad)} ${ay + 14 * Math.sin(rad)}`, stroke: grey, fill: 'none' }),
      s('text', { x: String(ax + 18), y: String(ay + 3), 'font-size': '8', fill: '#808080' }, `${Math.round(half)}°`),
      caption(d.fno !== null ? `f/${d.fno.toFixed(2)}` : '—'));
  } else if (type === 'NA') {
    const na = d.na;
    const frac = na === null ? 0 : clamp(na, 0, 1);
    const colour = na !== null && na > 1 ? '#EF5350' : accent;
    svg.appendChild(s('circle', { cx: '50', cy: '45', r: '30', fill: 'none', stroke: '#2A2A2A', 'stroke-width': '9' }));
    if (na !== null && na >= 0.9999) {
      svg.appendChild(s('circle', { cx: '50', cy: '45', r: '30', fill: 'none', stroke: colour, 'stroke-width': '9' }));
    } else if (frac > 0.001) {
      const a = frac * 2 * Math.PI;
      const x = 50 + 30 * Math.sin(a); const y = 45 - 30 * Math.cos(a);
      svg.appendChild(s('path', { d: `M 50 15 A 30 30 0 ${frac > 0.5 ? 1 : 0} 1 ${x} ${y}`, fill: 'none', stroke: colour, 'stroke-width': '9' }));
    }
    svg.appendChild(s('text', { x: '50', y: '49', 'text-anchor': 'middle', 'font-size': '11', fill: active ? '#E0E0E0' : '#808080', class: 'apt-na-value' },
      na !== null ? na.toFixed(3) : '—'));
  } else {
    const colour = active ? '#FFA726' : grey;
    svg.append(s('circle', { cx: '50', cy: '45', r: '30', fill: 'none', stroke: colour, 'stroke-dasharray': '4 3', 'stroke-width': '1.5' }),
      s('circle', { cx: '50', cy: '45', r: '2.5', fill: colour }), caption('stop-defined'));
  }
  return svg;
}

const QUADRANTS = [['EPD', 'Pupil diameter'], ['f/#', 'f-number'], ['NA', 'Num. aperture'], ['Float', 'Float by stop']];

function closeHostingPopup(el) {
  const popup = el.closest?.('.popup-panel');
  if (popup) callShell('closePopupPanel', popup);
}

export function _renderAperturePanel(el) {
  const st = design.systemState;
  const sig = JSON.stringify([st.apertureType, st.apertureValue, st.floatLocked, st.fieldType, st.telecentric, caches.paraxial?.efl ?? null, caches.paraxial?.fno ?? null, caches.paraxial?.magnification ?? null]);
  if (!shouldBuild(el, sig)) return;
  el._editorSig = sig;
  const builtType = st.apertureType;
  const rebuild = () => { el._editorSig = undefined; _renderAperturePanel(el); };
  const isFloat = builtType === 'Float';
  const locked = !!st.floatLocked;
  const unit = String(st.units ?? 'mm');

  // The values shown: from the remembered setting while Float follows the trace.
  const shownSetting = () => (isFloat && !locked && st._preFloatType && _APT_LABELS[st._preFloatType]
    ? [st._preFloatType, st._preFloatValue] : [builtType, st.apertureValue]);

  const grid = h('div', { class: 'apt-grid', style: { display: 'grid', gridTemplateColumns: '1fr 1fr', gap: '6px' } });
  const drawQuadrants = (typedValue) => {
    let [type, value] = shownSetting();
    if (typedValue !== undefined && !(isFloat && !(locked && typedValue > 0))) { type = builtType; value = typedValue; }
    const d = _aptDerived(type, value, locked);
    grid.replaceChildren(...QUADRANTS.map(([key, label]) => {
      const active = key === builtType;
      const q = h('div', {
        class: 'apt-quadrant', dataset: { type: key },
        style: { border: `1px solid ${active ? 'rgba(79,195,247,0.5)' : '#2A2A2A'}`, borderRadius: '4px', padding: '4px', textAlign: 'center', cursor: 'pointer', background: active ? 'rgba(79,195,247,0.06)' : 'transparent' },
      }, quadrantSvg(key, d, active), h('div', { class: 'apt-label', style: { fontSize: '10px', color: active ? '#4FC3F7' : '#909090' } }, label));
      q.addEventListener('click', () => { quadrantClick(key); rebuild(); });
      return q;
    }));
  };
  drawQuadrants();

  const stop = stopRow();
  const input = h('input', { ...ENTRY_ATTRS, class: 'apt-value', style: { ...numInput, width: '100px' } });
  input.value = isFloat ? (stop && isNum(stop.sd) ? (2 * stop.sd).toFixed(4) : String(st.apertureValue)) : String(st.apertureValue);
  input.disabled = (isFloat && !locked) || (!isFloat && locked);
  const keptValue = input.value;
  const readAperture = () => readEntryInput(input, _APT_LABELS[builtType] ?? 'Aperture', { above: 0 }, { kept: keptValue });
  input.addEventListener('input', () => {
    const read = readNumber(input.value);
    drawQuadrants(read.ok ? read.value : undefined);
  });
  const tele = h('input', { type: 'checkbox', class: 'apt-telecentric' });
  tele.checked = !!st.telecentric;
  const teleValue = () => (st.fieldType === 'object_height' ? tele.checked : undefined);
  input.addEventListener('change', () => {
    if (input._committed || design.systemState.apertureType !== builtType) return;
    const v = readAperture();
    if (v === undefined) return;
    input._committed = true;
    _aptSave(builtType, v, teleValue());
    rebuild();
  });

  const parts = [grid];
  if (isFloat) {
    const lock = h('input', { type: 'checkbox', class: 'apt-lock' });
    lock.checked = locked;
    lock.addEventListener('change', () => { st.floatLocked = lock.checked; callShell('pushHistory'); rebuild(); });
    parts.push(h('label', { style: { display: 'flex', gap: '6px', alignItems: 'center', marginTop: '8px' } }, lock, 'Lock stop size'));
  }
  const caption = isFloat ? (locked ? 'Stop diameter' : 'Stop diameter (from trace)') : _APT_LABELS[builtType];
  const unitText = builtType === 'EPD' || isFloat ? unit : (builtType === 'f/#' ? 'f/#' : 'NA');
  parts.push(h('div', { class: 'apt-caption-line', style: { marginTop: '8px', color: '#A0A0A0', fontSize: '10.5px' } }, caption));
  parts.push(h('div', { style: { display: 'flex', alignItems: 'center', gap: '6px', marginTop: '3px' } }, input, h('span', { class: 'apt-unit' }, unitText)));
  if (!isFloat && locked) {
    parts.push(h('div', { class: 'apt-locked-note', style: { color: '#FFA726', fontSize: '10px', marginTop: '3px' } }, 'Controlled by Float stop size — unlock to edit'));
  }
  const efl = cachedEfl();
  parts.push(h('div', { class: 'apt-efl', style: { color: '#808080', fontSize: '10px', marginTop: '6px' } },
    efl !== null ? `EFL ${efl.toFixed(2)} ${unit} · from ray trace` : 'Run trace for cross-type conversions'));
  const finite = finiteObject(caches.paraxial, st);
  if (finite) {
    // The cone from the axial object point sets the working aperture.
    const p = caches.paraxial;
    const fig = (label, text) => h('div', { class: 'apt-finite-row', dataset: { label }, style: { display: 'flex', justifyContent: 'space-between' } },
      h('span', {}, label), h('span', { style: { fontFamily: 'monospace', color: '#D0D0D0' } }, text));
    parts.push(h('div', { class: 'apt-finite', style: { color: '#A0A0A0', fontSize: '10.5px', marginTop: '6px', borderTop: '1px solid #2A2A2A', paddingTop: '4px' } },
      h('div', { style: { color: '#808080', marginBottom: '2px' } }, 'Finite object'),
      fig('Object-space NA', isNum(finite.na) ? finite.na.toFixed(4) : '—'),
      fig('Magnification', `${finite.magnification.toFixed(4)}×`),
      fig('Working F-number', isNum(p.fno) ? `f/${p.fno.toFixed(2)}` : '—'),
      fig('Image-space NA', isNum(p.na) ? p.na.toFixed(4) : '—')));
  }
  if (st.fieldType === 'object_height') {
    parts.push(h('label', { style: { display: 'flex', gap: '6px', alignItems: 'center', marginTop: '6px' } }, tele, 'Object-space telecentric'));
  }
  const apply = h('button', { type: 'button', class: 'apt-apply', style: { marginTop: '10px', width: '100%', padding: '5px', background: '#1f3a24', color: '#81C784', border: '1px solid #2e5a36', borderRadius: '3px' } }, 'Apply');
  // Pressing Apply must not blur the value field first: its commit would
  // rebuild the panel under the pointer and swallow the click.
  apply.addEventListener('mousedown', (e) => e.preventDefault());
  apply.addEventListener('click', () => {
    const type = design.systemState.apertureType;
    const v = input.disabled ? Number(input.value) : readAperture();
    if (v === undefined) return;
    input._committed = true;
    _aptSave(type, v, teleValue());
    if ((type === 'f/#' || type === 'NA') && cachedEfl() === null) {
      callShell('flashStatus', `Run a trace first to convert ${type} → EPD`, 3000);
    }
    closeHostingPopup(el);
  });
  parts.push(apply);
  const panel = h('div', { class: 'apt-panel', style: panelStyle }, parts);
  el.replaceChildren(panel);
  // A window holding the panel grows with it, so Apply stays in view.
  callShell('_fitPopupToContent', panel);
}

// ---- units and object distance ---------------------------------------------------------------

const UNIT_OPTIONS = [
  { value: 'mm', label: 'Millimeters (mm)' }, { value: 'cm', label: 'Centimeters (cm)' },
  { value: 'm', label: 'Meters (m)' }, { value: 'in', label: 'Inches (in)' }, { value: 'µm', label: 'Micrometers (µm)' },
];
const LENGTH_PARAMS = new Set(['radius', 'thickness', 'semi_diameter']);

// Rescales every length the design holds (polynomial coefficients stay: they
// are sent as they are, in millimetre terms).
export function convertDesignLengths(factor) {
  const scale = (v) => (isNum(v) ? v * factor : v);
  for (const r of design.surfaceData) {
    for (const key of ['radius', 'thick', 'sd', 'innerSd', 'radiusX', 'radiusY']) {
      if (key in r) r[key] = scale(r[key]);
    }
  }
  const st = design.systemState;
  if (st.apertureType === 'EPD' || st.apertureType === 'Float') st.apertureValue = scale(st.apertureValue);
  if (st._preFloatType === 'EPD') st._preFloatValue = scale(st._preFloatValue);
  st.objectDistance = scale(st.objectDistance);
  if (st.fieldType === 'object_height' && Array.isArray(st.fields)) st.fields = st.fields.map(scale);
  // A pickup's offset carries the target's dimension, its scale the ratio of
  // target to source dimension.
  for (const p of Array.isArray(st.pickups) ? st.pickups : []) {
    const tLen = LENGTH_PARAMS.has(p.targetParam);
    const sLen = LENGTH_PARAMS.has(p.sourceParam);
    if (tLen && isNum(p.offset)) p.offset *= factor;
    if (tLen && !sLen && isNum(p.scale)) p.scale *= factor;
    if (!tLen && sLen && isNum(p.scale)) p.scale /= factor;
  }
}

export async function showUnitsDialog() {
  const st = design.systemState;
  const current = UNIT_TO_MM[st.units] ? st.units : 'mm';
  const drop = callShell('_cdropHtml', 'units-select', UNIT_OPTIONS, current) ?? '';
  const body = `<div style="display:flex;flex-direction:column;gap:10px;font-size:12px">`
    + `<div><div style="margin-bottom:4px;color:#A0A0A0">System Units:</div>${drop}</div>`
    + '<label style="display:flex;gap:6px;align-items:center"><input type="checkbox" id="units-convert" checked> Convert surface values to new units</label></div>';
  const pending = callShell('showModal', 'Units', body, { width: 340 });
  let chosen = current;
  const dropEl = document.getElementById('units-select');
  if (dropEl) callShell('_wireCdrop', dropEl, (v) => { chosen = v; });
  const convertBox = document.getElementById('units-convert');
  const answer = await pending;
  if (answer !== 'ok' || !UNIT_TO_MM[chosen]) return;
  const convert = !!convertBox?.checked;
  const old = st.units;
  if (chosen === old) return;
  if (convert) convertDesignLengths((UNIT_TO_MM[old] ?? 1) / UNIT_TO_MM[chosen]);
  st.units = chosen;
  // Either way the physical system changed meaning: keep it undoable and unsaved.
  callShell('pushHistory');
  callShell('refreshAll');
}

// The object distance is the object row's thickness: every analysis and
// Quick Focus read it there (Infinity = collimated).
export async function showObjectDistanceDialog() {
  const st = design.systemState;
  const obj = design.surfaceData.find((r) => r.isObj);
  const current = obj ? obj.thick : st.objectDistance;
  const value = isNum(current) ? String(current) : 'Infinity';
  const unit = String(st.units ?? 'mm');
  const body = '<div style="display:flex;flex-direction:column;gap:6px;font-size:12px">'
    + '<label for="objdist-input" style="color:#A0A0A0">Object Distance:</label>'
    + `<input id="objdist-input" type="text" value="${escapeHtml(value)}" style="background:#2D2D2D;border:1px solid #3A3A3A;color:#E0E0E0;padding:4px 6px;font-size:12px">`
    + `<div style="font-size:10.5px;color:#808080">Enter "Infinity" for collimated input or a distance in ${escapeHtml(unit)}.</div></div>`;
  const pending = callShell('showModal', 'Object Distance', body, { width: 340 });
  const input = document.getElementById('objdist-input');
  input?.focus();
  const answer = await pending;
  if (answer !== 'ok') return;
  const text = String(input?.value ?? '').trim();
  const read = readNumber(text, { blank: Infinity, infinity: true });
  if (!read.ok) {
    showRefusal('Object distance', refusalText('Object distance', text, read.problem, value));
    return;
  }
  clearRefusal('Object distance');
  const distance = read.value;
  const row = design.surfaceData.find((r) => r.isObj);
  if (row) row.thick = distance;
  st.objectDistance = distance;
  callShell('pushHistory');
  callShell('refreshAll');
}
