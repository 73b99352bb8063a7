// The Coating Catalog and the Custom Coating editor against the real program
// and the shipped coating tables. Every R and T the page shows is checked
// against a characteristic-matrix computation written in the helpers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { expectNoErrors } from './harness.mjs';
import { nativeInvoke } from './panels_helpers.mjs';
import {
  materialsSuite, openApp, openWindow, settled, statusText, selectRow, stackRT, gridWl, readNpy,
} from './materials_helpers.mjs';

const suite = materialsSuite();
const { skip } = suite;

// The first grid point at or above 550 nm and the texts of R and T there.
async function expectedAt550(layers, lo, hi, n) {
  let i = 0;
  while (gridWl(lo, hi, n, i) < 550) i++;
  const { R, T } = await stackRT(layers, gridWl(lo, hi, n, i));
  return { index: i, wl: gridWl(lo, hi, n, i), R: (R * 100).toFixed(2), T: (T * 100).toFixed(2) };
}

const catalogEntry = (app, name) => app.page.evaluate((n) => window.kestrum.COATING_CATALOG.find((e) => e.name === n), name);

test('the coating catalogue filters, computes spectra on glass and attaches a coating', { skip }, async () => {
  const app = await openApp(suite.browser, suite.servers);
  const win = await openWindow(app, 'coating-catalog');
  assert.equal(await win.locator('.cc-count').textContent(), '13 coatings');
  await win.locator('.cc-search').fill('AR ');
  await win.locator('.cc-source').selectOption('Built-in');
  assert.deepEqual(await win.locator('.cc-row .cc-name').allTextContents(), ['Single-Layer AR', 'Broadband AR']);
  assert.equal(await win.locator('.cc-count').textContent(), '2 coatings');
  await win.locator('.cc-search').fill('');
  await win.locator('.cc-source').selectOption('');

  await win.locator('.cc-row', { hasText: /^Single-Layer AR/ }).first().click();
  await settled(app);
  const requests = app.invokesOf('compute_coating_tmm');
  assert.deepEqual(requests.map((r) => r.args), [{
    layers: [{ material: 'MgF2', thickness_nm: 99.6 }], wlMinNm: 380, wlMaxNm: 760, nPoints: 150, nSubstrate: 1.52,
  }]);
  const ar = await expectedAt550([{ material: 'MgF2', thickness_nm: 99.6 }], 380, 760, 150);
  assert.equal(ar.index, 67);
  assert.equal(ar.wl.toFixed(2), '550.87');
  assert.deepEqual([ar.R, ar.T], ['1.24', '98.76']);
  assert.equal(await win.locator('.cc-status').textContent(), `Single-Layer AR | R=${ar.R}% T=${ar.T}% at 550 nm`);
  assert.equal(await win.locator('.cc-outer').textContent(), 'Outer layer: MgF2');
  assert.deepEqual(app.invokesOf('get_coating_material_nk').map((r) => r.args), [{ name: 'MgF2' }]);
  // The table is thinned to at most about 200 samples; those inside 380–760 nm are drawn.
  const mgf2 = await readNpy('MgF2');
  const step = Math.max(1, Math.floor(mgf2.wl.length / 200));
  const kept = mgf2.wl.filter((w, i) => i % step === 0);
  assert.equal(kept.length, 225);
  const answer = await nativeInvoke(suite.servers, 'get_coating_material_nk', { name: 'MgF2' });
  assert.equal(answer.wl.length, kept.length);
  const drawn = kept.filter((w) => w * 1000 >= 380 && w * 1000 <= 760).length;
  assert.ok(drawn > 10);
  assert.equal(await win.locator('.cc-nk').getAttribute('data-samples'), String(drawn));

  const cases = [
    ['Air Gap (Thin, 0.01 QWOT)', '4.26', '95.74'],
    ['High-Reflect Mirror', '99.80', '0.20'],
    ['50/50 Beamsplitter', '25.24', '74.76'],
    ['Cold Mirror, 0°', '98.49', '1.51'],
    ['Visible AR, 3-Layer (400–700 nm)', '0.18', '99.82'],
  ];
  for (const [name, R, T] of cases) {
    const entry = await catalogEntry(app, name);
    const want = await expectedAt550(entry.layers, 380, 760, 150);
    assert.deepEqual([want.R, want.T], [R, T], `${name}: independent computation`);
    await win.locator('.cc-row', { hasText: name }).click();
    await settled(app);
    assert.equal(await win.locator('.cc-status').textContent(), `${name} | R=${R}% T=${T}% at 550 nm`);
  }
  // The bare-glass case is Fresnel's formula.
  assert.equal((((1 - 1.52) / (1 + 1.52)) ** 2 * 100).toFixed(2), '4.26');

  // No grid point reaches 800 nm: the status stays; a cached spectrum is not asked for again.
  const shown = await win.locator('.cc-status').textContent();
  await win.locator('.cc-lambda').fill('800');
  const sent = app.invokesOf('compute_coating_tmm').length;
  await win.locator('.cc-row', { hasText: /^Single-Layer AR/ }).first().click();
  await settled(app);
  assert.equal(await win.locator('.cc-status').textContent(), shown);
  assert.equal(app.invokesOf('compute_coating_tmm').length, sent);

  // Apply to the first optical row: one undo entry, shown in Surface Properties.
  await selectRow(app, -1);
  const steps = await app.page.evaluate(() => window.kestrum.historyStack.length);
  await app.page.evaluate(() => window.kestrum._markSaved());
  await win.locator('.cc-apply').click();
  assert.equal(await statusText(app), 'Applied Single-Layer AR to surface 1');
  assert.equal(await app.page.evaluate(() => window.kestrum.surfaceData[1]._coating), 'Single-Layer AR');
  assert.equal(await app.page.evaluate(() => window.kestrum.historyStack.length), steps + 1);
  assert.equal(await app.page.evaluate(() => window.kestrum._isDirty), true);
  await app.page.evaluate(() => window.kestrum.openSurfaceProperties(1));
  const coatingRow = app.page.locator('.popup-panel[data-analysis-mode="surface-properties"] .sp-row[data-label="Coating"]');
  assert.equal(await coatingRow.locator('.sp-value').textContent(), 'Single-Layer AR');
  await app.page.evaluate(() => window.kestrum.undo());
  await settled(app);
  assert.equal(await app.page.evaluate(() => window.kestrum.surfaceData[1]._coating), undefined);
  expectNoErrors(app.errors);
  await app.context.close();
});

test('the custom coating editor edits a stack, recomputes, saves by name and applies', { skip }, async () => {
  const app = await openApp(suite.browser, suite.servers);
  let win = await openWindow(app, 'custom-coating');
  assert.equal(await win.locator('.ce-empty').textContent(), 'No layers yet. Click Add Layer.');
  await win.locator('.ce-add').click();
  await settled(app);
  const mats = () => win.locator('.ce-mat').evaluateAll((s) => s.map((e) => e.value));
  const thicks = () => win.locator('.ce-thick').evaluateAll((s) => s.map((e) => e.value));
  assert.deepEqual([await mats(), await thicks()], [['Air'], ['100']]);
  const air = await expectedAt550([{ material: 'Air', thickness_nm: 100 }], 380, 900, 200);
  assert.deepEqual([air.R, air.T], ['4.26', '95.74']);
  assert.equal(await win.locator('.ce-status').textContent(), `R=${air.R}% T=${air.T}% at 550 nm`);

  await win.locator('.ce-mat').selectOption('MgF2');
  // A thickness is taken when its text is committed.
  await win.locator('.ce-thick').fill('99.6');
  await win.locator('.ce-thick').press('Tab');
  await settled(app);
  const last = app.invokesOf('compute_coating_tmm').at(-1).args;
  assert.deepEqual(last, { layers: [{ material: 'MgF2', thickness_nm: 99.6 }], wlMinNm: 380, wlMaxNm: 900, nPoints: 200, nSubstrate: 1.52 });
  const ar = await expectedAt550([{ material: 'MgF2', thickness_nm: 99.6 }], 380, 900, 200);
  assert.equal(ar.index, 66);
  assert.equal(ar.wl.toFixed(2), '552.46');
  assert.deepEqual([ar.R, ar.T], ['1.24', '98.76']);
  assert.equal(await win.locator('.ce-status').textContent(), `R=${ar.R}% T=${ar.T}% at 550 nm`);

  // Two layers: the moves stop at the ends, Remove keeps a selection in place.
  await win.locator('.ce-add').click();
  // A negative thickness does not read as one: the layer keeps its 100 nm.
  await win.locator('.ce-thick').nth(1).fill('-40');
  await win.locator('.ce-thick').nth(1).press('Tab');
  await settled(app);
  assert.deepEqual(app.invokesOf('compute_coating_tmm').at(-1).args.layers.map((l) => l.thickness_nm), [99.6, 100]);
  await win.locator('.ce-thick').nth(1).fill('50');
  await win.locator('.ce-thick').nth(1).press('Tab');
  await settled(app);
  const selected = () => win.locator('.ce-row').evaluateAll((rows) => rows.findIndex((r) => r.classList.contains('selected')));
  const sent = app.invokesOf('compute_coating_tmm').length;
  await win.locator('.ce-down').click();
  assert.equal(await selected(), 1);
  await win.locator('.ce-row').first().locator('td').first().click({ position: { x: 1, y: 1 } });
  assert.equal(await selected(), 0);
  await win.locator('.ce-up').click();
  await settled(app);
  assert.equal(app.invokesOf('compute_coating_tmm').length, sent);
  await win.locator('.ce-down').click();
  assert.equal(await selected(), 1);
  assert.deepEqual(await thicks(), ['50', '99.6']);
  await win.locator('.ce-remove').click();
  assert.deepEqual([await thicks(), await selected()], [['50'], 0]);
  await win.locator('.ce-up').click();
  assert.deepEqual(await thicks(), ['50']);

  // Saving needs a name; a second save of a name replaces the first.
  await win.locator('.ce-save').click();
  assert.equal(await statusText(app), 'Enter a name and add layers first');
  await win.locator('.ce-name').fill('AR1');
  await win.locator('.ce-save').click();
  assert.equal(await statusText(app), 'Saved coating: AR1');
  await win.locator('.ce-add').click();
  await win.locator('.ce-save').click();
  const stored = () => app.page.evaluate(() => window.nativeBridge.storage.getItem('savedCoatings'));
  assert.deepEqual(JSON.parse(await stored()), [{ name: 'AR1', layers: [
    { material: 'MgF2', thickness_nm: 50 }, { material: 'MgF2', thickness_nm: 100 }] }]);

  // An unreadable stored list is left alone.
  await app.page.evaluate(() => window.nativeBridge.storage.setItem('savedCoatings', '{broken'));
  await win.locator('.ce-save').click();
  assert.equal(await statusText(app), 'Save error: stored coatings unreadable');
  assert.equal(await stored(), '{broken');

  // Apply without a name: "Custom", with a copy of the stack, undoable.
  await win.locator('.ce-name').fill('');
  await selectRow(app, 5);
  const steps = await app.page.evaluate(() => window.kestrum.historyStack.length);
  await win.locator('.ce-apply').click();
  assert.equal(await statusText(app), 'Applied Custom to surface 5');
  assert.deepEqual(await app.page.evaluate(() => [window.kestrum.surfaceData[5]._coating, window.kestrum.surfaceData[5]._coatingLayers]),
    ['Custom', [{ material: 'MgF2', thickness_nm: 50 }, { material: 'MgF2', thickness_nm: 100 }]]);
  assert.equal(await app.page.evaluate(() => window.kestrum.historyStack.length), steps + 1);
  await selectRow(app, 7);
  await win.locator('.ce-apply').click();
  assert.equal(await statusText(app), 'Select a surface first');

  // A reopened editor shows the stack and an empty chart.
  await app.page.locator('.popup-panel[data-analysis-mode="custom-coating"] .popup-close').click();
  win = await openWindow(app, 'custom-coating');
  assert.deepEqual(await thicks(), ['50', '100']);
  const red = await win.locator('.ce-chart').evaluate((c) => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let count = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] === 0xef && d[i + 1] === 0x53 && d[i + 2] === 0x50) count++;
    return count;
  });
  assert.equal(red, 0);
  assert.equal(await win.locator('.ce-status').textContent(), 'Add layers, then apply.');
  expectNoErrors(app.errors);
  await app.context.close();
});
