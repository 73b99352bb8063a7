// The system tree lists the first 200 surfaces of a design and offers the
// rest 200 at a time; the object and image rows are always listed, and a
// lens of more surfaces than there is room for lists its first ones.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer, launchBrowser, openApp, makeBackend, settle } from './bridge_helpers.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const surface = (glass) => ({ type: 'Standard', radius: 100, thick: 1, glass, sd: 5 });
// A design's text: object row, the surfaces, image row.
const designText = (surfaces) => JSON.stringify({
  surfaces: [{ ...surface(''), radius: '__INF__', thick: '__INF__', isObj: true }, ...surfaces,
    { ...surface(''), radius: '__INF__', thick: 0, isImg: true }],
});
const singlets = (n) => Array.from({ length: n }, (_, i) => surface(i % 2 ? '' : 'N-BK7'));

// [what, surfaces, what the tree shows after 0, 1, 2 clicks on its last line:
//  [leaves, lens groups, the last line's text or null]]
const CASES = [
  ['12 surfaces', singlets(12), [[14, 6, null]]],
  ['450 singlets', singlets(450), [
    [202, 100, '250 more surfaces: show the next 200'],
    [402, 200, '50 more surfaces: show them'],
    [452, 225, null]]],
  ['a cemented lens of 450 surfaces', [...Array(450).fill(surface('N-BK7')), surface('')], [
    [202, 1, '251 more surfaces: show the next 200'],
    [402, 1, '51 more surfaces: show them'],
    [453, 1, null]]],
];

test('the tree lists 200 surfaces at a time, the ends always (table)', async () => {
  const { page, context, errors } = await openApp(browser, server.url, { backend: makeBackend() });
  for (const [what, surfaces, steps] of CASES) {
    await page.evaluate((text) => {
      const k = window.kestrum;
      k.deserializeProject(text);
      k.resetSystemTreeListing();
      k.refreshAll();
    }, designText(surfaces));
    await settle(page);
    for (const [n, [leaves, lenses, more]] of steps.entries()) {
      const seen = await page.evaluate(() => ({
        leaves: document.querySelectorAll('#system-tree .tree-leaf').length,
        lenses: [...document.querySelectorAll('#system-tree .tree-label')].filter((l) => l.textContent.startsWith('Lens ')).length,
        more: document.querySelector('#system-tree .tree-more')?.textContent ?? null,
        ends: [...document.querySelectorAll('#system-tree .tree-leaf-label')].map((l) => l.textContent)
          .filter((t) => t === 'Object' || t === 'Image'),
      }));
      assert.deepEqual(seen, { leaves, lenses, more, ends: ['Object', 'Image'] }, `${what} after ${n} clicks`);
      if (more) await page.click('#system-tree .tree-more');
    }
  }
  assert.deepEqual(errors, []);
  await context.close();
});
