// Everything a panel shows can be reached at 1280 × 720: a docked panel
// whose content outgrows it scrolls (System Properties beside the layout on
// UV Projection, down to its last row), drawings that fill their panel do
// not, and the Layout pop-up shows its image-plane label inside its window.
// Against the real program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageIdle, frames } from './harness.mjs';
import { readoutsForFile, loadSample } from './readouts_helpers.mjs';

const held = readoutsForFile({ before, after });

// Docks `mode` beside the layout and answers its content element's handle.
async function dockBesideLayout(page, mode) {
  const id = await page.evaluate((m) => window.kestrum.splitPanel('layout-panel', 'right', m)?.id, mode);
  await pageIdle(page);
  await frames(page, 3);
  return { id, content: page.locator(`.dynamic-panel[data-analysis-mode="${mode}"] > .panel-content`) };
}

// Whether a box lies wholly inside another (to the pixel).
const inside = (inner, outer) => inner.y >= outer.y - 1 && inner.y + inner.height <= outer.y + outer.height + 1
  && inner.x >= outer.x - 1 && inner.x + inner.width <= outer.x + outer.width + 1;

test('docked System Properties on UV Projection scrolls to its last row', async () => {
  const { page, context, errors } = await held.open();
  await loadSample(page, 'uv-projection');
  const { content } = await dockBesideLayout(page, 'system-properties');
  const rows = content.locator('tr[data-row]');
  const labels = await rows.evaluateAll((trs) => trs.map((tr) => tr.getAttribute('data-row')));
  assert.deepEqual(labels.slice(-3), ['Airy Disk Diameter', 'Rayleigh DOF  ±2λF²', 'Incoherent Cutoff']);
  const box = await content.boundingBox();
  assert.ok(!inside(await rows.last().boundingBox(), box), 'the last row starts out of sight: the panel must scroll');
  // The wheel over the panel brings every row in turn into sight.
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, 2000);
  await page.waitForFunction((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 1, await content.elementHandle());
  assert.ok(inside(await rows.last().boundingBox(), box), 'the last row in sight');
  assert.match(await rows.last().locator('[data-value]').textContent(), /^\d+ lp\/mm$/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('every mode docked at 1280 × 720: content larger than its panel scrolls, the rest fits (table)', async () => {
  const { page, context, errors } = await held.open();
  await loadSample(page, 'uv-projection');
  const modes = await page.evaluate(() => Object.keys(window.kestrum.ANALYSIS_LABELS));
  const outgrown = [];
  for (const mode of modes) {
    const { id, content } = await dockBesideLayout(page, mode);
    const seen = await content.evaluate((el) => ({
      over: el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1,
      scrolls: ['auto', 'scroll'].includes(getComputedStyle(el).overflowY),
    }));
    if (seen.over) outgrown.push(mode);
    assert.ok(!seen.over || seen.scrolls, `${mode}: content larger than its panel, which does not scroll`);
    await page.evaluate((i) => window.kestrum.destroyPanel(i), id);
    await pageIdle(page);
  }
  // The test sees both kinds.
  assert.ok(outgrown.includes('system-properties') && outgrown.includes('surface-table'), outgrown.join(', '));
  assert.deepEqual(errors, []);
  await context.close();
});

test('the Layout pop-up shows its IMG label inside its window, below the title bar (table)', async () => {
  const { page, context, errors } = await held.open();
  for (const sample of ['cooke-triplet', 'uv-projection', 'hubble']) {
    await loadSample(page, sample);
    await page.evaluate(() => window.kestrum.createPopupPanel('layout', 640, 360));
    await pageIdle(page);
    await frames(page, 3);
    const popup = page.locator('.popup-panel[data-analysis-mode="layout"]');
    const label = popup.locator('text.image-label');
    assert.equal(await label.textContent(), 'IMG', sample);
    assert.ok(inside(await label.boundingBox(), await popup.locator('.popup-content').boundingBox()), `${sample}: the label in the window`);
    await page.evaluate(() => { for (const p of [...window.kestrum._popupPanels]) window.kestrum.closePopupPanel(p); });
  }
  assert.deepEqual(errors, []);
  await context.close();
});
