// Helpers of the page tests of large designs: a design file of 10,000
// surfaces in a folder of its own, opened through the page's file prompt.
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { serverAndBrowserForFile } from './harness.mjs';
import { idle, startServer } from './editor_helpers.mjs';

// Object row, n surfaces (thin lenses of N-BK7 in air), image row.
export function designText(n) {
  const row = (i) => ({ type: 'Standard', radius: i % 2 ? -200 : 200, thick: 0.5, glass: i % 2 ? '' : 'N-BK7', sd: 5, detail: '' });
  const surfaces = [{ ...row(1), radius: '__INF__', thick: '__INF__', isObj: true }];
  for (let i = 0; i < n; i++) surfaces.push(i === 0 ? { ...row(i), isSto: true } : row(i));
  surfaces.push({ ...row(1), radius: '__INF__', thick: 0, isImg: true });
  return JSON.stringify({ version: '0.2.0', surfaces, system: { fields: [0, 1], apertureType: 'EPD', apertureValue: 4 } }, null, 2);
}

// 9,999 surfaces and the image: the 10,000 surfaces every analysis is sent.
export const ROWS = 10001;
// What the page may build of the whole: the table's lines in view and a
// margin of 40 on either side; 200 surfaces of the tree and its ends; a
// layout of joined paths, whatever the number of surfaces.
export const MOST_LINES = 200;
export const MOST_TREE_LEAVES = 202;
export const MOST_LAYOUT_SHAPES = 80;

// Every text the status bar shows from now on, in window.__statusLog.
export const logStatus = (page) => page.evaluate(() => {
  const el = document.getElementById('status-ready-text');
  window.__statusLog = [];
  new MutationObserver(() => window.__statusLog.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
});

export async function openDesign(ctx, file) {
  await ctx.page.evaluate(() => { window.__done = window.kestrum.openProject(); });
  await ctx.page.locator('#bridge-path-input').waitFor({ state: 'visible' });
  await ctx.page.fill('#bridge-path-input', file);
  await ctx.page.click('#modal-ok');
  await ctx.page.evaluate(() => window.__done);
  await idle(ctx);
}

// The engine refuses the analyses that would trace every surface of so
// large a design: the page reports them, and nothing else goes wrong.
export const refusalsAside = (errors) => errors.filter((e) => !e.includes('[requestBackendTrace]') && !e.includes('status of 400'));

export const rowLine = (page, index) => page.locator(`#surface-tbody tr[data-row-index="${index}"]:not(.asph-subline)`);
export const selected = (page) => page.evaluate(() => window.kestrum.selectedRowIndex);
export const scrollTable = (page, where) => page.evaluate((w) => {
  const scroller = document.querySelector('#table-panel .table-scroll');
  scroller.scrollTop = w === 'end' ? scroller.scrollHeight : 0;
}, where);

// Waits until the lines built cover what the main table shows (below its
// heading), wherever it is scrolled and however tall it is.
export async function waitForViewCovered(page) {
  await page.waitForFunction(() => {
    const scroller = document.querySelector('#table-panel .table-scroll');
    const rows = document.querySelectorAll('#surface-tbody tr');
    if (!scroller || rows.length === 0) return false;
    const view = scroller.getBoundingClientRect();
    const top = view.top + document.querySelector('#surface-table thead').getBoundingClientRect().height;
    const first = rows[0].getBoundingClientRect();
    const last = rows[rows.length - 1].getBoundingClientRect();
    const atEnd = rows[rows.length - 1].dataset.rowIndex === String(window.kestrum.surfaceData.length - 1);
    return first.top <= top + 0.5 && (last.bottom >= view.bottom - 0.5 || atEnd);
  });
}

// The program, a browser and a folder holding large.kst (the 10,000-surface
// design) for one test file: its tests read `file.server`, `file.browser`,
// `file.dir` and `file.design`.
export function largeDesignFile({ before, after }) {
  const file = serverAndBrowserForFile({ before, after }, startServer);
  before(async () => {
    file.dir = await mkdtemp(path.join(tmpdir(), 'kestrum-large-'));
    file.design = path.join(file.dir, 'large.kst');
    await writeFile(file.design, designText(ROWS - 2));
  });
  after(async () => { if (file.dir) await rm(file.dir, { recursive: true, force: true }); });
  return file;
}

// What the page holds now, and the longest task it ran since the last look.
export const built = (page) => page.evaluate(() => {
  const longest = Math.max(0, ...(window.__tasks ?? []));
  window.__tasks = [];
  return {
    lines: document.querySelectorAll('#surface-tbody tr').length,
    leaves: document.querySelectorAll('#system-tree .tree-leaf').length,
    shapes: document.querySelectorAll('#layout-svg *').length,
    labels: document.querySelectorAll('#layout-lens-labels .lens-label').length,
    longest: Math.round(longest),
  };
});

export function withinBounds(seen, what) {
  assert.ok(seen.lines > 10 && seen.lines <= MOST_LINES, `${what}: ${seen.lines} table lines`);
  assert.ok(seen.leaves <= MOST_TREE_LEAVES, `${what}: ${seen.leaves} tree leaves`);
  assert.ok(seen.shapes <= MOST_LAYOUT_SHAPES, `${what}: ${seen.shapes} layout shapes`);
}

export const watchTasks = () => {
  window.__tasks = [];
  new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__tasks.push(e.duration); })
    .observe({ type: 'longtask' });
};
