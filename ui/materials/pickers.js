// The Glass Picker and the Coating Picker: small windows that set the glass
// or the coating of the selected surface row with one click, rebuilt whenever
// the selection changes.
import { escapeHtml } from '../shell/util.js';
import { design, surfaceName } from '../app/model.js';
import {
  h, bridge, callShell, materials, scanGlasses, addRecentGlass, seedRecentFromProject, pickerTarget, sectionedListHtml,
  commitCoatingEdit, selectOf, isNum,
} from './common.js';
import { COATING_CATALOG } from './coating_data.js';
import { GC_COMMON } from './glass_catalog.js';

// What the picker offers before the catalogue scan has arrived.
export const GLASS_CATALOG = Object.freeze([
  ['N-BK7', 1.5168, 64.17, 'Crown'], ['N-SK16', 1.6204, 60.32, 'Crown'], ['N-SSK5', 1.6585, 50.88, 'Crown'],
  ['N-LAK9', 1.6910, 54.71, 'Crown'], ['N-LAK8', 1.7130, 53.83, 'Crown'], ['N-SK4', 1.6127, 58.63, 'Crown'],
  ['N-PSK3', 1.5523, 63.46, 'Crown'], ['F2', 1.6200, 36.37, 'Flint'], ['F5', 1.6034, 38.03, 'Flint'],
  ['SF1', 1.7174, 29.51, 'Flint'], ['SF2', 1.6477, 33.82, 'Flint'], ['SF5', 1.6727, 32.17, 'Flint'],
  ['SF6', 1.8052, 25.43, 'Flint'], ['N-SF6', 1.8052, 25.43, 'Flint'], ['MIRROR', 0, 0, 'Mirror'],
].map(([name, nd, vd, type]) => Object.freeze({ name, nd, vd, type })));

export const PICKER_COMMON = Object.freeze([...GC_COMMON, 'MIRROR']);

const TYPE_COLORS = { Flint: '#FFA726', Mirror: '#aaa', Crown: '#4FC3F7' };

export function pickerGlassType(g) {
  if (g.name === 'MIRROR') return 'Mirror';
  return isNum(g.vd) && g.vd >= 50 ? 'Crown' : 'Flint';
}

// The picker's glass list: the scan when it has arrived, else the fallback,
// with a MIRROR entry at the end unless one is there.
export function pickerGlasses() {
  const list = materials.allGlasses
    ? materials.allGlasses.map((g) => ({ name: g.name, nd: g.nd, vd: g.vd, type: pickerGlassType(g) }))
    : GLASS_CATALOG.map((g) => ({ ...g }));
  if (!list.some((g) => g.name === 'MIRROR')) list.push({ name: 'MIRROR', nd: 0, vd: 0, type: 'Mirror' });
  return list;
}

// Sections of the picker list for a filter text (not trimmed) and a type.
export function pickerSections(glasses, recentNames, filter, type) {
  const q = String(filter ?? '').toLowerCase();
  const searching = q !== '' || !!type;
  const passes = (g) => {
    if (type && g.type !== type) return false;
    if (q === '') return true;
    if (String(g.name).toLowerCase().includes(q)) return true;
    if (isNum(g.nd) && g.nd !== 0 && g.nd.toFixed(4).includes(q)) return true;
    return isNum(g.vd) && g.vd !== 0 && g.vd.toFixed(2).includes(q);
  };
  const passing = glasses.filter(passes);
  const firstOf = new Map();
  for (const g of passing) {
    const key = String(g.name).toLowerCase();
    if (!firstOf.has(key)) firstOf.set(key, g);
  }
  const used = new Set();
  const pick = (names) => {
    const out = [];
    for (const name of names) {
      const key = String(name).toLowerCase();
      const g = firstOf.get(key);
      if (g && !used.has(key)) { out.push(g); used.add(key); }
    }
    return out;
  };
  const recent = pick(recentNames);
  const common = pick(PICKER_COMMON);
  const rest = passing.filter((g) => !used.has(String(g.name).toLowerCase()));
  return { recent, common, rest, searching };
}

function header(target, currentText) {
  const row = target === null ? null : design.surfaceData[target];
  const num = row ? surfaceName(target) : '—';
  return h('div', { class: 'pk-header' },
    h('span', { class: 'pk-label' }, 'Surface:'), h('span', { class: 'pk-surface' }, num),
    h('span', { class: 'pk-label' }, 'Current:'), h('span', { class: 'pk-current' }, currentText(row)));
}

function footer(editable) {
  return h('div', { class: 'pk-foot' }, editable ? 'Click a row to apply immediately.' : 'Select a surface row first.');
}

const glassOf = (row) => (row && row.glass ? String(row.glass) : '(air)');

export function renderGlassPickerInEl(el) {
  if (!el) return;
  seedRecentFromProject();
  const ui = el._glassPicker ?? (el._glassPicker = { filter: '', type: '' });

  const renderList = () => {
    const list = el.querySelector('.pk-list');
    if (!list) return;
    const target = pickerTarget();
    const current = target === null ? null : design.surfaceData[target].glass;
    const sec = pickerSections(pickerGlasses(), materials.recentGlasses, ui.filter, ui.type);
    const { html, rows } = sectionedListHtml(sec, (g, i) => {
      const sel = g.name === current ? ' selected' : '';
      const nd = isNum(g.nd) && g.nd !== 0 ? g.nd.toFixed(4) : '—';
      const vd = isNum(g.vd) && g.vd !== 0 ? g.vd.toFixed(2) : '—';
      return `<div class="pk-row${sel}" data-i="${i}">`
        + `<span class="pk-name" style="color:${TYPE_COLORS[g.type] ?? '#4FC3F7'}">${escapeHtml(g.name)}</span>`
        + `<span class="pk-num">${nd}</span><span class="pk-num">${vd}</span><span class="pk-type">${g.type}</span></div>`;
    });
    list.innerHTML = html;
    list._rows = rows;
  };

  const rebuild = () => {
    const target = pickerTarget();
    const editable = target !== null;
    const hadFocus = el.contains(document.activeElement) && document.activeElement.classList.contains('pk-filter');
    const filter = h('input', { type: 'text', class: 'mat-input pk-filter', placeholder: 'Name, nd, vd…' });
    filter.value = ui.filter;
    const type = selectOf('pk-type-choice', [['', 'All types'], ['Crown', 'Crown'], ['Flint', 'Flint']], ui.type);
    const list = h('div', { class: 'pk-list' });
    el.replaceChildren(h('div', { class: 'mat-window pk-window' },
      header(target, glassOf),
      h('div', { class: 'mat-tools' }, h('label', { class: 'mat-label' }, h('span', {}, 'Filter:'), filter), type),
      h('div', { class: 'pk-head' }, h('span', {}, 'Name'), h('span', { class: 'pk-num' }, 'nd'),
        h('span', { class: 'pk-num' }, 'Vd'), h('span', { class: 'pk-type' }, 'Type')),
      list,
      footer(editable)));
    filter.addEventListener('input', () => { ui.filter = filter.value; renderList(); });
    type.addEventListener('change', () => { ui.type = type.value; renderList(); });
    list.addEventListener('click', (e) => {
      const rowEl = e.target instanceof Element ? e.target.closest('.pk-row') : null;
      const g = rowEl ? list._rows?.[Number(rowEl.dataset.i)] : null;
      const i = pickerTarget();
      if (!g || i === null) return;
      addRecentGlass(g.name);
      design.surfaceData[i].glass = g.name;
      callShell('pushHistory');
      el.querySelector('.pk-current').textContent = glassOf(design.surfaceData[i]);
      renderList();
      callShell('refreshAll');
    });
    renderList();
    list.querySelector('.pk-row.selected')?.scrollIntoView?.({ block: 'nearest' });
    if (hadFocus) filter.focus();
  };

  el._glassPickerRebuild = rebuild;
  el._gpRenderList = renderList;
  rebuild();
  if (!materials.allGlasses && bridge()) {
    scanGlasses().then(() => { if (el.isConnected) el._gpRenderList?.(); }, () => {});
  }
}

const COATING_SOURCES = [['', 'All sources'], ['Built-in', 'Built-in'], ['Catalog', 'Catalog']];

export function renderCoatingPickerInEl(el) {
  if (!el) return;
  const ui = el._coatingPicker ?? (el._coatingPicker = { filter: '', source: '' });

  const rebuild = () => {
    const target = pickerTarget();
    const editable = target !== null;
    const filter = h('input', { type: 'text', class: 'mat-input pk-filter', placeholder: 'Name…' });
    filter.value = ui.filter;
    const source = selectOf('pk-source-choice', COATING_SOURCES, ui.source);
    const list = h('div', { class: 'pk-list' });
    el.replaceChildren(h('div', { class: 'mat-window pk-window' },
      header(target, (row) => (row && row._coating ? String(row._coating) : '(none)')),
      h('div', { class: 'mat-tools' }, h('label', { class: 'mat-label' }, h('span', {}, 'Filter:'), filter), source),
      h('div', { class: 'pk-head pk-coating' }, h('span', {}, 'Name'), h('span', {}, 'Source'), h('span', { class: 'pk-num' }, 'Layers')),
      list,
      footer(editable)));
    const renderList = () => {
      const current = target === null ? null : design.surfaceData[target]._coating;
      const q = ui.filter.toLowerCase();
      const shown = COATING_CATALOG.filter((c) => (!ui.source || c.source === ui.source) && c.name.toLowerCase().includes(q));
      list.replaceChildren(...shown.map((c) => {
        const row = h('div', { class: `pk-row pk-coating${c.name === current ? ' selected' : ''}`, title: c.desc },
          h('span', { class: 'pk-name', style: { color: '#4FC3F7' } }, c.name),
          h('span', {}, c.source), h('span', { class: 'pk-num' }, String(c.layers.length)));
        row.addEventListener('click', () => {
          const i = pickerTarget();
          if (i === null) return;
          commitCoatingEdit(i, (r) => { r._coating = c.name; });
          if (!el.closest('.popup-panel')) rebuild();
        });
        return row;
      }));
    };
    filter.addEventListener('input', () => { ui.filter = filter.value; renderList(); });
    source.addEventListener('change', () => { ui.source = source.value; renderList(); });
    renderList();
    list.querySelector('.pk-row.selected')?.scrollIntoView?.({ block: 'nearest' });
  };

  el._coatingPickerRebuild = rebuild;
  rebuild();
}
