// Tool windows, moved and resized pop-ups, menus and the modal dialog stay
// inside the browser window, also after it shrinks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer, launchBrowser, openApp } from './bridge_helpers.mjs';
import { frames } from './harness.mjs';
import { SMALL, LARGE, unreachable, popupRect, openingTop } from './shell_windows_helpers.mjs';

let server;
let browser;
before(async () => { [server, browser] = await Promise.all([startPageServer(), launchBrowser()]); });
after(async () => { await Promise.all([browser?.close(), server?.close()]); });

// The tool windows, opened the way the page opens them.
const TOOL_WINDOWS = [
  ['surface-properties', () => window.kestrum.openSurfaceProperties(1)],
  ['solves', () => window.kestrum.openSolveDialog(1)],
  ['pickups', () => window.kestrum.openPickupManager(1, 'radius')],
  ['sampling', () => window.kestrum.showSamplingWindow()],
];

test('tool windows open inside the window, also with content taller than it', async () => {
  for (const viewport of [SMALL, LARGE]) {
    const { page, context, errors } = await openApp(browser, server.url, { viewport });
    for (const [id, open] of TOOL_WINDOWS) {
      await page.evaluate(open);
      const popup = page.locator(`.popup-panel[data-analysis-mode="${id}"]`);
      await popup.waitFor({ state: 'visible' });
      await frames(page, 3);
      assert.deepEqual(await popup.evaluate(unreachable), [], `${id} at ${viewport.width}x${viewport.height}`);
    }
    // Content three window-heights tall: capped to fit below the ribbon and
    // 20 px from the bottom; the content scrolls.
    await page.evaluate((h) => window.kestrum._openToolWindow('tall', 'Tall', 300, (el) => {
      el.innerHTML = `<div style="height:${h}px"></div><button type="button" class="tall-end">End</button>`;
    }), viewport.height * 3);
    const tall = page.locator('.popup-panel[data-analysis-mode="tall"]');
    await frames(page, 3);
    const r = await popupRect(tall);
    const top = await openingTop(page);
    assert.equal(r.height, viewport.height - top - 20);
    assert.equal(r.top, top);
    assert.deepEqual(await tall.evaluate(unreachable), []);
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('windows stay inside when the browser window shrinks', async () => {
  const { page, context, errors } = await openApp(browser, server.url, { viewport: LARGE });
  // Opened low and right at 1400 × 900: the catalogue at (520, 200), 860 × 680.
  await page.evaluate(() => window.kestrum.createPopupPanel('glass-catalog', 1395, 895));
  await page.evaluate(() => window.kestrum.createPopupPanel('tol-studio', 1395, 895));
  await page.evaluate(() => window.kestrum.createPopupPanel('wavelengths', 1395, 895));
  await page.evaluate(() => window.kestrum.openSolveDialog(1));
  await frames(page, 3);
  const catalog = page.locator('.popup-panel[data-analysis-mode="glass-catalog"]');
  assert.deepEqual(await popupRect(catalog), { left: 520, top: 200, width: 860, height: 680 });
  // A window that fits stays put: this one is moved to the top left first.
  const wavelengths = page.locator('.popup-panel[data-analysis-mode="wavelengths"]');
  await wavelengths.evaluate((p) => { p.style.left = '30px'; p.style.top = '50px'; });
  const before = await popupRect(wavelengths);

  await page.setViewportSize(SMALL);
  await frames(page, 3);
  // Shrunk to fit below the ribbon, 20 px from the bottom, then moved just
  // inside: left 1280 − 860, top 720 − its height.
  const height = SMALL.height - (await openingTop(page)) - 20;
  assert.deepEqual(await popupRect(catalog), { left: 420, top: SMALL.height - height, width: 860, height });
  assert.deepEqual(await popupRect(wavelengths), before);
  const faults = await page.evaluate(`window.kestrum._popupPanels.map((p) => [p.dataset.analysisMode, (${unreachable})(p)])`);
  assert.deepEqual(faults.filter(([, f]) => f.length), []);
  assert.equal(faults.length, 4);
  assert.deepEqual(errors, []);
  await context.close();
});

test('dragging and resizing never take a window past the edges', async () => {
  for (const viewport of [SMALL, LARGE]) {
    const { page, context } = await openApp(browser, server.url, { viewport });
    await page.evaluate(() => window.kestrum.createPopupPanel('aperture', 400, 300));
    const popup = page.locator('.popup-panel[data-analysis-mode="aperture"]');
    await frames(page, 2);
    const start = await popupRect(popup);
    const bar = await popup.locator('.popup-titlebar').boundingBox();
    await page.mouse.move(bar.x + 40, bar.y + 10);
    await page.mouse.down();
    await page.mouse.move(viewport.width - 1, viewport.height - 1, { steps: 4 });
    await page.mouse.up();
    const dragged = await popupRect(popup);
    assert.deepEqual(dragged, {
      left: viewport.width - start.width, top: viewport.height - start.height, width: start.width, height: start.height,
    });

    // Back to the top left, then the grip dragged far past the corner.
    await page.mouse.move(dragged.left + 40, dragged.top + 10);
    await page.mouse.down();
    await page.mouse.move(0, 0, { steps: 4 });
    await page.mouse.up();
    assert.deepEqual(await popupRect(popup), { left: 0, top: 0, width: start.width, height: start.height });
    const grip = await popup.locator('.popup-resize-handle').boundingBox();
    await page.mouse.move(grip.x + 6, grip.y + 6);
    await page.mouse.down();
    await page.mouse.move(viewport.width - 1, viewport.height - 1, { steps: 4 });
    await page.mouse.up();
    assert.deepEqual(await popupRect(popup), { left: 0, top: 0, width: viewport.width, height: viewport.height });
    await context.close();
  }
});

test('menus opened near an edge stay inside the window', async () => {
  for (const viewport of [SMALL, LARGE]) {
    const { page, context } = await openApp(browser, server.url, { viewport });
    // A themed dropdown 30 px above the bottom edge: its twenty items (7 px
    // padding twice + a 12 px line each) open upward instead.
    const options = Array.from({ length: 20 }, (_, i) => ({ value: String(i), label: `Option ${i}` }));
    await page.evaluate((opts) => {
      const host = document.createElement('div');
      host.id = 'edge-host';
      host.style.cssText = 'position:fixed;right:10px;bottom:30px;width:200px';
      host.innerHTML = window.kestrum._cdropHtml('edge-drop', opts, '3');
      document.body.appendChild(host);
      window.kestrum._wireCdrop(document.getElementById('edge-drop'));
    }, options);
    await page.click('#edge-drop .cdrop-btn');
    const button = await page.locator('#edge-drop .cdrop-btn').boundingBox();
    const menu = await page.locator('#edge-drop .cdrop-menu').boundingBox();
    assert.ok(menu.y >= 0 && menu.y + menu.height <= viewport.height, JSON.stringify(menu));
    assert.ok(menu.y + menu.height <= button.y, 'above its button');
    assert.ok(menu.x + menu.width <= viewport.width);

    // A ribbon dropdown anchored at the right edge ends inside it.
    await page.evaluate(() => {
      const anchor = document.createElement('button');
      anchor.id = 'edge-anchor';
      anchor.textContent = 'Menu';
      anchor.style.cssText = 'position:fixed;right:0;top:60px;width:30px';
      document.body.appendChild(anchor);
      window.kestrum.showDropdown(anchor, [{ label: 'A rather long menu entry label', action() {} }, { label: 'Two', action() {} }]);
    });
    const dropdown = await page.locator('.dropdown-menu').boundingBox();
    assert.ok(dropdown.x >= 0 && dropdown.x + dropdown.width <= viewport.width, JSON.stringify(dropdown));
    await context.close();
  }
});

test('the modal dialog keeps its buttons on screen with oversized content', async () => {
  for (const viewport of [SMALL, LARGE]) {
    const { page, context } = await openApp(browser, server.url, { viewport });
    await page.evaluate(() => {
      window.kestrum.showModal('Big', '<div style="width:3000px;height:3000px"></div>', { width: 2000, extraButtons: [{ label: 'More', result: 'more' }] });
    });
    await page.locator('#modal-backdrop').waitFor({ state: 'visible' });
    for (const selector of ['#modal-dialog', '#modal-ok', '#modal-cancel', '#modal-close-btn', '.modal-extra-btn']) {
      const r = await page.locator(selector).boundingBox();
      assert.ok(r.x >= 0 && r.y >= 0 && r.x + r.width <= viewport.width && r.y + r.height <= viewport.height,
        `${selector} at ${JSON.stringify(r)} in ${viewport.width}x${viewport.height}`);
    }
    await context.close();
  }
});
