// The Glass Catalog window: every catalogue glass in a searchable list, an
// Abbe diagram coloured by maker, the dispersion curve of the chosen glass,
// and applying it to a surface.
import { escapeHtml } from '../shell/util.js';
import { design } from '../app/model.js';
import { axisTitles, emptyChart, drawDispersion } from './charts.js';
import {
  h, bridge, callShell, errorMessage, materials, CATALOG_COLORS, catalogColor, capitalize, fixedOr, grouped,
  scanGlasses, addRecentGlass, seedRecentFromProject, hiDpiCanvas, onResize, sectionedListHtml, applyTarget,
  reportApplied, reportNoTarget, labelled, selectOf, isNum,
} from './common.js';

export const GC_COMMON = Object.freeze([
  'N-BK7', 'N-SF5', 'N-SF11', 'N-F2', 'N-BAF10', 'N-SF10', 'N-SF6', 'N-SF57', 'N-LAK22', 'N-BAK4', 'N-SF2', 'N-SK16',
  'N-LASF9', 'LLF1', 'N-LAK9', 'N-FK51A', 'N-SF8', 'N-LAF21', 'N-SK5',
]);

const CATALOG_CHOICES = [['', 'All'], ...Object.keys(CATALOG_COLORS).map((k) => [k, capitalize(k)])];

// Abbe diagram ranges and margins.
const ABBE = { vMin: 10, vMax: 110, nMin: 1.30, nMax: 2.25, left: 44, right: 20, top: 18, bottom: 36 };

const upper = (s) => String(s ?? '').toUpperCase();
const lower = (s) => String(s ?? '').toLowerCase();

// The three sections of the list for a search text and a maker:
// { recent, common, rest, matches, searching }.
export function catalogSections(glasses, recentNames, query, catalog) {
  const q = lower(query).trim();
  const cat = lower(catalog);
  const searching = q !== '' || cat !== '';
  const matches = [];
  for (const g of glasses) {
    if (q !== '' && !lower(g.name).includes(q)) continue;
    if (cat !== '' && lower(g.catalog) !== cat) continue;
    matches.push(g);
  }
  const byName = new Map();
  for (const g of matches) {
    const key = upper(g.name);
    if (!byName.has(key)) byName.set(key, g);
  }
  const taken = new Set();
  const recent = [];
  for (const name of recentNames) {
    const g = byName.get(upper(name));
    if (g && !taken.has(g)) { recent.push(g); taken.add(g); }
  }
  const common = [];
  for (const name of GC_COMMON) {
    const g = byName.get(upper(name));
    if (g && !taken.has(g)) { common.push(g); taken.add(g); }
  }
  const rest = matches.filter((g) => !taken.has(g));
  return { recent, common, rest, matches, searching };
}

function rowHtml(g, i, selectedName) {
  const sel = g.name === selectedName ? ' selected' : '';
  const name = escapeHtml(g.name);
  return `<div class="gc-row${sel}" data-i="${i}"><span class="gc-name" style="color:${catalogColor(g.catalog)}" title="${name}">${name}</span>`
    + `<span class="gc-cat">${escapeHtml(capitalize(g.catalog))}</span>`
    + `<span class="gc-num">${fixedOr(g.nd, 4)}</span><span class="gc-num">${fixedOr(g.vd, 4)}</span></div>`;
}

export function drawAbbe(canvas, glasses, selected) {
  const { context: ctx, W, H } = hiDpiCanvas(canvas);
  emptyChart(ctx, W, H, '');
  if (!glasses || glasses.length === 0) return;
  const pw = W - ABBE.left - ABBE.right;
  const ph = H - ABBE.top - ABBE.bottom;
  const X = (v) => ABBE.left + ((v - ABBE.vMin) / (ABBE.vMax - ABBE.vMin)) * pw;
  const Y = (n) => ABBE.top + ((ABBE.nMax - n) / (ABBE.nMax - ABBE.nMin)) * ph;
  ctx.strokeStyle = '#333';
  ctx.lineWidth = 1;
  ctx.fillStyle = '#666';
  ctx.font = '10px sans-serif';
  ctx.beginPath();
  for (const v of [20, 40, 60, 80, 100]) { ctx.moveTo(X(v), ABBE.top); ctx.lineTo(X(v), ABBE.top + ph); }
  for (const n of [1.4, 1.6, 1.8, 2.0]) { ctx.moveTo(ABBE.left, Y(n)); ctx.lineTo(ABBE.left + pw, Y(n)); }
  ctx.stroke();
  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  for (const v of [20, 40, 60, 80, 100]) ctx.fillText(String(v), X(v), ABBE.top + ph + 4);
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  for (const n of [1.4, 1.6, 1.8, 2.0]) ctx.fillText(n.toFixed(1), ABBE.left - 5, Y(n));
  ctx.strokeStyle = '#555';
  ctx.strokeRect(ABBE.left, ABBE.top, pw, ph);
  axisTitles(ctx, W, H, ABBE, 'Abbe Number (Vd)', 'Refractive Index (nd)');

  const inside = (g) => isNum(g.vd) && isNum(g.nd) && g.vd >= ABBE.vMin && g.vd <= ABBE.vMax
    && g.nd >= ABBE.nMin && g.nd <= ABBE.nMax;
  const byColor = new Map();
  for (const g of glasses) {
    if (g === selected || !inside(g)) continue;
    const c = catalogColor(g.catalog);
    if (!byColor.has(c)) byColor.set(c, []);
    byColor.get(c).push(g);
  }
  for (const [color, list] of byColor) {
    ctx.fillStyle = `${color}cc`;
    ctx.beginPath();
    for (const g of list) {
      const x = X(g.vd);
      const y = Y(g.nd);
      ctx.moveTo(x + 3.5, y);
      ctx.arc(x, y, 3.5, 0, 2 * Math.PI);
    }
    ctx.fill();
  }
  if (selected && inside(selected)) {
    ctx.fillStyle = '#ffffff';
    ctx.beginPath();
    ctx.arc(X(selected.vd), Y(selected.nd), 6, 0, 2 * Math.PI);
    ctx.fill();
  }
}

export function renderGlassCatalogInEl(el) {
  if (!el || el._glassCatalogInit) return;
  el._glassCatalogInit = true;
  seedRecentFromProject();

  const search = h('input', { type: 'text', class: 'mat-input gc-search', placeholder: 'Name...', style: { width: '160px' } });
  const catalog = selectOf('gc-catalog', CATALOG_CHOICES);
  const count = h('span', { class: 'mat-count gc-count' }, 'Loading…');
  const list = h('div', { class: 'gc-list' });
  const abbe = h('canvas', { class: 'gc-abbe' });
  const disp = h('canvas', { class: 'gc-disp' });
  const apply = h('button', { type: 'button', class: 'mat-btn gc-apply' }, 'Apply to Selected Surface');
  const info = h('span', { class: 'mat-info gc-info' }, 'Select a glass to view its properties.');
  const legend = h('span', { class: 'gc-legend' }, Object.entries(CATALOG_COLORS).map(([k, c]) =>
    h('span', { class: 'gc-legend-item' }, h('span', { class: 'gc-dot', style: { background: c } }), capitalize(k))));

  el.replaceChildren(h('div', { class: 'mat-window gc-window' },
    h('div', { class: 'mat-tools' }, labelled('Search:', search), labelled('Catalog:', catalog),
      h('span', { class: 'mat-spacer' }), count),
    h('div', { class: 'gc-body' },
      h('div', { class: 'gc-left' },
        h('div', { class: 'gc-head' }, h('span', {}, 'Name'), h('span', {}, 'Catalog'),
          h('span', { class: 'gc-num' }, 'nd'), h('span', { class: 'gc-num' }, 'Vd')),
        list),
      h('div', { class: 'gc-right' }, abbe, disp)),
    h('div', { class: 'mat-foot' }, apply, info, h('span', { class: 'mat-spacer' }), legend)));

  const state = { rows: [], selected: null, points: null, loaded: false };

  const renderList = () => {
    const glasses = materials.allGlasses ?? [];
    const sec = catalogSections(glasses, materials.recentGlasses, search.value, catalog.value);
    const { html, rows } = sectionedListHtml(sec, (g, i) => rowHtml(g, i, state.selected?.name));
    list.innerHTML = html;
    state.rows = rows;
    count.textContent = sec.searching
      ? `${sec.matches.length} matches`
      : `${sec.recent.length + sec.common.length} shown · ${grouped(sec.rest.length)} more`;
    drawAbbe(abbe, glasses, state.selected);
  };

  const showLoaded = () => requestAnimationFrame(() => {
    state.loaded = true;
    renderList();
    drawDispersion(disp, null);
  });

  const select = (g) => {
    state.selected = g;
    state.points = null;
    info.textContent = `${g.name} | ${capitalize(g.catalog)} | nd=${fixedOr(g.nd, 4)} Vd=${fixedOr(g.vd, 4)}`;
    renderList();
    const b = bridge();
    if (!b) { drawDispersion(disp, null); return; }
    b.invoke('glass_get_dispersion', { name: g.name }).then((points) => {
      if (state.selected !== g) return;
      state.points = points;
      drawDispersion(disp, points);
    }, () => {
      if (state.selected === g) drawDispersion(disp, null);
    });
  };

  list.addEventListener('click', (e) => {
    const row = e.target instanceof Element ? e.target.closest('.gc-row') : null;
    const g = row ? state.rows[Number(row.dataset.i)] : null;
    if (g) select(g);
  });
  search.addEventListener('input', () => { if (state.loaded) renderList(); });
  catalog.addEventListener('change', () => { if (state.loaded) renderList(); });
  apply.addEventListener('click', () => {
    const g = state.selected;
    if (!g) return;
    const i = applyTarget();
    if (i === null) { reportNoTarget(); return; }
    design.surfaceData[i].glass = g.name;
    addRecentGlass(g.name);
    callShell('pushHistory');
    callShell('buildSurfaceTable');
    callShell('refreshAll');
    reportApplied(g.name, i);
    renderList();
  });
  onResize(abbe, () => { if (state.loaded) renderList(); });
  onResize(disp, () => { if (state.loaded) drawDispersion(disp, state.points); });

  if (!bridge()) { count.textContent = 'No backend'; return; }
  if (materials.allGlasses) { showLoaded(); return; }
  count.textContent = 'Scanning…';
  scanGlasses().then(showLoaded, (err) => { count.textContent = `Error: ${errorMessage(err)}`; });
}
