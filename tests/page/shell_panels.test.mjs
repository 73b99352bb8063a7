// Placement, selection and export overlays, splits, pop-ups and copies.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openPage, dismissStartCard, expectNoErrors, frames, pauseClock, resumeClock,
} from './harness.mjs';
import { recordStatus, statusDuration } from './bridge_helpers.mjs';
import { openingTop } from './shell_windows_helpers.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const overlayCount = (page) => page.evaluate(() =>
  document.querySelectorAll('.overlay-scrim, .overlay-label, .overlay-hint, .overlay-glow, .overlay-centre, .edge-strip').length);

test('placement splits the sidebar; its splitter clamps; destroying undoes it', async () => {
  const { page, context, errors } = await openPage(browser, server.url);
  await dismissStartCard(page);
  await recordStatus(page);
  // The status message's timer runs on the test's clock.
  await pauseClock(page);
  const sidebarStyle = await page.evaluate(() => {
    document.getElementById('sidebar').style.width = '210px';
    return document.getElementById('sidebar').style.cssText;
  });
  await page.evaluate(() => window.kestrum.showPlacementOverlay('spot-diagram'));
  await page.mouse.click(5, 400);
  const split = await page.evaluate(() => {
    const c = document.querySelector('#main-area > .split-container');
    const kids = [...c.children];
    return {
      cls: c.className, width: c.getBoundingClientRect().width,
      order: kids.map((k) => (k.classList.contains('dynamic-splitter') ? 'splitter' : k.id.startsWith('dynamic-') ? 'new' : k.id)),
      widths: kids.filter((k) => k.classList.contains('panel')).map((k) => k.getBoundingClientRect().width),
      status: document.getElementById('status-ready-text').textContent,
      mode: kids[0].getAttribute('data-analysis-mode'),
    };
  });
  assert.equal(split.cls, 'split-container split-horizontal');
  assert.equal(split.width, 210);
  assert.deepEqual(split.order, ['new', 'splitter', 'sidebar']);
  assert.ok(Math.abs(split.widths[0] - split.widths[1]) <= 1, JSON.stringify(split.widths));
  assert.equal(split.status, 'Placed Spot Diagram');
  assert.equal(split.mode, 'spot-diagram');
  assert.equal(await overlayCount(page), 0);
  assert.equal(await statusDuration(page, 'Placed Spot Diagram'), 1500);
  await resumeClock(page);

  // Drag the splitter far both ways: neither side below 80 px, shares with 4 decimals.
  const sp = await page.evaluate(() => {
    const r = document.querySelector('#main-area .dynamic-splitter').getBoundingClientRect();
    return { x: r.left + 2, y: r.top + 100 };
  });
  for (const target of [0, 400]) {
    await page.mouse.move(sp.x, sp.y);
    await page.mouse.down();
    await page.mouse.move(target, sp.y, { steps: 3 });
    await page.mouse.up();
    const after = await page.evaluate(() => {
      const kids = [...document.querySelector('#main-area > .split-container').children].filter((k) => k.classList.contains('panel'));
      return kids.map((k) => ({ w: k.getBoundingClientRect().width, flex: k.style.flexGrow }));
    });
    for (const k of after) {
      assert.ok(k.w >= 80 - 0.5, `width ${k.w}`);
      assert.match(k.flex, /^0\.\d{1,4}$/);
    }
    assert.ok(Math.abs(Number(after[0].flex) + Number(after[1].flex) - 1) < 2e-4);
  }

  // Stacked panels keep at least 60 px each.
  await page.evaluate(() => window.kestrum.splitPanel('layout-panel', 'bottom', 'seidel'));
  const hs = await page.evaluate(() => {
    const r = document.querySelector('#main-content .dynamic-splitter-h').getBoundingClientRect();
    return { x: r.left + 100, y: r.top + 2 };
  });
  for (const target of [0, 900]) {
    await page.mouse.move(hs.x, hs.y);
    await page.mouse.down();
    await page.mouse.move(hs.x, target, { steps: 3 });
    await page.mouse.up();
    const heights = await page.evaluate(() => [...document.querySelector('#main-content > .split-container').children]
      .filter((k) => k.classList.contains('panel')).map((k) => k.getBoundingClientRect().height));
    for (const h of heights) assert.ok(h >= 60 - 0.5, `height ${h}`);
  }
  await page.evaluate(() => window.kestrum.destroyPanel(document.querySelector('#main-content .dynamic-panel').id));
  assert.equal(await page.evaluate(() => document.getElementById('layout-panel').parentElement.id), 'main-content');

  // Destroying the new panel gives the sidebar back its exact former style.
  const newId = await page.evaluate(() => document.querySelector('#main-area > .split-container > .dynamic-panel').id);
  await page.evaluate((id) => window.kestrum.destroyPanel(id), newId);
  assert.equal(await page.evaluate(() => document.getElementById('sidebar').style.cssText), sidebarStyle);
  assert.equal(await page.evaluate(() => document.getElementById('sidebar').parentElement.id), 'main-area');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.split-container').length), 0);

  // Destroying the original instead leaves the new panel in the container's place.
  const second = await page.evaluate(() => window.kestrum.splitPanel('layout-panel', 'bottom', 'ghost').id);
  await page.evaluate(() => window.kestrum.destroyPanel('layout-panel'));
  const placed = await page.evaluate((id) => ({
    parent: document.getElementById(id)?.parentElement?.id,
    containers: document.querySelectorAll('.split-container').length,
    text: document.getElementById(id)?.textContent,
  }), second);
  assert.deepEqual([placed.parent, placed.containers], ['main-content', 0]);
  assert.match(placed.text, /Ghost support coming soon\./);
  await page.evaluate((id) => window.kestrum.destroyPanel(id), second);
  assert.equal(await page.evaluate((id) => document.getElementById(id), second), null);
  // Reset brings the layout panel back to its place.
  await page.evaluate(() => window.kestrum.resetLayout());
  assert.equal(await page.evaluate(() => document.getElementById('layout-panel')?.nextElementSibling?.id), 'splitter-center');

  // Two panels made in one millisecond keep separate records.
  const ids = await page.evaluate(() => {
    const a = window.kestrum.createDynamicPanel('ghost');
    const b = window.kestrum.createDynamicPanel('ghost');
    return [a.id, b.id, window.kestrum._panelRegistry.has(a.id), window.kestrum._panelRegistry.has(b.id)];
  });
  assert.notEqual(ids[0], ids[1]);
  assert.deepEqual(ids.slice(2), [true, true]);
  expectNoErrors(errors);
  await context.close();
});

test('overlays: labels, exclusivity, ending, and what each offers', async () => {
  const { page, context, errors } = await openPage(browser, server.url);
  await dismissStartCard(page);
  await page.evaluate(() => window.kestrum.showSelectionOverlay());
  const label = await page.evaluate(() => {
    const el = document.querySelector('.overlay-label');
    return { text: el.textContent, color: getComputedStyle(el).color };
  });
  assert.deepEqual(label, { text: 'Destroy Window — Click a panel to remove it', color: 'rgb(239, 83, 80)' });
  await page.evaluate(() => window.kestrum.showPlacementOverlay('spot-diagram'));
  assert.deepEqual(await page.$$eval('.overlay-label', (els) => els.map((e) => e.textContent)),
    ['Destroy Window — Click a panel to remove it']);
  await page.keyboard.press('Escape');
  assert.equal(await overlayCount(page), 0);
  await page.evaluate(() => window.kestrum.showPlacementOverlay('seidel'));
  await page.mouse.click(700, 600, { button: 'right' });
  assert.equal(await overlayCount(page), 0);

  // The glow breathes and stops when the overlay ends.
  await page.evaluate(() => window.kestrum.showPlacementOverlay('seidel'));
  await frames(page, 3);
  assert.match(await page.$eval('.edge-strip', (el) => el.style.background), /linear-gradient/);
  await page.evaluate(() => {
    window.__frames = 0;
    const real = window.requestAnimationFrame.bind(window);
    window.__realRaf = real;
    window.requestAnimationFrame = (cb) => real((t) => { window.__frames += 1; cb(t); });
    window.kestrum.cancelOverlay();
    window.__frames = 0;
  });
  // Five frames later no frame of the glow has run.
  assert.equal(await page.evaluate(async () => {
    for (let i = 0; i < 5; i++) await new Promise((resolve) => window.__realRaf(resolve));
    window.requestAnimationFrame = window.__realRaf;
    return window.__frames;
  }), 0);

  // Only the export overlay offers pop-ups.
  await page.evaluate(() => window.kestrum.createPopupPanel('ghost', 700, 450));
  const glowsFor = async (start) => {
    await page.evaluate(start);
    const n = await page.evaluate(() => document.querySelectorAll('.overlay-glow').length);
    await page.evaluate(() => window.kestrum.cancelOverlay());
    return n;
  };
  assert.equal(await glowsFor(() => window.kestrum.showPlacementOverlay('seidel')), 4);
  assert.equal(await glowsFor(() => window.kestrum.showSelectionOverlay()), 4);
  assert.equal(await glowsFor(() => window.kestrum.showExportOverlay()), 5);
  assert.deepEqual(await page.evaluate(() => [...window.kestrum._exportPanelMap.keys()]), ['popup-export-0']);
  // The export overlay hands the chosen id to its callback once.
  const picked = await page.evaluate(async () => {
    const got = [];
    window.kestrum.setExportCallback((id) => got.push(id));
    window.kestrum.showExportOverlay();
    const popup = document.querySelector('.popup-panel').getBoundingClientRect();
    document.elementFromPoint(popup.left + popup.width / 2, popup.top + popup.height / 2).click();
    return got;
  });
  assert.deepEqual(picked, ['popup-export-0']);

  // With every docked panel hidden a placement offers nothing; Escape ends it.
  await page.evaluate(() => {
    for (const id of ['sidebar', 'layout-panel', 'table-panel', 'right-panel']) window.kestrum.destroyPanel(id);
    window.kestrum.showPlacementOverlay('seidel');
  });
  assert.equal(await page.evaluate(() => document.querySelectorAll('.edge-strip, .overlay-centre').length), 0);
  await page.keyboard.press('Escape');
  assert.equal(await overlayCount(page), 0);
  expectNoErrors(errors);
  await context.close();
});

test('pop-ups: placement, sizes, resize floor and redraw, status', async () => {
  const { page, context, errors } = await openPage(browser, server.url);
  await dismissStartCard(page);
  const box = (sel) => page.$eval(sel, (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });
  // The status is read from its log: on a slow machine "Ready" may be back
  // before the boxes below are measured.
  await recordStatus(page);
  await page.evaluate(() => {
    window.__draws = 0;
    window.kestrum.registerMode('spot-diagram', { render: (el) => { window.__draws += 1; el.textContent = `drawn ${window.__draws}`; } });
    window.kestrum.createPopupPanel('spot-diagram', 10, 10);
  });
  let b = await box('.popup-panel');
  // Kept 20 px from the left and just below the ribbon.
  assert.deepEqual([b.left, b.top], [20, await openingTop(page)]);
  const right = await box('#right-panel');
  assert.deepEqual([b.width, b.height], [Math.max(360, right.width), Math.max(280, right.height)]);
  assert.ok(await page.evaluate(() => window.__statusLog.some((e) => e.text === 'Opened Spot Diagram as popup')));
  await frames(page, 3);
  const drawsBefore = await page.evaluate(() => window.__draws);
  assert.ok(drawsBefore >= 1);

  // Resize below the floor: 240 x 160, redrawn within a frame.
  const grip = await box('.popup-resize-handle');
  await page.mouse.move(grip.left + 6, grip.top + 6);
  await page.mouse.down();
  await page.mouse.move(0, 0, { steps: 2 });
  await page.mouse.up();
  b = await box('.popup-panel');
  assert.deepEqual([b.width, b.height], [240, 160]);
  await frames(page, 2);
  assert.ok(await page.evaluate(() => window.__draws) > drawsBefore);

  // Ghost shows its notice.
  await page.evaluate(() => window.kestrum.createPopupPanel('ghost', 700, 450));
  await frames(page, 2);
  assert.match(await page.textContent('.popup-panel[data-analysis-mode="ghost"] .popup-content'), /Ghost support coming soon\./);
  expectNoErrors(errors);
  await context.close();

  // Tolerance studio height follows the window height: min(vh − 60,
  // max(680, 0.82 vh)), no taller than the room below the ribbon less 20 px.
  for (const [vh, expected] of [[700, (top) => 700 - top - 20], [1200, () => 984]]) {
    const opened = await openPage(browser, server.url, { viewport: { width: 1400, height: vh } });
    await dismissStartCard(opened.page);
    const h = await opened.page.evaluate(() => window.kestrum.createPopupPanel('tol-studio', 700, 300).getBoundingClientRect().height);
    assert.equal(h, expected(await openingTop(opened.page)), `vh ${vh}`);
    expectNoErrors(opened.errors);
    await opened.context.close();
  }
});

test('copies of the surface table carry no ids and stay a snapshot', async () => {
  const { page, context, errors } = await openPage(browser, server.url);
  await dismissStartCard(page);
  await page.evaluate(() => {
    window.__savedRows = document.getElementById('surface-tbody').innerHTML;
    document.getElementById('surface-tbody').innerHTML = '<tr data-row-index="0"><td>OBJ</td><td>Standard</td></tr>';
    window.kestrum.splitPanel('table-panel', 'left', 'surface-table');
  });
  const state = await page.evaluate(() => ({
    tables: document.querySelectorAll('#surface-table').length,
    tbodies: document.querySelectorAll('#surface-tbody').length,
    copies: document.querySelectorAll('.dynamic-panel table').length,
    copyText: document.querySelector('.dynamic-panel table')?.textContent,
  }));
  assert.deepEqual([state.tables, state.tbodies, state.copies], [1, 1, 1]);
  await page.evaluate(() => {
    document.getElementById('surface-tbody').innerHTML = '<tr data-row-index="0"><td>EDITED</td></tr>';
    window.kestrum.updateAnalysisPanels();
  });
  assert.equal(await page.evaluate(() => document.querySelector('.dynamic-panel table').textContent), state.copyText);
  await page.evaluate(() => { document.getElementById('surface-tbody').innerHTML = window.__savedRows; });
  expectNoErrors(errors);
  await context.close();
});
