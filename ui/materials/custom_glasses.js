// The Custom Glasses window: the user's own glasses, kept in the page storage
// and registered with the engine by name, so every surface may name them.
import { ENTRY_ATTRS, readNumber, readEntryInput, markEntry } from '../shell/entry.js';
import { setStatus, showRefusal, clearRefusal } from '../shell/util.js';
import {
  h, bridge, errorMessage, readStoredList, writeStoredList, updateStoredList, placeInList, onStoredListChange,
  isNum, fixedOr,
} from './common.js';

export const CUSTOM_GLASSES_KEY = 'customGlasses';

// Spectral lines in micrometres.
const LINE_D = 0.58756;
const LINE_F = 0.48613;
const LINE_C = 0.65627;

const DEFAULT_ND = 1.5168;
const DEFAULT_VD = 64.17;
const COEFF_FIELDS = Object.freeze([
  ['b1', 'B1:'], ['b2', 'B2:'], ['b3', 'B3:'], ['c1', 'C1 (µm²):'], ['c2', 'C2 (µm²):'], ['c3', 'C3 (µm²):'],
]);
const DEFAULT_TEXT = Object.freeze({
  b1: '1.03961212', b2: '0.23179234', b3: '1.01046945', c1: '0.00600070', c2: '0.02001791', c3: '103.560653',
});

// The index of a three-term Sellmeier glass at λ (µm).
export function sellmeierIndex(g, wl) {
  const l2 = wl * wl;
  const n2 = 1 + (g.b1 * l2) / (l2 - g.c1) + (g.b2 * l2) / (l2 - g.c2) + (g.b3 * l2) / (l2 - g.c3);
  return n2 > 0 ? Math.sqrt(n2) : NaN;
}

// nd and Vd of a set of coefficients (Vd null when the glass has no dispersion).
export function ndVdOf(g) {
  const nd = sellmeierIndex(g, LINE_D);
  const dn = sellmeierIndex(g, LINE_F) - sellmeierIndex(g, LINE_C);
  const vd = (nd - 1) / dn;
  return { nd, vd: Number.isFinite(vd) ? vd : null };
}

// One Sellmeier term n² − 1 = B·λ²/(λ² − C) through nd at the d line with
// nF − nC = (nd − 1)/Vd; null when no C in (0, λF²) gives that dispersion.
export function fitOneTerm(nd, vd) {
  if (!isNum(nd) || !isNum(vd) || nd <= 1 || vd <= 0) return null;
  const target = (nd - 1) / vd;
  const ld2 = LINE_D * LINE_D;
  const coeffs = (c) => ({ b1: ((nd * nd - 1) * (ld2 - c)) / ld2, c1: c, b2: 0, b3: 0, c2: 1, c3: 1 });
  const spread = (c) => {
    const g = coeffs(c);
    return sellmeierIndex(g, LINE_F) - sellmeierIndex(g, LINE_C);
  };
  let lo = 0;
  let hi = LINE_F * LINE_F;
  for (let i = 0; i < 200 && hi - lo > 1e-16; i++) {
    const mid = 0.5 * (lo + hi);
    const s = spread(mid);
    if (Number.isFinite(s) && s < target) lo = mid; else hi = mid;
  }
  const c = 0.5 * (lo + hi);
  const s = spread(c);
  if (!Number.isFinite(s) || Math.abs(s - target) > 1e-9 * Math.max(1, target)) return null;
  return coeffs(c);
}

// The glasses of a stored list (anything else in it is passed over).
const glassesOf = (list) => list.filter((g) => g && typeof g === 'object');

export function getCustomGlasses() {
  return glassesOf(readStoredList(CUSTOM_GLASSES_KEY).list);
}

const UNREADABLE = 'Custom glasses not saved: the stored list is unreadable.';

export function saveCustomGlasses(list) {
  return writeStoredList(CUSTOM_GLASSES_KEY, list);
}

// Changes the stored list (its glasses only) by `change(list)`, made again
// on another tab's list when that one changed it meanwhile. An unreadable
// list is never written over.
function changeCustomGlasses(change) {
  return updateStoredList(CUSTOM_GLASSES_KEY, (list) => change(glassesOf(list)));
}

function registration(g) {
  const args = { name: String(g.name) };
  for (const [key] of COEFF_FIELDS) args[key] = Number(g[key] ?? 0);
  return args;
}

function registrable(g) {
  if (typeof g?.name !== 'string' || g.name === '') return false;
  const args = registration(g);
  return COEFF_FIELDS.every(([key]) => Number.isFinite(args[key]));
}

// Registers every stored glass with the engine, once per name (the last entry
// of a name wins), after `before` (the preset registrations) has settled.
export async function registerStoredCustomGlasses(before) {
  try { await before; } catch { /* a failed preset does not stop these */ }
  const b = bridge();
  if (!b) return;
  const byName = new Map();
  for (const g of getCustomGlasses()) if (registrable(g)) byName.set(g.name.toUpperCase(), g);
  await Promise.allSettled([...byName.values()].map((g) => b.invoke('register_custom_glass', registration(g))));
}

const dlgInput = (cls, type, value, placeholder) => {
  const input = h('input', { ...(type === 'number' ? ENTRY_ATTRS : { type: 'text' }), class: `mat-input ${cls}`, placeholder });
  input.value = value;
  return input;
};

// The Add/Edit dialog over the window's panel. `entry` is the edited glass
// or null; `onSaved` runs after a successful OK.
function openGlassDialog(el, entry, index, onSaved) {
  const host = el.closest('.popup-panel') ?? document.body;
  const layer = h('div', { class: `cg-layer${host === document.body ? ' cg-layer-page' : ''}` });
  const card = h('div', { class: 'cg-dialog' });
  layer.appendChild(card);
  layer.addEventListener('mousedown', (e) => { if (e.target === layer) layer._downOnBackdrop = true; });
  layer.addEventListener('click', (e) => {
    if (e.target === layer && layer._downOnBackdrop) layer.remove();
    layer._downOnBackdrop = false;
  });
  host.appendChild(layer);

  const build = (sellmeier, keptName) => {
    const editing = entry !== null;
    const name = dlgInput('cg-name', 'text', keptName ?? (editing ? String(entry.name ?? '') : ''), 'e.g. MY-GLASS1');
    const nd = dlgInput('cg-nd', 'number', editing ? fixedOr(Number(entry.nd), 6, '') : String(DEFAULT_ND));
    const vd = dlgInput('cg-vd', 'number', editing ? fixedOr(Number(entry.vd), 4, '') : String(DEFAULT_VD));
    nd.disabled = sellmeier;
    vd.disabled = sellmeier;
    const mode = h('input', { type: 'checkbox', class: 'cg-mode' });
    mode.checked = sellmeier;
    const coeff = {};
    for (const [key, label] of COEFF_FIELDS) {
      const text = editing ? fixedOr(Number(entry[key] ?? 0), 8, '') : DEFAULT_TEXT[key];
      coeff[key] = { label, input: dlgInput(`cg-${key}`, 'number', text) };
    }
    const row = (label, control) => h('label', { class: 'cg-field' }, h('span', {}, label), control);
    const ok = h('button', { type: 'button', class: 'mat-btn cg-ok' }, 'OK');
    const cancel = h('button', { type: 'button', class: 'mat-btn cg-cancel' }, 'Cancel');
    card.replaceChildren(
      h('div', { class: 'cg-title' }, 'Custom Glass'),
      row('Name:', name), row('nd (d-line):', nd), row('Vd (Abbe #):', vd),
      h('label', { class: 'cg-check' }, mode, ' Enter Sellmeier coefficients directly'),
      ...(sellmeier ? COEFF_FIELDS.map(([key, label]) => row(label, coeff[key].input)) : []),
      h('div', { class: 'cg-note' }, 'nd/Vd are converted to Sellmeier coefficients automatically.',
        h('br'), 'Use advanced mode if you have published Sellmeier data.'),
      h('div', { class: 'cg-buttons' }, cancel, ok));
    mode.addEventListener('change', () => build(mode.checked, name.value));
    cancel.addEventListener('click', () => layer.remove());
    // A refusal goes to the status bar, naming what to mend; the field at
    // fault is marked and the dialog stays open. A glass added after clears it.
    const ENTRY = 'Custom glass';
    const refuse = (message, input = null) => {
      showRefusal(ENTRY, message);
      if (input) markEntry(input, message);
    };
    ok.addEventListener('click', async () => {
      const glassName = name.value.trim().toUpperCase();
      if (glassName === '') { refuse('Custom glass: enter a glass name.', name); return; }
      markEntry(name, null);
      // Empty or 0 takes the default; a text that does not read is refused.
      const read = (input, label, fallback) => {
        const v = readEntryInput(input, label, { blank: 0 }, { restore: false, entry: ENTRY });
        if (v === undefined) return undefined;
        return v !== 0 ? v : fallback;
      };
      let coeffs;
      let ndValue;
      let vdValue;
      if (sellmeier) {
        coeffs = {};
        for (const [key, label] of COEFF_FIELDS) {
          const v = readEntryInput(coeff[key].input, label.replace(/:$/, ''), {}, { restore: false, entry: ENTRY });
          if (v === undefined) return;
          coeffs[key] = v;
        }
        ({ nd: ndValue, vd: vdValue } = ndVdOf(coeffs));
        if (!Number.isFinite(ndValue)) { refuse('Custom glass: these coefficients give no real index at the d line.'); return; }
      } else {
        ndValue = read(nd, 'nd', DEFAULT_ND);
        vdValue = read(vd, 'Vd', DEFAULT_VD);
        if (ndValue === undefined || vdValue === undefined) return;
        coeffs = fitOneTerm(ndValue, vdValue);
        if (!coeffs) { refuse('Custom glass: Vd out of range.', vd); return; }
      }
      const saved = { name: glassName, nd: ndValue, vd: vdValue, ...coeffs };
      // The edited entry is replaced where it stands now (another tab may
      // have changed the list); one gone meanwhile is added again.
      const stored = changeCustomGlasses((list) => {
        const at = entry === null ? -1 : placeInList(list, entry, index);
        if (at >= 0) list[at] = saved; else list.push(saved);
        return list;
      });
      if (stored === 'unreadable') { refuse(UNREADABLE); return; }
      if (stored === 'full') { refuse('Custom glass not saved: page storage full.'); return; }
      clearRefusal(ENTRY);
      layer.remove();
      onSaved(saved);
      const b = bridge();
      if (!b) return;
      try {
        await b.invoke('register_custom_glass', registration(saved));
      } catch (err) {
        refuse(`Custom glass not registered: ${errorMessage(err)}`);
      }
    });
    name.focus();
  };
  build(entry !== null && entry.b1 !== undefined && entry.b1 !== null, null);
}

export function renderCustomGlassesInEl(el) {
  if (!el || el._customGlassesInit) return;
  el._customGlassesInit = true;
  // The selected glass, by its place and its entry: a list changed by
  // another tab keeps the selection on the same glass.
  const state = { selected: -1, entry: null };
  const list = h('div', { class: 'cg-list' });
  const add = h('button', { type: 'button', class: 'mat-btn cg-add' }, 'Add…');
  const edit = h('button', { type: 'button', class: 'mat-btn cg-edit' }, 'Edit…');
  const del = h('button', { type: 'button', class: 'mat-btn cg-delete' }, 'Delete');
  const heads = ['Name', 'nd', 'Vd', 'B1', 'B2', 'B3', 'C1', 'C2', 'C3'];
  el.replaceChildren(h('div', { class: 'mat-window cg-window' },
    h('div', { class: 'mat-tools' }, add, edit, del, h('span', { class: 'mat-spacer' }),
      h('span', { class: 'cg-hint' }, 'Custom glasses are available by name everywhere in the app.')),
    h('div', { class: 'cg-grid cg-head' }, heads.map((t) => h('span', {}, t))),
    list));

  const renderList = () => {
    const glasses = getCustomGlasses();
    state.selected = state.entry === null ? -1 : placeInList(glasses, state.entry, state.selected);
    if (state.selected < 0) state.entry = null;
    if (glasses.length === 0) {
      list.replaceChildren(h('div', { class: 'cg-empty' }, 'No custom glasses yet.'));
      return;
    }
    const num = (v, digits) => fixedOr(Number(v ?? 0), digits, '—');
    list.replaceChildren(...glasses.map((g, i) => {
      const row = h('div', { class: `cg-grid cg-row${i === state.selected ? ' selected' : ''}` },
        h('span', { class: 'cg-name', title: String(g.name ?? '') }, String(g.name ?? '')),
        h('span', {}, num(g.nd, 4)), h('span', {}, num(g.vd, 4)),
        ['b1', 'b2', 'b3', 'c1', 'c2', 'c3'].map((k) => h('span', {}, num(g[k], 6))));
      row.addEventListener('click', () => { state.selected = i; state.entry = g; renderList(); });
      return row;
    }));
  };

  add.addEventListener('click', () => openGlassDialog(el, null, -1, () => renderList()));
  edit.addEventListener('click', () => {
    if (state.entry === null) return;
    openGlassDialog(el, state.entry, state.selected, (saved) => { state.entry = saved; renderList(); });
  });
  del.addEventListener('click', () => {
    if (state.entry === null) return;
    const { entry, selected } = state;
    const stored = changeCustomGlasses((glasses) => {
      const at = placeInList(glasses, entry, selected);
      if (at < 0) return undefined;
      glasses.splice(at, 1);
      return glasses;
    });
    if (stored === 'unreadable') { setStatus(UNREADABLE); return; }
    state.entry = null;
    renderList();
  });
  const stopListening = onStoredListChange(CUSTOM_GLASSES_KEY, () => {
    if (el.isConnected) renderList(); else stopListening();
  });
  renderList();
}
