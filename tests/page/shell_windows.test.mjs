// Pop-ups, tool windows and menus stay inside the browser window: wherever
// they are opened, dragged or resized, and after the window shrinks, at the
// two window sizes the page is made for.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer, launchBrowser, openApp } from './bridge_helpers.mjs';
import { frames } from './harness.mjs';

let server;
let browser;
before(async () => { [server, browser] = await Promise.all([startPageServer(), launchBrowser()]); });
after(async () => { await Promise.all([browser?.close(), server?.close()]); });

const SMALL = { width: 1280, height: 720 };
const LARGE = { width: 1400, height: 900 };

// What of a window cannot be reached: the window itself outside the browser
// window, or a control (close mark, resize grip, button, field) cut off by
// the window's edge or the browser window's, unless it sits in a scroll
// area that is itself whole (then it is reached by scrolling).
function unreachable(popup) {
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const box = popup.getBoundingClientRect();
  const within = (r, b) => r.left >= b.left - 0.5 && r.top >= b.top - 0.5 && r.right <= b.right + 0.5 && r.bottom <= b.bottom + 0.5;
  const view = { left: 0, top: 0, right: vw, bottom: vh };
  const where = (r) => `${Math.round(r.left)},${Math.round(r.top)}–${Math.round(r.right)},${Math.round(r.bottom)}`;
  const out = [];
  if (!within(box, view)) out.push(`window at ${where(box)}`);
  for (const el of popup.querySelectorAll('button, input, select, textarea, .cdrop-btn, .popup-resize-handle')) {
    let r = el.getBoundingClientRect();
    if (!r.width || !r.height || getComputedStyle(el).visibility === 'hidden') continue;
    for (let node = el.parentElement; node && node !== popup; node = node.parentElement) {
      const cs = getComputedStyle(node);
      const scrolls = (/(auto|scroll)/.test(cs.overflowY) && node.scrollHeight > node.clientHeight + 1)
        || (/(auto|scroll)/.test(cs.overflowX) && node.scrollWidth > node.clientWidth + 1);
      if (scrolls) { r = node.getBoundingClientRect(); break; }
    }
    if (!within(r, box) || !within(r, view)) {
      out.push(`${el.tagName.toLowerCase()}.${el.className} "${el.textContent.trim().slice(0, 30)}" at ${where(r)}`);
    }
  }
  return out;
}

const popupRect = (locator) => locator.evaluate((p) => {
  const r = p.getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height };
});

test('every pop-up opens inside the window, wherever the click that places it', async () => {
  for (const viewport of [SMALL, LARGE]) {
    const { page, context, errors } = await openApp(browser, server.url, { viewport });
    const modes = await page.evaluate(() => Object.keys(window.kestrum.ANALYSIS_LABELS));
    assert.ok(modes.length >= 40 && modes.includes('glass-catalog') && modes.includes('tol-studio'), String(modes));
    const clicks = [[viewport.width - 5, viewport.height - 5], [5, 5], [viewport.width - 5, 5], [viewport.width / 2, viewport.height / 2]];
    const faults = [];
    for (const mode of modes) {
      for (const [x, y] of clicks) {
        await page.evaluate(([m, px, py]) => window.kestrum.createPopupPanel(m, px, py), [mode, x, y]);
        await frames(page, 2);
        const found = await page.evaluate(`(${unreachable})(window.kestrum._popupPanels.at(-1))`);
        await page.evaluate(() => window.kestrum.closePopupPanel(window.kestrum._popupPanels.at(-1)));
        if (found.length) faults.push(`${mode} opened at ${x},${y}: ${found.join('; ')}`);
      }
    }
    assert.deepEqual(faults, [], `${viewport.width}x${viewport.height}`);
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('the Glass Catalog opened low and right keeps its Apply button on screen', async () => {
  // Expected places worked out by hand: 860 × min(vh − 60, 680), moved to
  // end 20 px inside the right and bottom edges.
  for (const [viewport, rect] of [
    [SMALL, { left: 1280 - 20 - 860, top: 40, width: 860, height: 660 }],
    [LARGE, { left: 1400 - 20 - 860, top: 900 - 20 - 680, width: 860, height: 680 }],
  ]) {
    const { page, context } = await openApp(browser, server.url, { viewport });
    await page.evaluate(([x, y]) => window.kestrum.createPopupPanel('glass-catalog', x, y), [viewport.width - 40, viewport.height - 60]);
    const popup = page.locator('.popup-panel[data-analysis-mode="glass-catalog"]');
    await frames(page, 2);
    assert.deepEqual(await popupRect(popup), rect);
    const apply = await popup.locator('.gc-apply').boundingBox();
    assert.ok(apply.y + apply.height <= viewport.height - 20, `Apply at y ${apply.y} in ${viewport.height}`);
    await context.close();
  }
});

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
    // Content three window-heights tall: capped at vh − 60, 40 px from the
    // top and at least 20 px from the bottom; the content scrolls.
    await page.evaluate((h) => window.kestrum._openToolWindow('tall', 'Tall', 300, (el) => {
      el.innerHTML = `<div style="height:${h}px"></div><button type="button" class="tall-end">End</button>`;
    }), viewport.height * 3);
    const tall = page.locator('.popup-panel[data-analysis-mode="tall"]');
    await frames(page, 3);
    const r = await popupRect(tall);
    assert.equal(r.height, viewport.height - 60);
    assert.equal(r.top, 40);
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
  // Shrunk to vh − 60 = 660 high, then moved just inside: left 1280 − 860,
  // top 720 − 660.
  assert.deepEqual(await popupRect(catalog), { left: 420, top: 60, width: 860, height: 660 });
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
