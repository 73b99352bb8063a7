// The system tree: object, lens groups, single surfaces and image, and the
// first-order properties of the last paraxial answer.
import { design } from '../app/model.js';
import { callShell } from '../app/shell_link.js';
import { h, isNum } from './dom.js';
import { getGlassType, selectSurfaceRow, toggleTree } from './ops.js';

const isMirror = (g) => typeof g === 'string' && g.toUpperCase() === 'MIRROR';
const hasLensGlass = (r) => !!r && typeof r.glass === 'string' && r.glass !== '' && !isMirror(r.glass);

let firstOrderOpen = true;

export function createTreeLeaf(text, rowIndex, colour) {
  const row = h('div', { class: 'tree-row tree-leaf', dataset: { rowIndex: String(rowIndex) } },
    h('span', { style: { color: '#606060', fontSize: '9px' } }, '○'),
    h('span', { class: 'tree-leaf-label', style: { color: colour } }, text));
  if (rowIndex === design.selectedRowIndex) row.classList.add('selected');
  row.addEventListener('click', (e) => { e.stopPropagation(); selectSurfaceRow(rowIndex); });
  return row;
}

const num2 = (v) => (isNum(v) ? v.toFixed(2) : 'Inf');

function surfaceLeaf(r, i, withGlass) {
  const num = callShell('getSurfaceNum', r, i) ?? '';
  const leaf = createTreeLeaf(`${num}: R=${num2(r.radius)}, t=${num2(r.thick)}`, i, '#E0E0E0');
  if (withGlass && r.glass) {
    const colour = getGlassType(r.glass) === 'warning' ? '#FFA726' : '#4FC3F7';
    leaf.appendChild(h('span', { class: 'tree-glass-tag', style: { color: colour } }, String(r.glass)));
  }
  if (r.isSto) leaf.appendChild(h('span', { class: 'tree-stop-tag' }, 'STO'));
  leaf.title = [...leaf.querySelectorAll('.tree-leaf-label, .tree-glass-tag, .tree-stop-tag')].map((e) => e.textContent).join('  ');
  return leaf;
}

function groupItem(label, labelColour, extra) {
  const item = h('div', { class: 'tree-item expanded' });
  const row = h('div', { class: 'tree-row' },
    h('span', { class: 'tree-arrow' }, '▾'),
    h('span', { class: 'tree-label', style: { color: labelColour } }, label, extra ?? null));
  row.title = row.textContent.slice(1).trim();
  row.addEventListener('click', () => toggleTree(row));
  const children = h('div', { class: 'tree-children' });
  item.append(row, children);
  return { item, children };
}

function firstOrderSection() {
  const p = callShell('computeProperties') ?? {};
  const par = window.kestrum?._cachedParaxial ?? null;
  const f = (v, d, prefix = '', suffix = '') => (isNum(v) ? `${prefix}${v.toFixed(d)}${suffix}` : '—');
  const items = [
    ['EFL', f(p.efl, 3, '', ' mm')],
    ['BFL', f(p.bfl, 3, '', ' mm')],
    ['f/#', f(p.fnum, 2, 'f/')],
    ['NA (image)', f(p.na, 4)],
    ['EPD', f(p.entrancePupilDiam, 3, '', ' mm')],
    ['Total Length', f(p.totalLength, 3, '', ' mm')],
    ['Magnification', f(par?.magnification, 4)],
    ['Petzval Radius', f(par?.petzval_radius, 3, '', ' mm')],
    ['EP Position', f(par?.entrance_pupil_pos, 3, '', ' mm')],
  ];
  const arrow = h('span', { class: 'fo-arrow', style: { fontSize: '9px', width: '10px' } }, firstOrderOpen ? '▼' : '►');
  const head = h('div', {
    class: 'fo-header',
    style: { display: 'flex', gap: '4px', alignItems: 'center', padding: '6px 6px 3px', cursor: 'pointer', fontSize: '11px', fontWeight: '600', color: '#A0A0A0', borderTop: '1px solid #3A3A3A', marginTop: '6px' },
  }, arrow, 'First-order Properties');
  const body = h('div', { class: 'fo-body', style: { padding: '0 8px 6px 20px', display: firstOrderOpen ? '' : 'none' } },
    items.map(([label, value]) => h('div', {
      class: 'fo-row', dataset: { label },
      style: { display: 'flex', justifyContent: 'space-between', gap: '8px', fontSize: '10.5px', lineHeight: '18px' },
    }, h('span', { class: 'fo-label', style: { color: '#A0A0A0' } }, label),
    h('span', { class: 'fo-value', style: { color: '#E0E0E0', fontFamily: 'monospace' } }, value))));
  head.addEventListener('click', () => {
    firstOrderOpen = !firstOrderOpen;
    body.style.display = firstOrderOpen ? '' : 'none';
    arrow.textContent = firstOrderOpen ? '▼' : '►';
  });
  return h('div', { class: 'first-order' }, head, body);
}

// The tree lists this many surfaces, and as many more at each click on its
// last line: a tree of 10,000 leaves would hold the page for seconds at every
// edit, and help nobody find a surface.
export const TREE_BATCH = 200;
let treeShown = TREE_BATCH;

// The tree's entries in order, as data: the object and image rows, lens
// groups (consecutive surfaces in glass, the last before the image left
// out) and single surfaces. Made one at a time: the tree stops early.
function* treeEntries(rows) {
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i];
    if (r.isObj || r.isImg) { yield { kind: r.isObj ? 'object' : 'image', i }; continue; }
    const next = rows[i + 1];
    if (hasLensGlass(r) && next && !next.isImg) {
      const members = [i];
      let j = i;
      while (hasLensGlass(rows[j]) && hasLensGlass(rows[j + 1]) && !rows[j + 1].isImg) {
        j += 1;
        members.push(j);
      }
      yield { kind: 'lens', i, members };
      i = j;
      continue;
    }
    yield { kind: 'surface', i };
  }
}

function entryNode(entry, rows, lensNumber) {
  if (entry.kind === 'object') return createTreeLeaf('Object', entry.i, '#606060');
  if (entry.kind === 'image') return createTreeLeaf('Image', entry.i, '#A0A0A0');
  if (entry.kind === 'surface') return surfaceLeaf(rows[entry.i], entry.i, false);
  const group = groupItem(`Lens ${lensNumber} `, '#66BB6A', h('span', { class: 'tree-glass' }, `(${rows[entry.i].glass})`));
  for (const m of entry.members) group.children.appendChild(surfaceLeaf(rows[m], m, true));
  return group.item;
}

// The line that lists the next surfaces.
function moreLine(hidden) {
  const shown = Math.min(hidden, TREE_BATCH);
  const row = h('div', { class: 'tree-row tree-more', style: { color: '#A0A0A0', fontStyle: 'italic', cursor: 'pointer' } },
    `${hidden} more surfaces: show ${shown === hidden ? 'them' : `the next ${shown}`}`);
  row.addEventListener('click', (e) => {
    e.stopPropagation();
    treeShown += TREE_BATCH;
    buildSystemTree();
  });
  return row;
}

export function buildSystemTree() {
  const host = document.getElementById('system-tree');
  if (!host) return;
  const rows = design.surfaceData;
  const root = groupItem('Optical System', '#4FC3F7');
  let lensCount = 0;
  let listed = 0;
  let unlisted = -1;  // the first row left out
  for (const entry of treeEntries(rows)) {
    if (entry.kind === 'surface' || entry.kind === 'lens') {
      const room = treeShown - listed;
      if (room <= 0) { unlisted = entry.i; break; }
      // A lens of more surfaces than there is room for lists its first ones.
      if (entry.kind === 'lens' && entry.members.length > room) {
        unlisted = entry.members[room];
        entry.members = entry.members.slice(0, room);
      }
      listed += entry.kind === 'lens' ? entry.members.length : 1;
    }
    if (entry.kind === 'lens') lensCount += 1;
    root.children.appendChild(entryNode(entry, rows, lensCount));
    if (unlisted >= 0) break;
  }
  if (unlisted >= 0) {
    // The surfaces left out, then the image row, which is always listed.
    let hidden = 0;
    let image = -1;
    for (let i = unlisted; i < rows.length; i++) {
      if (rows[i].isImg) image = i;
      else if (!rows[i].isObj) hidden += 1;
    }
    root.children.appendChild(moreLine(hidden));
    if (image >= 0) root.children.appendChild(entryNode({ kind: 'image', i: image }, rows, lensCount));
  }
  host.replaceChildren(root.item, firstOrderSection());
  callShell('_refreshAnalysisPanels', 'system-tree');
}

// A design opened or started anew lists its first surfaces only.
export function resetSystemTreeListing() {
  treeShown = TREE_BATCH;
}
