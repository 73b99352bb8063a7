// The window frame's pixels and geometry, docked-panel removal and reset,
// and the full-screen switch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openPage, dismissStartCard, expectNoErrors, pixelColors, hex, frames,
} from './harness.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const rect = (page, sel) => page.evaluate((s) => {
  const el = document.querySelector(s);
  if (!el) return null;
  const r = el.getBoundingClientRect();
  return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
}, sel);

test('frame: colours and geometry of ribbon, splitters, panels and status bar', async () => {
  const { page, context, errors } = await openPage(browser, server.url);
  await dismissStartCard(page);
  await page.mouse.move(700, 890);
  await frames(page);
  const points = {
    header: [1000, 14], body: [1250, 60], status: [5, 890],
    splitLeft210: [210, 500], splitLeft213: [213, 500],
    splitRight876: [876, 600], splitRight879: [879, 600],
    splitCenter416: [500, 416], splitCenter419: [500, 419],
    layoutTitle: [600, 105], tableTitle: [500, 430], rightTitle: [1000, 430], sidebarTitle: [100, 110],
  };
  const names = Object.keys(points);
  const colours = await pixelColors(page, Object.values(points));
  const got = Object.fromEntries(names.map((n, i) => [n, hex(colours[i])]));
  assert.deepEqual(got, {
    header: '#333333', body: '#232323', status: '#1D1D1D',
    splitLeft210: '#1A1A1A', splitLeft213: '#1A1A1A', splitRight876: '#1A1A1A', splitRight879: '#1A1A1A',
    splitCenter416: '#1A1A1A', splitCenter419: '#1A1A1A',
    layoutTitle: '#2A2A2A', tableTitle: '#2A2A2A', rightTitle: '#2A2A2A', sidebarTitle: '#2A2A2A',
  });
  assert.equal((await rect(page, '#right-panel')).left, 880);
  const layout = await rect(page, '#layout-panel');
  assert.deepEqual([layout.top, layout.bottom], [96, 416]);
  for (const id of ['sidebar', 'layout-panel', 'table-panel', 'right-panel']) {
    assert.equal((await rect(page, `#${id} > .panel-titlebar`)).height, 26, id);
  }
  // Active tab: primary-coloured label over a 2 px accent underline.
  const tab = await page.evaluate(() => {
    const t = document.querySelector('.ribbon-tab.active');
    const cs = getComputedStyle(t);
    return { color: cs.color, border: cs.borderBottomColor, width: cs.borderBottomWidth };
  });
  assert.deepEqual(tab, { color: 'rgb(224, 224, 224)', border: 'rgb(79, 195, 247)', width: '2px' });
  // A modal dims the window: 0.55 black over #1D1D1D.
  await page.evaluate(() => {
    const k = window.kestrum;
    if (typeof k.showAboutDialog === 'function') k.showAboutDialog();
    else k.showModal('About', '<p>x</p>', { okOnly: true });
  });
  await page.waitForSelector('#modal-backdrop', { state: 'visible' });
  const [dim] = await pixelColors(page, [[5, 890]]);
  for (const v of dim) assert.ok(Math.abs(v - 13) <= 1, `dimmed status bar ${dim}`);
  await page.keyboard.press('Escape');
  expectNoErrors(errors);
  await context.close();
});

const layoutState = (page) => page.evaluate(() => {
  const shown = (id) => { const el = document.getElementById(id); return !!el && getComputedStyle(el).display !== 'none'; };
  return {
    bottomRow: shown('bottom-row'), table: shown('table-panel'), right: shown('right-panel'),
    splitCenter: shown('splitter-center'), splitRight: shown('splitter-right'), splitLeft: shown('splitter-left'),
    fillV: document.getElementById('layout-panel').classList.contains('panel-fill-v'),
    fillH: document.getElementById('right-panel').classList.contains('panel-fill-h'),
    sidebarW: document.getElementById('sidebar').getBoundingClientRect().width,
    rightW: document.getElementById('right-panel').getBoundingClientRect().width,
    layoutH: document.getElementById('layout-panel').getBoundingClientRect().height,
  };
});

test('remove panel, destroy and reset layout', async () => {
  const { page, context, errors } = await openPage(browser, server.url);
  await dismissStartCard(page);
  const removeBtn = (id) => `#${id} .panel-titlebar button[title="Remove Panel"]`;

  await page.click(removeBtn('table-panel'));
  let s = await layoutState(page);
  assert.equal(s.table, false);
  assert.equal(s.fillH, true);
  assert.equal(s.splitRight, false);
  assert.equal(s.bottomRow, true);

  await page.click(removeBtn('right-panel'));
  s = await layoutState(page);
  assert.deepEqual([s.bottomRow, s.splitCenter, s.fillV], [false, false, true]);

  // Drag the layout taller, then reset: everything back at default sizes.
  await page.evaluate(() => window.kestrum.resetLayout());
  await frames(page);
  s = await layoutState(page);
  assert.deepEqual(s, {
    bottomRow: true, table: true, right: true, splitCenter: true, splitRight: true, splitLeft: true,
    fillV: false, fillH: false, sidebarW: 210, rightW: 520, layoutH: 320,
  });

  // Destroying the table and then the right panel hides both splitters
  // (set, never flipped) and lets the layout fill the column.
  await page.evaluate(() => { window.kestrum.destroyPanel('table-panel'); window.kestrum.destroyPanel('right-panel'); });
  s = await layoutState(page);
  assert.deepEqual([s.splitRight, s.splitCenter, s.bottomRow, s.fillV], [false, false, false, true]);
  await page.evaluate(() => window.kestrum.resetLayout());
  s = await layoutState(page);
  assert.deepEqual([s.table, s.right, s.splitRight, s.rightW], [true, true, true, 520]);

  // The centre splitter keeps 100 px for the bottom row; reset restores 320 px.
  const c = await rect(page, '#splitter-center');
  await page.mouse.move(500, c.top + 2);
  await page.mouse.down();
  await page.mouse.move(500, 880, { steps: 4 });
  await page.mouse.up();
  const main = await rect(page, '#main-content');
  s = await layoutState(page);
  assert.equal(s.layoutH, main.height - 4 - 100);
  await page.evaluate(() => window.kestrum.resetLayout());
  assert.equal((await layoutState(page)).layoutH, 320);
  expectNoErrors(errors);
  await context.close();
});

test('full screen pressed twice restores the former state', async () => {
  const { page, context, errors } = await openPage(browser, server.url);
  await dismissStartCard(page);
  const state = () => page.evaluate(async () => {
    const win = window.nativeBridge?.window;
    if (win && typeof win.isFullscreen === 'function') return !!(await win.isFullscreen());
    return !!document.fullscreenElement;
  });
  const before = await state();
  // Each switch answers once it has happened.
  await page.evaluate(() => window.kestrum.toggleFullScreen());
  await page.evaluate(() => window.kestrum.toggleFullScreen());
  assert.equal(await state(), before);
  expectNoErrors(errors);
  await context.close();
});
