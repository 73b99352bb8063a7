// A design of 10,000 surfaces (the most the engine takes) opens while the
// page builds only what can be seen: the surface
// table's lines in view and a margin, the system tree's first surfaces, a
// layout of a few joined paths. The work is counted, not timed. A file
// larger than any design the program saves is refused by the native side
// unread, and the design on screen stays.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile, truncate } from 'node:fs/promises';
import path from 'node:path';
import { openEditor, lastInvoke } from './editor_helpers.mjs';
import {
  ROWS, designText, openDesign, refusalsAside, largeDesignFile, logStatus, built, withinBounds, watchTasks,
} from './large_design_helpers.mjs';

const files = largeDesignFile({ before, after });

test('a 10,000-surface design opens building only what is in view', async (t) => {
  const ctx = await openEditor(files.browser, files.server.url);
  const { page } = ctx;
  await page.evaluate(watchTasks);
  await logStatus(page);
  await openDesign(ctx, files.design);
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData.length), ROWS);
  assert.ok((await page.evaluate(() => window.__statusLog)).includes('Opened: large.kst'));
  const steps = [['opened', await built(page)]];

  for (const [what, seen] of steps) {
    t.diagnostic(`${what}: ${JSON.stringify(seen)}`);
    withinBounds(seen, what);
  }
  // The layout draws every one of the 5,000 lenses, all in one outline
  // path per colour; its labels are those in view, apart.
  const outlines = await page.$$eval('#layout-svg path.lens-outline', (ps) => ps.map((p) => p.getAttribute('d').split('M').length - 1));
  assert.equal(outlines.reduce((a, b) => a + b, 0), 5000);
  assert.equal(await page.evaluate(() => window.kestrum._layoutView.labels.length), 5000);
  const width = await page.$eval('#layout-canvas-container', (e) => e.clientWidth);
  assert.ok(steps[0][1].labels <= width / 40 + 1, `${steps[0][1].labels} labels`);
  // The tree lists the first surfaces and offers the rest 200 at a time.
  assert.equal(await page.textContent('#system-tree .tree-more'), '9799 more surfaces: show the next 200');
  await page.click('#system-tree .tree-more');
  assert.equal(await page.textContent('#system-tree .tree-more'), '9599 more surfaces: show the next 200');
  assert.equal(await page.locator('#system-tree .tree-leaf').count(), 402);
  // Opening another design lists its first surfaces again.
  const other = path.join(files.dir, 'other.kst');
  await writeFile(other, designText(500));
  await openDesign(ctx, other);
  assert.equal(await page.textContent('#system-tree .tree-more'), '300 more surfaces: show the next 200');
  assert.equal(await page.locator('#system-tree .tree-leaf').count(), 202);
  assert.deepEqual(refusalsAside(ctx.errors), []);
  await ctx.context.close();
});

test('a file larger than any design the program saves is refused unread, naming the limit; the design stays', async () => {
  const file = path.join(files.dir, 'huge.kst');
  await writeFile(file, '');
  await truncate(file, 64 * 1024 * 1024 + 1);  // sparse: no block of it is ever read
  const ctx = await openEditor(files.browser, files.server.url);
  const { page } = ctx;
  const before = await page.evaluate(() => [window.kestrum.serializeProject(), window.kestrum.getRecentFiles()]);
  await logStatus(page);
  await openDesign(ctx, file);
  // Among what the status bar shows: an earlier message may still be ending.
  const shown = await page.evaluate(() => window.__statusLog);
  assert.ok(shown.includes('Open error: file too large: 67108865 bytes, the limit is 67108864 bytes'), JSON.stringify(shown));
  assert.deepEqual(lastInvoke(ctx, 'read_file'), { path: file, maxBytes: 67108864 });
  assert.deepEqual(await page.evaluate(() => [window.kestrum.serializeProject(), window.kestrum.getRecentFiles()]), before);
  await ctx.context.close();
});
