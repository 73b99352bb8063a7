// Ribbon menus and the context menu open above every pop-up window, however
// many are open and however often they were raised, and the modal dialog
// stands above them all.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer, launchBrowser, openApp } from './bridge_helpers.mjs';
import { frames, expectNoErrors } from './harness.mjs';
import { SMALL } from './shell_windows_helpers.mjs';

let server;
let browser;
before(async () => { [server, browser] = await Promise.all([startPageServer(), launchBrowser()]); });
after(async () => { await Promise.all([browser?.close(), server?.close()]); });

// The ribbon's menus, by tab and button; every tab is searched, so a menu
// added later is checked too, and these must be among those found.
const RIBBON_MENUS = [
  ['analysis', 'PSF', ['PSF', 'Through-Focus PSF']],
  ['analysis', 'MTF', ['MTF (FFT)', 'MTF (Huygens)', 'MTF (Geometric)', 'MTF (Polychromatic)', 'Through-Focus MTF', 'MTF at Frequency']],
  ['construction', 'Surface Type', ['Standard', 'Conic', 'Mirror', 'Axicon', 'Cylindrical', 'Odd Asphere', 'Zernike']],
];

// More pop-ups than there were stacking values between the first pop-up
// and the modal dialog, so that numbering them from the pop-ups' base
// would lift the last ones past the menus and the dialog.
const MANY_POPUPS = 90;

// Each item of the open menu (`selector`): its text, whether it is the
// topmost element at its centre, and whether a pop-up lies under it there.
function menuItems(selector) {
  return [...document.querySelectorAll(selector)].map((item) => {
    const r = item.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const hit = document.elementFromPoint(x, y);
    return {
      label: item.querySelector('.context-menu-label')?.textContent ?? item.textContent,
      topmost: !!hit && item.contains(hit),
      overPopup: document.elementsFromPoint(x, y).some((el) => !!el.closest('.popup-panel')),
    };
  });
}

// Opens the pop-ups, presses the title bars of the first few (each press
// brings its pop-up to the front), and lays the last one over `rect`
// (window pixels), brought to the front by a click on its title bar as a
// user does.
async function coverWithPopups(page, rect) {
  await page.evaluate(({ n, at }) => {
    const k = window.kestrum;
    for (let i = 0; i < n; i += 1) k.createPopupPanel('ghost', window.innerWidth - 100, window.innerHeight - 100);
    for (const popup of k._popupPanels.slice(0, 10)) {
      popup.querySelector('.popup-titlebar').dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
      document.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, button: 0 }));
    }
    const cover = k.createPopupPanel('ghost', 300, 300);
    cover.classList.add('cover');
    Object.assign(cover.style, { left: `${at.left}px`, top: `${at.top}px`, width: `${at.width}px`, height: `${at.height}px` });
  }, { n: MANY_POPUPS, at: rect });
  await frames(page, 2);
  const bar = await page.locator('.popup-panel.cover .popup-titlebar').boundingBox();
  await page.mouse.click(bar.x + 20, bar.y + bar.height / 2);
}

test('every item of every ribbon menu is in front of a pop-up below the ribbon; the dialog in front of both', async () => {
  const { page, context, errors } = await openApp(browser, server.url, { viewport: SMALL });
  const top = await page.evaluate(() => Math.round(document.getElementById('ribbon').getBoundingClientRect().bottom) + 4);
  await coverWithPopups(page, { left: 0, top, width: SMALL.width, height: SMALL.height - top });

  const found = [];
  for (const tab of await page.$$eval('.ribbon-tab', (tabs) => tabs.map((t) => t.dataset.tab))) {
    await page.click(`.ribbon-tab[data-tab="${tab}"]`);
    const buttons = await page.$$eval(`#tab-${tab} .dropdown-btn`, (bs) => bs.map((b) => b.querySelector('.ribbon-label')?.textContent.trim()));
    for (const [i, button] of buttons.entries()) {
      await page.locator(`#tab-${tab} .dropdown-btn`).nth(i).click();
      const items = await page.evaluate(menuItems, '.dropdown-menu .dropdown-menu-item');
      if (items.length > 0) found.push({ tab, button, items });
      await page.keyboard.press('Escape');
    }
  }
  for (const [tab, button, labels] of RIBBON_MENUS) {
    const menu = found.find((m) => m.tab === tab && m.button === button);
    assert.ok(menu, `${tab} › ${button} opens a menu`);
    assert.deepEqual(menu.items.map((i) => i.label), labels);
  }
  for (const { tab, button, items } of found) {
    for (const item of items) assert.ok(item.topmost, `${tab} › ${button} › ${item.label} is under something`);
    // The menu does lie over the pop-up: the check above means something.
    assert.ok(items.some((item) => item.overPopup), `${tab} › ${button}: no item over the pop-up`);
  }

  // An item over the pop-up takes the click: MTF at Frequency starts its placement.
  await page.click('.ribbon-tab[data-tab="analysis"]');
  await page.click('#ribbon-btn-mtf');
  const item = await page.locator('.dropdown-menu-item', { hasText: 'MTF at Frequency' }).boundingBox();
  await page.mouse.click(item.x + item.width / 2, item.y + item.height / 2);
  assert.equal(await page.textContent('.overlay-label'), 'Place: MTF at Frequency');
  await page.keyboard.press('Escape');

  // The modal dialog covers an open menu and every pop-up.
  await page.click('#ribbon-btn-mtf');
  await page.evaluate(() => { window.kestrum.showModal('Over all', '<p>x</p>'); });
  const behind = await page.evaluate(() => [...document.querySelectorAll('.dropdown-menu-item, .popup-panel.cover')].map((el) => {
    const r = el.getBoundingClientRect();
    return !!document.elementFromPoint(r.left + 4, r.top + r.height / 2)?.closest('#modal-backdrop');
  }));
  assert.ok(behind.length > 1 && behind.every(Boolean), JSON.stringify(behind));
  await page.click('#modal-cancel');
  expectNoErrors(errors);
  await context.close();
});

test('the surface table menu opens in front of the pop-ups', async () => {
  const { page, context, errors } = await openApp(browser, server.url, { viewport: SMALL });
  const row = await page.locator('#surface-tbody tr[data-row-index="1"]').boundingBox();
  const at = { x: row.x + 10, y: row.y + row.height / 2 };
  // The pop-ups cover everything right of the pressed point.
  const top = await page.evaluate(() => Math.round(document.getElementById('ribbon').getBoundingClientRect().bottom) + 4);
  await coverWithPopups(page, { left: at.x + 2, top, width: SMALL.width - at.x - 2, height: SMALL.height - top });
  await page.mouse.click(at.x, at.y, { button: 'right' });
  const items = await page.evaluate(menuItems, '#context-menu .context-menu-item');
  assert.deepEqual(items.map((i) => i.label), ['Insert Surface After', 'Duplicate', 'Delete', 'Move Up', 'Move Down', 'Set as Stop', 'Glass Picker']);
  for (const item of items) assert.ok(item.topmost && item.overPopup, JSON.stringify(item));
  expectNoErrors(errors);
  await context.close();
});
