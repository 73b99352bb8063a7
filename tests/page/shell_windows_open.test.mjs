// Pop-ups open fully inside the browser window wherever the click that
// places them, at the two window sizes the page is made for.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer, launchBrowser, openApp } from './bridge_helpers.mjs';
import { frames } from './harness.mjs';
import { SMALL, LARGE, unreachable, popupRect, openingTop } from './shell_windows_helpers.mjs';

let server;
let browser;
before(async () => { [server, browser] = await Promise.all([startPageServer(), launchBrowser()]); });
after(async () => { await Promise.all([browser?.close(), server?.close()]); });

test('every pop-up opens inside the window, wherever the click that places it', async () => {
  for (const viewport of [SMALL, LARGE]) {
    const { page, context, errors } = await openApp(browser, server.url, { viewport });
    const modes = await page.evaluate(() => Object.keys(window.kestrum.ANALYSIS_LABELS));
    assert.ok(modes.length >= 40 && modes.includes('glass-catalog') && modes.includes('tol-studio'), String(modes));
    const clicks = [[viewport.width - 5, viewport.height - 5], [5, 5], [viewport.width - 5, 5], [viewport.width / 2, viewport.height / 2]];
    // One sweep inside the page: open, let two frames pass, look, close.
    const faults = await page.evaluate(async ([list, points, find]) => {
      const check = (0, eval)(`(${find})`);
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
      const out = [];
      for (const mode of list) {
        for (const [x, y] of points) {
          const popup = window.kestrum.createPopupPanel(mode, x, y);
          await frame();
          await frame();
          const found = check(popup);
          window.kestrum.closePopupPanel(popup);
          if (found.length) out.push(`${mode} opened at ${x},${y}: ${found.join('; ')}`);
        }
      }
      return out;
    }, [modes, clicks, String(unreachable)]);
    assert.deepEqual(faults, [], `${viewport.width}x${viewport.height}`);
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('the Glass Catalog opened low and right keeps its Apply button on screen', async () => {
  // Expected places worked out by hand: 860 × min(vh − 60, 680), no taller
  // than the room below the ribbon (top T) less 20 px, moved to end 20 px
  // inside the right and bottom edges.
  for (const [viewport, rectAt] of [
    [SMALL, (T) => ({ left: 1280 - 20 - 860, top: T, width: 860, height: 720 - T - 20 })],
    [LARGE, () => ({ left: 1400 - 20 - 860, top: 900 - 20 - 680, width: 860, height: 680 })],
  ]) {
    const { page, context } = await openApp(browser, server.url, { viewport });
    const rect = rectAt(await openingTop(page));
    await page.evaluate(([x, y]) => window.kestrum.createPopupPanel('glass-catalog', x, y), [viewport.width - 40, viewport.height - 60]);
    const popup = page.locator('.popup-panel[data-analysis-mode="glass-catalog"]');
    await frames(page, 2);
    assert.deepEqual(await popupRect(popup), rect);
    const apply = await popup.locator('.gc-apply').boundingBox();
    assert.ok(apply.y + apply.height <= viewport.height - 20, `Apply at y ${apply.y} in ${viewport.height}`);
    await context.close();
  }
});
