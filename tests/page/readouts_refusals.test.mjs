// A refused entry is named in the status bar until a later value of that
// same entry is accepted, which puts "Ready" back; an accepted value of
// another entry leaves the refusal standing. Against the real program, at
// 1280 × 720.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageIdle } from './harness.mjs';
import { readoutsForFile, status } from './readouts_helpers.mjs';

const held = readoutsForFile({ before, after });

// Commits a text into a cell of the surface table.
async function editCell(page, row, field, text) {
  await page.locator(`#surface-tbody tr[data-row-index="${row}"] td[data-field="${field}"]`).dblclick();
  await page.locator('.cell-edit-input').fill(text);
  await page.locator('.cell-edit-input').press('Enter');
  await pageIdle(page);
}

// Types a text into a field and leaves it (the value is read on commit).
async function typeInto(locator, text) {
  await locator.fill(text);
  await locator.press('Tab');
}

const sampling = (page) => page.locator('.popup-panel[data-analysis-mode="sampling"] .sampling-n');
const glassDialog = (page, key) => page.locator(`.cg-dialog .cg-${key}`);

// [entry, open it (or null), refuse, the refusal shown, accept, what the accepted value did]
const CASES = [
  ['pupil sampling count', (page) => page.evaluate(() => window.kestrum.showSamplingWindow()),
    (page) => typeInto(sampling(page), '99,6'), 'Sampling Rings "99,6" is not a number: kept 6',
    (page) => typeInto(sampling(page), '8'), (page) => page.evaluate(() => window.kestrum._samplingState.n), 8],
  ['surface table cell', null,
    (page) => editCell(page, 1, 'radius', '22,5'), 'S1 Radius "22,5" is not a number (Infinity for a flat surface): kept 22.0136',
    (page) => editCell(page, 1, 'radius', '25'), (page) => page.evaluate(() => window.kestrum.surfaceData[1].radius), 25],
  ['custom glass', async (page) => {
    await page.evaluate(() => window.kestrum.createPopupPanel('custom-glasses', 640, 360));
    await page.locator('.popup-panel[data-analysis-mode="custom-glasses"] .cg-add').click();
  }, (page) => glassDialog(page, 'ok').click(), 'Custom glass: enter a glass name.',
  async (page) => {
    await glassDialog(page, 'name').fill('refused then added');
    await glassDialog(page, 'ok').click();
    await pageIdle(page);
  }, (page) => page.locator('.cg-row .cg-name').allTextContents(), ['REFUSED THEN ADDED']],
];

test('a later accepted value of the refused entry clears the refusal (table)', async () => {
  const { page, context, errors } = await held.open();
  for (const [entry, open, refuse, refusal, accept, taken, value] of CASES) {
    if (open) await open(page);
    await refuse(page);
    assert.equal(await status(page), refusal, entry);
    await accept(page);
    assert.deepEqual(await taken(page), value, entry);
    assert.equal(await status(page), 'Ready', entry);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('an accepted value of another entry leaves a refusal standing', async () => {
  const { page, context, errors } = await held.open();
  await editCell(page, 1, 'thick', 'abc');
  const refusal = 'S1 Thickness "abc" is not a number: kept 3.2590';
  assert.equal(await status(page), refusal);
  await editCell(page, 2, 'thick', '6.5');
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData[2].thick), 6.5);
  assert.equal(await status(page), refusal);
  // A newer message replaced, the refusal is no longer the status's to clear.
  await page.evaluate(() => window.kestrum.setStatus('Something newer'));
  await editCell(page, 1, 'thick', '3.5');
  assert.equal(await status(page), 'Something newer');
  assert.deepEqual(errors, []);
  await context.close();
});
