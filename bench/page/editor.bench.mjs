// Design-editor timings in headless Chromium against `kestrum --serve 0`
// (reports, never fails):
// - drawLayout of the uv-projection sample (44 rows, 3 fields × 9 rays);
// - surface table + system tree rebuild per edit;
// - a cell edit committed to a redrawn table (before the refresh's answers).
import { startKestrum, launchBrowser } from '../../tests/page/harness.mjs';
import { openEditor, idle } from '../../tests/page/editor_helpers.mjs';

const results = {};
let server;
let browser;
try {
  server = await startKestrum();
  browser = await launchBrowser();
  const ctx = await openEditor(browser, server.url);
  const { page } = ctx;
  await page.evaluate(() => window.kestrum.loadPreset('uv-projection'));
  await idle(ctx);
  const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  results.drawLayoutUvProjectionMs = await page.evaluate(() => {
    for (let i = 0; i < 10; i++) window.kestrum.drawLayout(true); // warm-up
    const times = [];
    for (let i = 0; i < 30; i++) {
      const t0 = performance.now();
      window.kestrum.drawLayout(true);
      times.push(performance.now() - t0);
    }
    return times;
  }).then(median);
  results.rayPathsDrawn = await page.locator('#layout-svg polyline.ray').count();
  results.tableAndTreeRebuildMs = await page.evaluate(() => {
    for (let i = 0; i < 10; i++) { window.kestrum.buildSurfaceTable(); window.kestrum.buildSystemTree(); }
    const times = [];
    for (let i = 0; i < 30; i++) {
      const t0 = performance.now();
      window.kestrum.buildSurfaceTable();
      window.kestrum.buildSystemTree();
      times.push(performance.now() - t0);
    }
    return times;
  }).then(median);
  // Cell edit: Enter to the rebuilt table, on the next frame.
  const edits = [];
  for (let i = 0; i < 10; i++) {
    await page.locator('#surface-tbody tr[data-row-index="3"] td[data-field="thick"]').dblclick();
    await page.locator('.cell-edit-input').fill(String(20 + i));
    edits.push(await page.evaluate(() => new Promise((resolve) => {
      const input = document.querySelector('.cell-edit-input');
      const t0 = performance.now();
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      requestAnimationFrame(() => resolve(performance.now() - t0));
    })));
    await idle(ctx);
  }
  results.cellEditToRedrawnTableMs = median(edits);
  console.log(JSON.stringify(results, (k, v) => (typeof v === 'number' ? Math.round(v * 100) / 100 : v), 2));
} finally {
  await browser?.close();
  await server?.close();
}
