// Every row of a 10,000-surface table is reached though the page builds
// only the lines in view: scrolling keeps the striping of the whole list,
// the selection follows the mouse and the arrow keys wherever the view is,
// a cell far down edits, undoes and redoes, the context menu knows the last
// rows, and a copy of the table in a pop-up builds its own lines. Wherever
// the table is scrolled and however it is sized, the lines built cover it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openEditor, idle, run } from './editor_helpers.mjs';
import {
  ROWS, MOST_LINES, openDesign, refusalsAside, rowLine, selected, scrollTable, largeDesignFile, waitForViewCovered,
} from './large_design_helpers.mjs';

const file = largeDesignFile({ before, after });

// Each change of so large a design costs the page seconds, and on two
// loaded cores one test of all the steps below ran past the hang limit: they
// are two tests, each opening the design afresh.
const openLargeDesign = async () => {
  const ctx = await openEditor(file.browser, file.server.url);
  await openDesign(ctx, file.design);
  return ctx;
};
const far = ROWS - 12;

test('every row of a 10,000-surface table is reached: scrolling, selection and keys', async () => {
  const ctx = await openLargeDesign();
  const { page } = ctx;

  // Scrolled to its end, the table shows the image row and keeps its
  // striping: every line's colour is that of its place in the whole list.
  await scrollTable(page, 'end');
  await rowLine(page, ROWS - 1).waitFor();
  const stripes = await page.$$eval('#surface-tbody tr', (trs) => trs.map((tr) => [Number(tr.dataset.rowIndex), getComputedStyle(tr).backgroundColor]));
  assert.ok(stripes.length <= MOST_LINES, `${stripes.length} lines`);
  for (const [index, colour] of stripes) {
    assert.equal(colour, index % 2 === 0 ? 'rgb(30, 30, 30)' : 'rgb(40, 40, 40)', `line ${index}`);
  }
  await rowLine(page, far).locator('td').first().click();
  assert.equal(await selected(page), far);
  await page.keyboard.press('ArrowDown');
  assert.equal(await selected(page), far + 1);
  // Scrolled away, the selection is built again where the arrow key moves it.
  await scrollTable(page, 'top');
  await rowLine(page, 1).waitFor();
  assert.equal(await rowLine(page, far).count(), 0);
  await page.keyboard.press('ArrowDown');
  assert.equal(await selected(page), far + 2);
  assert.equal(await rowLine(page, far + 2).getAttribute('class'), 'selected');
  assert.ok(await rowLine(page, far + 2).isVisible());
  assert.deepEqual(refusalsAside(ctx.errors), []);
  await ctx.context.close();
});

// Its three changes of the whole design (the edit, its undo and its redo)
// each send the 10,000 surfaces to every analysis again: well over a minute
// on two quiet cores and four or more on two loaded ones, too near the hang
// limit every page test has; this one's is ten minutes.
test('far down the table a cell edits, undoes and redoes; the context menu and a copy in a pop-up reach the last rows', { timeout: 600000 }, async () => {
  const ctx = await openLargeDesign();
  const { page } = ctx;
  // A cell far down edits, undoes and redoes.
  await scrollTable(page, 'end');
  await rowLine(page, far + 2).waitFor();
  const thick = () => page.evaluate((i) => window.kestrum.surfaceData[i].thick, far + 2);
  const cell = rowLine(page, far + 2).locator('td[data-field="thick"]');
  await cell.dblclick();
  await page.locator('#surface-tbody .cell-edit-input').fill('1.25');
  await page.locator('#surface-tbody .cell-edit-input').press('Enter');
  await idle(ctx);
  assert.equal(await thick(), 1.25);
  await run(ctx, () => window.kestrum.undo());
  assert.equal(await thick(), 0.5);
  await run(ctx, () => window.kestrum.redo());
  assert.equal(await thick(), 1.25);

  // The context menu knows the last surface and the image row, however few
  // lines are built: [row, Delete enabled, Move Down enabled].
  for (const [index, canDelete, canMoveDown] of [[ROWS - 3, true, true], [ROWS - 2, true, false], [ROWS - 1, false, false]]) {
    await rowLine(page, index).scrollIntoViewIfNeeded();
    await rowLine(page, index).locator('td').first().click({ button: 'right' });
    const items = await page.$$eval('#context-menu .context-menu-item', (bs) => Object.fromEntries(
      bs.map((b) => [b.querySelector('.context-menu-label').textContent, !b.disabled])));
    assert.deepEqual([items.Delete, items['Move Down']], [canDelete, canMoveDown], `row ${index}`);
    await page.keyboard.press('Escape');
  }

  // A copy of the table in a pop-up builds its own lines as it scrolls.
  await page.evaluate(() => window.kestrum.createPopupPanel('surface-table', 200, 200));
  const copy = page.locator('.surface-table-copy');
  await copy.waitFor();
  await copy.evaluate((table) => { table.closest('.popup-content').scrollTop = 1e9; });
  await copy.locator(`tbody tr[data-row-index="${ROWS - 1}"]`).waitFor();
  assert.ok(await copy.locator('tbody tr').count() <= MOST_LINES);
  assert.deepEqual(refusalsAside(ctx.errors), []);
  await ctx.context.close();
});

test('the lines built cover the table wherever it is scrolled and however it is sized', async () => {
  const ctx = await openEditor(file.browser, file.server.url);
  const { page } = ctx;
  await openDesign(ctx, file.design);
  const lines = () => page.locator('#surface-tbody tr').count();
  // [what, how the view changes]
  const MOVES = [
    ['a quarter down', () => page.evaluate(() => { const s = document.querySelector('#table-panel .table-scroll'); s.scrollTop = s.scrollHeight / 4; })],
    ['a few lines up', () => page.mouse.wheel(0, -120)],
    ['the window taller', () => page.setViewportSize({ width: 1400, height: 1200 })],
    ['the table taller', async () => {
      const bar = await page.locator('#splitter-center').boundingBox();
      await page.mouse.move(bar.x + bar.width / 2, bar.y + bar.height / 2);
      await page.mouse.down();
      await page.mouse.move(bar.x + bar.width / 2, bar.y - 250, { steps: 5 });
      await page.mouse.up();
    }],
    ['to the end', () => scrollTable(page, 'end')],
  ];
  const box = await page.locator('#table-panel .table-scroll').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (const [what, move] of MOVES) {
    await move();
    await waitForViewCovered(page);
    assert.ok(await lines() <= MOST_LINES, `${what}: ${await lines()} lines`);
  }
  assert.ok(await rowLine(page, ROWS - 1).isVisible());
  assert.deepEqual(refusalsAside(ctx.errors), []);
  await ctx.context.close();
});
