// The modal dialog, tool windows, context menus and dropdowns.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openPage, dismissStartCard, expectNoErrors, frames,
} from './harness.mjs';
import { openingTop } from './shell_windows_helpers.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const BODY = '<input id="m-input" value="abc"><textarea id="m-text"></textarea>';

test('modal: answers by key, button and mark; extras; takeover answers cancel', async () => {
  const { page, context, errors } = await openPage(browser, server.url);
  await dismissStartCard(page);
  const open = (opts = {}) => page.evaluate(({ body, o }) => {
    window.__answer = undefined;
    window.kestrum.showModal('Test', body, o).then((a) => { window.__answer = a; });
  }, { body: BODY, o: opts });
  const answer = () => page.evaluate(() => window.__answer);

  const CASES = [
    ['Enter in an input', async () => { await page.focus('#m-input'); await page.keyboard.press('Enter'); }, 'ok'],
    ['Escape', async () => { await page.keyboard.press('Escape'); }, 'cancel'],
    ['close mark', async () => { await page.click('#modal-close-btn'); }, 'cancel'],
    ['Cancel button', async () => { await page.click('#modal-cancel'); }, 'cancel'],
    ['OK button', async () => { await page.click('#modal-ok'); }, 'ok'],
  ];
  for (const [name, act, expected] of CASES) {
    await open();
    await act();
    await frames(page, 1);
    assert.equal(await answer(), expected, name);
    assert.equal(await page.$eval('#modal-backdrop', (el) => getComputedStyle(el).display), 'none', name);
  }

  // Enter in a text area adds a line break; a backdrop click does nothing.
  await open();
  await page.focus('#m-text');
  await page.keyboard.type('a');
  await page.keyboard.press('Enter');
  await page.keyboard.type('b');
  await page.mouse.click(5, 5);
  assert.equal(await answer(), undefined);
  assert.equal(await page.inputValue('#m-text'), 'a\nb');
  await page.click('#modal-ok');
  // Body controls stay readable after the answer.
  assert.equal(await page.evaluate(() => document.getElementById('m-text').value), 'a\nb');

  // okOnly: a single visible "Close" answering ok.
  await open({ okOnly: true });
  const visible = await page.$$eval('#modal-footer button', (bs) => bs.filter((b) => getComputedStyle(b).display !== 'none').map((b) => b.textContent));
  assert.deepEqual(visible, ['Close']);
  await page.click('#modal-ok');
  assert.equal(await answer(), 'ok');

  // Extra buttons sit between Cancel and OK, in order, and are gone next time.
  await open({ extraButtons: [{ label: 'Discard', result: 'discard' }, { label: 'Save', result: 'save', style: 'color: red' }] });
  assert.deepEqual(await page.$$eval('#modal-footer button', (bs) => bs.map((b) => b.textContent)), ['Cancel', 'Discard', 'Save', 'OK']);
  await page.click('#modal-footer >> text=Save');
  assert.equal(await answer(), 'save');
  await open({ okLabel: 'Go', cancelLabel: 'Back' });
  assert.deepEqual(await page.$$eval('#modal-footer button', (bs) => bs.map((b) => b.textContent)), ['Back', 'Go']);
  await page.keyboard.press('Escape');

  // A dialog opened over another answers the earlier one "cancel" at once.
  const both = await page.evaluate(async () => {
    const first = window.kestrum.showModal('First', '<p>1</p>');
    const second = window.kestrum.showModal('Second', '<p>2</p>');
    const firstAnswer = await first;
    document.getElementById('modal-ok').click();
    return [firstAnswer, await second];
  });
  assert.deepEqual(both, ['cancel', 'ok']);
  expectNoErrors(errors);
  await context.close();
});

test('tool windows: one per id, rebuilt and raised; tall content capped', async () => {
  const { page, context, errors } = await openPage(browser, server.url);
  await dismissStartCard(page);
  const result = await page.evaluate(async () => {
    window.__builds = 0;
    const build = (el) => { window.__builds += 1; el.innerHTML = `<div style="height:2000px">build ${window.__builds}</div>`; };
    const a = window.kestrum._openToolWindow('solves', 'Solves', 300, build);
    window.kestrum.createPopupPanel('ghost', 300, 300);
    const b = window.kestrum._openToolWindow('solves', 'Solves', 300, build);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const r = b.getBoundingClientRect();
    return {
      same: a === b, count: document.querySelectorAll('.popup-panel[data-analysis-mode="solves"]').length,
      builds: window.__builds, text: b.textContent, z: Number(b.style.zIndex), popups: window.kestrum._popupPanels.length,
      top: r.top, bottom: r.bottom, height: r.height, vh: window.innerHeight,
    };
  });
  assert.deepEqual([result.same, result.count, result.builds], [true, 1, 2]);
  assert.match(result.text, /build 2/);
  // On top of the pop-ups' layer: the last of the open pop-ups in stacking order.
  assert.equal(result.z, result.popups);
  // Capped to the room below the ribbon, 20 px from the bottom.
  const top = await openingTop(page);
  assert.equal(result.height, result.vh - top - 20);
  assert.ok(result.top >= top && result.bottom <= result.vh - 20, JSON.stringify(result));
  expectNoErrors(errors);
  await context.close();
});

async function tableMenuFor(page, rowIndex) {
  return page.evaluate((i) => {
    const tbody = document.getElementById('surface-tbody');
    tbody.innerHTML = ['OBJ', '1', '2', '3', 'IMG'].map((t, n) => `<tr data-row-index="${n}"><td>${t}</td></tr>`).join('');
    const row = tbody.querySelector(`tr[data-row-index="${i}"]`);
    const r = row.getBoundingClientRect();
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 5, clientY: r.top + 5 }));
    return {
      items: [...document.querySelectorAll('#context-menu .context-menu-item')].map((b) => ({
        label: b.querySelector('.context-menu-label').textContent,
        disabled: b.disabled,
        shortcut: b.querySelector('.context-menu-shortcut')?.textContent ?? null,
      })),
      selected: [...tbody.querySelectorAll('tr.selected')].map((t) => t.dataset.rowIndex),
    };
  }, rowIndex);
}

test('context menu: kept inside the window; the surface table menu', async () => {
  const { page, context, errors } = await openPage(browser, server.url);
  await dismissStartCard(page);
  const r = await page.evaluate(() => {
    window.kestrum.showContextMenu(1395, 895, [{ label: 'One', action: () => {} }, { separator: true }, { label: 'Two', action: () => {} }]);
    const b = document.getElementById('context-menu').getBoundingClientRect();
    return { right: b.right, bottom: b.bottom };
  });
  assert.deepEqual(r, { right: 1400 - 4, bottom: 900 - 4 });
  await page.mouse.click(700, 500);
  assert.equal(await page.$eval('#context-menu', (el) => getComputedStyle(el).display), 'none');

  const DISABLE_ALL = { Duplicate: true, Delete: true, 'Move Up': true, 'Move Down': true, 'Set as Stop': true };
  const CASES = [
    [0, DISABLE_ALL], [4, DISABLE_ALL],
    [1, { 'Move Up': true }], [2, {}], [3, { 'Move Down': true }],
  ];
  for (const [row, disabled] of CASES) {
    const menu = await tableMenuFor(page, row);
    assert.deepEqual(menu.selected, [String(row)]);
    assert.deepEqual(menu.items.map((i) => i.label), ['Insert Surface After', 'Duplicate', 'Delete', 'Move Up',
      'Move Down', 'Set as Stop', 'Glass Picker']);
    for (const item of menu.items) assert.equal(item.disabled, !!disabled[item.label], `row ${row} ${item.label}`);
    assert.deepEqual(menu.items.map((i) => i.shortcut).slice(0, 3), ['Ins', 'Ctrl+D', 'Del']);
  }

  // Outside text joins menu labels only through escapeHtml.
  const x = await page.evaluate(() => {
    const label = window.kestrum.escapeHtml('<img src=x onerror="window.__x=1">');
    window.kestrum.showContextMenu(100, 100, [{ label, action: () => {} }]);
    return { text: document.querySelector('#context-menu .context-menu-label').textContent, x: window.__x, imgs: document.querySelectorAll('#context-menu img').length };
  });
  assert.deepEqual(x, { text: '<img src=x onerror="window.__x=1">', x: undefined, imgs: 0 });
  expectNoErrors(errors);
  await context.close();

  // A Mac shows the command-key names.
  const mac = await browser.newContext({
    viewport: { width: 1400, height: 900 },
    userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Safari/537.36',
  });
  const macPage = await mac.newPage();
  await macPage.goto(server.url);
  await macPage.waitForFunction(() => typeof window.kestrum?.showModal === 'function');
  await dismissStartCard(macPage);
  const macMenu = await tableMenuFor(macPage, 2);
  assert.deepEqual(macMenu.items.map((i) => i.shortcut).slice(0, 3), ['⌘+I', '⌘+D', 'Del']);
  await mac.close();
});

test('dropdowns: analysis menus, one open at a time; themed dropdowns', async () => {
  const { page, context, errors } = await openPage(browser, server.url);
  await dismissStartCard(page);
  await page.click('.ribbon-tab[data-tab="analysis"]');
  const menuItems = () => page.$$eval('.dropdown-menu > *', (els) => els.map((e) => (e.classList.contains('dropdown-menu-sep') ? '---' : e.textContent)));
  await page.click('#tab-analysis .dropdown-btn[data-analysis="psf"]');
  assert.deepEqual(await menuItems(), ['PSF', '---', 'Through-Focus PSF']);
  await page.click('#tab-analysis .dropdown-btn[data-analysis="psf"]');
  assert.equal(await page.locator('.dropdown-menu').count(), 1);
  await page.mouse.click(700, 600);
  assert.equal(await page.locator('.dropdown-menu').count(), 0);
  await page.click('#ribbon-btn-mtf');
  assert.deepEqual(await menuItems(), ['MTF (FFT)', 'MTF (Huygens)', 'MTF (Geometric)', 'MTF (Polychromatic)', '---',
    'Through-Focus MTF', 'MTF at Frequency']);
  await page.click('#ribbon-btn-mtf');
  assert.equal(await page.locator('.dropdown-menu').count(), 1);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.dropdown-menu').count(), 0);
  await page.click('#ribbon-btn-mtf');
  // An MTF entry selects its method, then starts placing the MTF view.
  await page.evaluate(() => {
    window.__calls = [];
    window.kestrum.setMtfMethod = (m) => window.__calls.push(['setMtfMethod', m]);
    window.kestrum.showPlacementOverlay = (m) => window.__calls.push(['showPlacementOverlay', m]);
  });
  await page.click('.dropdown-menu >> text=MTF (Huygens)');
  assert.deepEqual(await page.evaluate(() => window.__calls), [['setMtfMethod', 'huygens'], ['showPlacementOverlay', 'mtf']]);
  assert.equal(await page.locator('.dropdown-menu').count(), 0);

  // Themed dropdowns.
  await page.evaluate(() => {
    const k = window.kestrum;
    const opts = [{ value: 'a', label: 'Alpha' }, { value: 'b', label: 'Beta' }, { value: 3, label: 'Three' }];
    for (const [id, left, value] of [['cd-one', 300, 'a'], ['cd-two', 600, 'zzz']]) {
      const host = document.createElement('div');
      host.style.cssText = `position:fixed;left:${left}px;top:300px;width:200px;z-index:800`;
      host.innerHTML = k._cdropHtml(id, opts, value);
      document.body.appendChild(host);
    }
    window.__changes = [];
    for (let i = 0; i < 50; i += 1) k._wireCdrop(document.getElementById('cd-one'), (v) => window.__changes.push(v));
    k._wireCdrop(document.getElementById('cd-two'), () => window.__changes.push('two'));
    k._setCdropValue(document.getElementById('cd-one'), 3, opts);
  });
  assert.deepEqual(await page.evaluate(() => ({
    value: document.getElementById('cd-one').dataset.value,
    text: document.querySelector('#cd-one .cdrop-btn').textContent,
    raw: document.querySelector('#cd-two .cdrop-btn').textContent,
    changes: window.__changes,
  })), { value: '3', text: 'Three', raw: 'zzz', changes: [] });
  const openMenus = () => page.$$eval('.cdrop-menu.cdrop-open', (els) => els.map((e) => e.parentElement.id));
  await page.click('#cd-one .cdrop-btn');
  assert.deepEqual(await openMenus(), ['cd-one']);
  await page.click('#cd-two .cdrop-btn');
  assert.deepEqual(await openMenus(), ['cd-two']);
  for (let i = 0; i < 3; i += 1) {
    await page.click('#cd-one .cdrop-btn');
    await page.mouse.click(700, 600);
    assert.deepEqual(await openMenus(), [], `outside click ${i}`);
  }
  await page.click('#cd-one .cdrop-btn');
  await page.click('#cd-one .cdrop-item[data-v="b"]');
  assert.deepEqual(await page.evaluate(() => [window.__changes, document.getElementById('cd-one').dataset.value]), [['b'], 'b']);
  expectNoErrors(errors);
  await context.close();
});
