// The Coating Catalog window: the fixed coating designs with their spectra on
// glass (n = 1.52), the n, k curves of the outer material, and attaching a
// coating to a surface.
import { ENTRY_ATTRS, readNumber, readEntryInput } from '../shell/entry.js';
import {
  h, bridge, errorMessage, onResize, applyTarget, reportApplied, reportNoTarget, commitCoatingEdit, labelled,
  selectOf,
} from './common.js';
import { COATING_CATALOG } from './coating_data.js';
import { drawSpectrum, drawNk, spectrumValueAt, percent } from './charts.js';

export const CATALOG_SPECTRUM = Object.freeze({ wlMinNm: 380.0, wlMaxNm: 760.0, nPoints: 150, nSubstrate: 1.52 });

const SOURCES = [['', 'All'], ['Built-in', 'Built-in'], ['Catalog', 'Catalog']];

export function filterCoatings(entries, query, source) {
  const q = String(query ?? '').trim().toLowerCase();
  return entries.filter((e) => e.name.toLowerCase().includes(q) && (!source || e.source === source));
}

// The number the design-wavelength field holds; 550 when it holds none that reads.
function designWavelength(field) {
  const read = readNumber(field.value, { above: 0 });
  return read.ok ? read.value : 550;
}

export function renderCoatingCatalogInEl(el) {
  if (!el || el._coatingCatalogInit) return;
  el._coatingCatalogInit = true;

  const search = h('input', { type: 'text', class: 'mat-input cc-search', placeholder: 'Coating name...' });
  const source = selectOf('cc-source', SOURCES);
  const lambda = h('input', { ...ENTRY_ATTRS, class: 'mat-input cc-lambda', style: { width: '70px' } });
  lambda.addEventListener('change', () => readEntryInput(lambda, 'Design wavelength (nm)', { above: 0 }, { restore: false }));
  lambda.value = '550';
  const count = h('span', { class: 'mat-count cc-count' });
  const list = h('div', { class: 'cc-list' });
  const title = h('div', { class: 'cc-title' });
  const spectrumCanvas = h('canvas', { class: 'cc-spectrum' });
  const outer = h('div', { class: 'cc-outer' });
  const nkCanvas = h('canvas', { class: 'cc-nk' });
  const apply = h('button', { type: 'button', class: 'mat-btn cc-apply' }, 'Apply to Selected Surface');
  const status = h('span', { class: 'mat-info cc-status' }, 'Select a coating to view its properties.');

  el.replaceChildren(h('div', { class: 'mat-window cc-window' },
    h('div', { class: 'mat-tools' }, labelled('Search:', search), labelled('Source:', source),
      labelled('Design λ (nm):', lambda), h('span', { class: 'mat-spacer' }), count),
    h('div', { class: 'cc-body' },
      h('div', { class: 'cc-left' },
        h('div', { class: 'cc-head' }, h('span', {}, 'Name'), h('span', {}, 'Source'), h('span', { class: 'cc-num' }, 'Layers')),
        list),
      h('div', { class: 'cc-right' }, title, spectrumCanvas, outer, nkCanvas)),
    h('div', { class: 'mat-foot' }, apply, status)));

  const state = { selected: null, spectra: new Map(), pending: new Map(), shown: [], nk: null };

  const renderList = () => {
    state.shown = filterCoatings(COATING_CATALOG, search.value, source.value);
    list.replaceChildren(...state.shown.map((entry, i) => h('div', {
      class: `cc-row${entry === state.selected ? ' selected' : ''}`, dataset: { i: String(i) }, title: entry.desc,
    },
    h('span', { class: 'cc-name', style: { color: entry.source === 'Built-in' ? '#4fc3f7' : '#ccc' } }, entry.name),
    h('span', { class: 'cc-src' }, entry.source),
    h('span', { class: 'cc-num' }, String(entry.layers.length)))));
    count.textContent = `${state.shown.length} coatings`;
  };

  const showSpectrum = (entry, spectrum) => {
    if (state.selected !== entry) return;
    drawSpectrum(spectrumCanvas, spectrum);
    const at = designWavelength(lambda);
    const v = spectrumValueAt(spectrum, at);
    if (v) status.textContent = `${entry.name} | R=${percent(v.R)}% T=${percent(v.T)}% at ${at} nm`;
  };

  const requestSpectrum = (entry) => {
    const b = bridge();
    if (!b || state.pending.has(entry.name)) return;
    const p = b.invoke('compute_coating_tmm', { layers: entry.layers, ...CATALOG_SPECTRUM });
    state.pending.set(entry.name, p);
    p.then((spectrum) => {
      state.pending.delete(entry.name);
      state.spectra.set(entry.name, spectrum);
      showSpectrum(entry, spectrum);
    }, (err) => {
      state.pending.delete(entry.name);
      if (state.selected === entry) status.textContent = `TMM error: ${errorMessage(err)}`;
    });
  };

  const select = (entry) => {
    state.selected = entry;
    renderList();
    title.textContent = entry.name;
    const first = entry.layers[0]?.material;
    outer.textContent = `Outer layer: ${first ?? '—'}`;
    const cached = state.spectra.get(entry.name);
    if (cached) showSpectrum(entry, cached);
    else { drawSpectrum(spectrumCanvas, null); requestSpectrum(entry); }
    const showNk = (nk) => { if (state.selected === entry) { state.nk = nk; drawNk(nkCanvas, nk); } };
    showNk(null);
    const b = bridge();
    if (b && first !== undefined) b.invoke('get_coating_material_nk', { name: first }).then(showNk, () => showNk(null));
  };

  list.addEventListener('click', (e) => {
    const row = e.target instanceof Element ? e.target.closest('.cc-row') : null;
    const entry = row ? state.shown[Number(row.dataset.i)] : null;
    if (entry) select(entry);
  });
  search.addEventListener('input', renderList);
  source.addEventListener('change', renderList);
  lambda.addEventListener('input', () => {
    const entry = state.selected;
    const spectrum = entry && state.spectra.get(entry.name);
    if (spectrum) showSpectrum(entry, spectrum);
  });
  apply.addEventListener('click', () => {
    const entry = state.selected;
    if (!entry) return;
    const i = applyTarget();
    if (i === null) { reportNoTarget(); return; }
    commitCoatingEdit(i, (row) => { row._coating = entry.name; });
    reportApplied(entry.name, i);
  });
  onResize(spectrumCanvas, () => {
    const spectrum = state.selected && state.spectra.get(state.selected.name);
    drawSpectrum(spectrumCanvas, spectrum ?? null);
  });
  onResize(nkCanvas, () => drawNk(nkCanvas, state.nk));
  renderList();
}
