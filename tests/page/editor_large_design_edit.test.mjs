// An edit, its undo and its redo on a design of 10,000 surfaces each
// refresh the whole design, and the page still builds only what is in view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openEditor, idle } from './editor_helpers.mjs';
import {
  ROWS, openDesign, refusalsAside, largeDesignFile, built, withinBounds, watchTasks,
} from './large_design_helpers.mjs';

const files = largeDesignFile({ before, after });

// Each step, and the rows it leaves. The table is rebuilt at once, so only
// the last step's analyses are waited for.
const STEPS = [
  ['inserted', () => { window.kestrum.setSelectedRowIndex(3); window.kestrum.addSurface(); }, ROWS + 1],
  ['undone', () => window.kestrum.undo(), ROWS],
  ['redone', () => window.kestrum.redo(), ROWS + 1],
];

test('a 10,000-surface design edits, undoes and redoes building only what is in view', async (t) => {
  const ctx = await openEditor(files.browser, files.server.url);
  const { page } = ctx;
  await page.evaluate(watchTasks);
  await openDesign(ctx, files.design);
  for (const [what, step, rows] of STEPS) {
    await page.evaluate(step);
    if (what === 'redone') await idle(ctx);
    assert.equal(await page.evaluate(() => window.kestrum.surfaceData.length), rows, what);
    const seen = await built(page);
    t.diagnostic(`${what}: ${JSON.stringify(seen)}`);
    withinBounds(seen, what);
  }
  assert.deepEqual(refusalsAside(ctx.errors), []);
  await ctx.context.close();
});
