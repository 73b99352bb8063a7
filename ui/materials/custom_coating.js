// The Custom Coating window: a layer stack edited by the user with a live
// spectrum, saved by name in the page storage and attachable to a surface.
// The stack and the name live as long as the page, so a reopened editor
// shows them again.
import { ENTRY_ATTRS, readEntryInput } from '../shell/entry.js';
import {
  h, bridge, callShell, errorMessage, onResize, applyTarget, reportApplied, reportNoTarget, commitCoatingEdit,
  updateStoredList,
} from './common.js';
import { drawSpectrum, spectrumValueAt, percent } from './charts.js';

export const SAVED_COATINGS_KEY = 'savedCoatings';
export const EDITOR_SPECTRUM = Object.freeze({ wlMinNm: 380.0, wlMaxNm: 900.0, nPoints: 200, nSubstrate: 1.52 });
export const FALLBACK_MATERIALS = Object.freeze(['MgF2', 'SiO2', 'TiO2', 'ZrO2', 'Ta2O5', 'HfO2', 'Nb2O5', 'Al2O3', 'Air']);

export const editor = {
  layers: [],          // { material, thickness_nm }, outermost first
  name: '',
  materials: null,     // names offered, fetched once
  materialsPending: null,
};

function loadMaterials() {
  if (editor.materials) return Promise.resolve(editor.materials);
  if (editor.materialsPending) return editor.materialsPending;
  const b = bridge();
  if (!b) { editor.materials = [...FALLBACK_MATERIALS]; return Promise.resolve(editor.materials); }
  editor.materialsPending = b.invoke('list_coating_materials', {}).then((names) => {
    editor.materials = Array.isArray(names) ? names.filter((n) => typeof n === 'string') : [];
    return editor.materials;
  }, () => {
    editor.materialsPending = null;
    return [...FALLBACK_MATERIALS];
  });
  return editor.materialsPending;
}

const THICKNESS_RULE = Object.freeze({ min: 0 });

// Saves the stack under `name`, replacing an entry of that name. Answers the
// status text.
export function saveCoating(name, layers) {
  const entry = { name, layers: layers.map((l) => ({ material: l.material, thickness_nm: l.thickness_nm })) };
  // Made on the stored list, so that another tab's coatings saved meanwhile stay.
  const stored = updateStoredList(SAVED_COATINGS_KEY, (list) => {
    const at = list.findIndex((e) => e && e.name === name);
    if (at >= 0) list[at] = entry; else list.push(entry);
    return list;
  });
  if (stored === 'unreadable') return 'Save error: stored coatings unreadable';
  if (stored === 'full') return 'Save error: page storage full';
  return null;
}

export function renderCustomCoatingInEl(el) {
  if (!el || el._customCoatingInit) return;
  el._customCoatingInit = true;

  const nameField = h('input', { type: 'text', class: 'mat-input ce-name', placeholder: 'e.g. My-AR-550' });
  nameField.value = editor.name;
  const save = h('button', { type: 'button', class: 'mat-btn ce-save' }, 'Save Coating');
  const add = h('button', { type: 'button', class: 'mat-btn ce-add' }, 'Add Layer');
  const remove = h('button', { type: 'button', class: 'mat-btn ce-remove' }, 'Remove');
  const up = h('button', { type: 'button', class: 'mat-btn ce-up' }, '▲');
  const down = h('button', { type: 'button', class: 'mat-btn ce-down' }, '▼');
  const tbody = h('tbody');
  const canvas = h('canvas', { class: 'ce-chart' });
  const apply = h('button', { type: 'button', class: 'mat-btn ce-apply' }, 'Apply to Selected Surface');
  const status = h('span', { class: 'mat-info ce-status' }, 'Add layers, then apply.');

  el.replaceChildren(h('div', { class: 'mat-window ce-window' },
    h('div', { class: 'ce-note' },
      'Each layer uses measured n(λ), k(λ) data from a public refractive-index database. R(λ) is computed '
      + 'with the transfer-matrix method, with full wave interference between the layers (not a weighted sum '
      + 'of single-surface reflections), at normal incidence on a glass substrate of n = 1.52.'),
    h('div', { class: 'mat-tools' }, h('label', { class: 'mat-label' }, h('span', {}, 'Name:'), nameField), save),
    h('div', { class: 'mat-tools' }, add, remove, up, down, h('span', { class: 'mat-spacer' }),
      h('span', { class: 'ce-hint' }, 'air → substrate')),
    h('div', { class: 'ce-table-wrap' },
      h('table', { class: 'ce-table' },
        h('thead', {}, h('tr', {}, h('th', {}, 'Material'), h('th', {}, 'Thickness (nm)'))), tbody)),
    canvas,
    h('div', { class: 'mat-foot' }, apply, status)));

  const state = { selected: -1, spectrum: null, generation: 0 };

  const renderTable = () => {
    const names = editor.materials ?? FALLBACK_MATERIALS;
    if (editor.layers.length === 0) {
      tbody.replaceChildren(h('tr', {}, h('td', { colspan: '2', class: 'ce-empty' }, 'No layers yet. Click Add Layer.')));
      return;
    }
    tbody.replaceChildren(...editor.layers.map((layer, i) => {
      const options = names.includes(layer.material) ? names : [layer.material, ...names];
      const mat = h('select', { class: 'mat-select ce-mat' }, options.map((n) => h('option', { value: n }, n)));
      mat.value = layer.material;
      mat.addEventListener('change', () => { layer.material = mat.value; recompute(); });
      const thick = h('input', { ...ENTRY_ATTRS, class: 'mat-input ce-thick' });
      thick.value = String(layer.thickness_nm);
      // The thickness is read whole when the text is committed: a text
      // half typed ("99," or "1e40" on the way to "1e400") is never taken.
      thick.addEventListener('change', () => {
        const v = readEntryInput(thick, `Layer ${i + 1} thickness (nm)`, THICKNESS_RULE, { kept: String(layer.thickness_nm) });
        if (v === undefined) return;
        layer.thickness_nm = v;
        recompute();
      });
      const tr = h('tr', { class: `ce-row${i === state.selected ? ' selected' : ''}`, dataset: { i: String(i) } },
        h('td', {}, mat), h('td', {}, thick));
      tr.addEventListener('click', (e) => {
        if (e.target === mat || e.target === thick) return;
        state.selected = i;
        renderTable();
      });
      return tr;
    }));
  };

  const draw = () => drawSpectrum(canvas, state.spectrum, { labels: 'inline', emptyText: 'Add layers to preview R,T' });

  function recompute() {
    state.generation += 1;
    const generation = state.generation;
    if (editor.layers.length === 0) { state.spectrum = null; draw(); return; }
    const b = bridge();
    if (!b) return;
    const layers = editor.layers.map((l) => ({ material: l.material, thickness_nm: l.thickness_nm }));
    b.invoke('compute_coating_tmm', { layers, ...EDITOR_SPECTRUM }).then((spectrum) => {
      if (generation !== state.generation) return;
      state.spectrum = spectrum;
      draw();
      const v = spectrumValueAt(spectrum, 550);
      if (v) status.textContent = `R=${percent(v.R)}% T=${percent(v.T)}% at 550 nm`;
    }, (err) => {
      if (generation !== state.generation) return;
      status.textContent = `TMM error: ${errorMessage(err)}`;
      state.spectrum = null;
      draw();
    });
  }

  const changed = () => { renderTable(); recompute(); };

  nameField.addEventListener('input', () => { editor.name = nameField.value; });
  add.addEventListener('click', async () => {
    const names = await loadMaterials();
    const last = editor.layers[editor.layers.length - 1];
    editor.layers.push({ material: last ? last.material : (names[0] ?? 'MgF2'), thickness_nm: 100.0 });
    state.selected = editor.layers.length - 1;
    changed();
  });
  remove.addEventListener('click', () => {
    const i = state.selected;
    if (i < 0 || i >= editor.layers.length) return;
    editor.layers.splice(i, 1);
    state.selected = editor.layers.length === 0 ? -1 : Math.min(i, editor.layers.length - 1);
    changed();
  });
  const move = (by) => {
    const i = state.selected;
    const j = i + by;
    if (i < 0 || i >= editor.layers.length || j < 0 || j >= editor.layers.length) return;
    [editor.layers[i], editor.layers[j]] = [editor.layers[j], editor.layers[i]];
    state.selected = j;
    changed();
  };
  up.addEventListener('click', () => move(-1));
  down.addEventListener('click', () => move(1));
  save.addEventListener('click', () => {
    const name = nameField.value.trim();
    if (name === '' || editor.layers.length === 0) { callShell('setStatus', 'Enter a name and add layers first'); return; }
    const failure = saveCoating(name, editor.layers);
    if (failure) { callShell('setStatus', failure); return; }
    callShell('flashStatus', `Saved coating: ${name}`, 2000);
  });
  apply.addEventListener('click', () => {
    const i = applyTarget();
    if (i === null) { reportNoTarget(); return; }
    const name = nameField.value.trim() || 'Custom';
    const layers = editor.layers.map((l) => ({ material: l.material, thickness_nm: l.thickness_nm }));
    commitCoatingEdit(i, (row) => { row._coating = name; row._coatingLayers = layers; });
    reportApplied(name, i);
  });
  onResize(canvas, draw);

  renderTable();
  loadMaterials().then(() => { if (el.isConnected) renderTable(); });
}
