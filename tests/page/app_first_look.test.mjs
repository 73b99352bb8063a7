// What a new user sees first: the properties dialog laid out as a grid, the
// start card's icons, a ribbon wider than the window, panels of modes this
// version cannot draw, and the bottom row after a split panel loses the table.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer, launchBrowser, openApp, makeBackend, settle } from './bridge_helpers.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

test('system properties: every label and value in cells of a two-column grid', async () => {
  const { page, context, errors } = await openApp(browser, server.url, { backend: makeBackend() });
  await page.evaluate(() => { window.__m = window.kestrum.showPropertiesDialog(); });
  const layout = await page.evaluate(() => {
    const grid = document.querySelector('#modal-body .properties-grid');
    const cs = getComputedStyle(grid);
    const items = [...grid.querySelectorAll('.prop-item')].map((item) => {
      const l = item.querySelector('.prop-label').getBoundingClientRect();
      const v = item.querySelector('.prop-value').getBoundingClientRect();
      return { gap: v.left - l.right, sameLine: Math.abs(l.top - v.top) < 2, text: item.textContent };
    });
    const lefts = [...new Set([...grid.children].map((c) => Math.round(c.getBoundingClientRect().left)))];
    return { display: cs.display, columns: cs.gridTemplateColumns.split(' ').length, lefts: lefts.length, items };
  });
  assert.equal(layout.display, 'grid');
  assert.equal(layout.columns, 2);
  assert.equal(layout.lefts, 2, 'items sit in two columns');
  assert.equal(layout.items.length, 12);
  for (const item of layout.items) {
    assert.ok(item.sameLine && item.gap >= 8, `label and value apart: ${item.text} (gap ${item.gap})`);
  }
  await page.click('#modal-ok');
  assert.deepEqual(errors, []);
  await context.close();
});

test('start card rows draw their icons from the shipped set', async () => {
  const { page, context, errors } = await openApp(browser, server.url, { backend: makeBackend(), keepSplash: true });
  const rows = await page.$$eval('#splash-overlay .splash-action', (els) => els.map((e) => ({
    name: e.querySelector('.splash-row-name')?.textContent,
    icon: e.querySelector('.splash-row-icon')?.textContent ?? null,
    svg: !!e.querySelector('.splash-row-icon svg'),
  })));
  const byName = Object.fromEntries(rows.map((r) => [r.name, r]));
  for (const name of ['New Empty System', 'Open File…']) {
    assert.equal(byName[name].svg, true, `${name} draws an icon`);
    assert.equal(byName[name].icon, '', `${name} has no glyph text`);
  }
  // No emoji or wide symbol the machine may lack anywhere on the card.
  const text = await page.locator('#splash-overlay').textContent();
  assert.doesNotMatch(text, /[\u{1F300}-\u{1FAFF}\uFF0B]/u);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a ribbon wider than the window scrolls with the vertical wheel and shows where more lies', async () => {
  const { page, context, errors } = await openApp(browser, server.url, { backend: makeBackend(), viewport: { width: 1024, height: 700 } });
  const state = () => page.evaluate(() => {
    const body = document.getElementById('ribbon-body');
    const shown = (id) => document.getElementById(id)?.classList.contains('shown') ?? false;
    return { left: body.scrollLeft, max: body.scrollWidth - body.clientWidth, cueLeft: shown('ribbon-cue-left'), cueRight: shown('ribbon-cue-right') };
  });
  const start = await state();
  assert.ok(start.max > 0, 'the setup tab is wider than 1024 px');
  assert.deepEqual([start.left, start.cueLeft, start.cueRight], [0, false, true]);
  const cue = await page.locator('#ribbon-cue-right').boundingBox();
  const bug = await page.locator('#btn-report-bug').boundingBox();
  assert.ok(cue.x + cue.width <= bug.x + 1, 'the cue sits before the Report Bug button');

  const box = await page.locator('#ribbon-body').boundingBox();
  await page.mouse.move(box.x + 200, box.y + 30);
  await page.mouse.wheel(0, 120);
  await page.waitForFunction(() => document.getElementById('ribbon-body').scrollLeft > 0);
  const moved = await state();
  assert.equal(moved.cueLeft, true);
  await page.mouse.wheel(0, 5000);
  await page.waitForFunction(() => {
    const b = document.getElementById('ribbon-body');
    return b.scrollLeft >= b.scrollWidth - b.clientWidth - 1;
  });
  await settle(page);
  assert.equal((await state()).cueRight, false, 'no cue once the end is reached');
  // The groups at the far end are now in view.
  const lastGroup = await page.locator('#tab-setup .ribbon-group').last().boundingBox();
  assert.ok(lastGroup.x + lastGroup.width <= bug.x + 1, 'the last group clears the Report Bug button');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a panel of a mode this version cannot draw says so; one waiting for answers says that', async () => {
  const backend = makeBackend();
  backend.hold(); // no answers: analysis panels keep waiting
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  const msgs = await page.evaluate(() => {
    const k = window.kestrum;
    const out = {};
    for (const mode of ['no-renderer-mode', 'spot-diagram']) {
      const panel = k.createDynamicPanel(mode);
      document.body.appendChild(panel);
      out[mode] = panel.querySelector('.placeholder-msg')?.textContent;
      panel.remove();
    }
    return out;
  });
  assert.deepEqual(msgs, { 'no-renderer-mode': 'Not available in this version', 'spot-diagram': 'Requires backend computation' });
  backend.release();
  assert.deepEqual(errors, []);
  await context.close();
});

test('after splitting the right panel, removing the table gives the bottom row to the split', async () => {
  const { page, context, errors } = await openApp(browser, server.url, { backend: makeBackend() });
  await page.evaluate(() => window.kestrum.splitPanel('right-panel', 'bottom', 'spot-diagram'));
  await page.evaluate(() => window.kestrum.destroyPanel('table-panel'));
  await settle(page);
  const widths = await page.evaluate(() => {
    const row = document.getElementById('bottom-row').getBoundingClientRect();
    const right = document.getElementById('right-panel').getBoundingClientRect();
    const split = document.getElementById('right-panel').parentElement.getBoundingClientRect();
    return { row: row.width, right: right.width, split: split.width };
  });
  assert.ok(Math.abs(widths.split - widths.row) <= 2, `split fills the row: ${JSON.stringify(widths)}`);
  assert.ok(Math.abs(widths.right - widths.row) <= 2, `right panel fills it: ${JSON.stringify(widths)}`);

  await page.evaluate(() => window.kestrum.resetLayout());
  await settle(page);
  const reset = await page.evaluate(() => [
    document.getElementById('right-panel').getBoundingClientRect().width,
    getComputedStyle(document.getElementById('table-panel')).display,
  ]);
  assert.ok(Math.abs(reset[0] - 520) <= 2, `reset width ${reset[0]}`);
  assert.notEqual(reset[1], 'none');
  assert.deepEqual(errors, []);
  await context.close();
});
