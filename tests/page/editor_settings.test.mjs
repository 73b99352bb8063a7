// Design editor: pickups and solves, the wavelength, field and aperture
// panels, the pupil sampling window and the surface properties window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, startServer, openEditor, idle, run, tableTexts, foValue, statusText, lastInvoke, closePopups,
} from './editor_helpers.mjs';
import { until } from './harness.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

async function choose(page, dropId, value) {
  await page.locator(`#${dropId} .cdrop-btn`).click();
  await page.locator(`#${dropId} .cdrop-item[data-v="${value}"]`).click();
}

async function openPanel(ctx, mode) {
  await ctx.page.evaluate((m) => window.kestrum.createPopupPanel(m, 700, 450), mode);
  return ctx.page.locator(`.popup-panel[data-analysis-mode="${mode}"] .popup-content`);
}

const rowThick = (page, i) => page.evaluate((r) => window.kestrum.surfaceData[r].thick, i);

test('pickups follow their source; solves are listed and badged but change nothing', async () => {
  const ctx = await openEditor(browser, server.url);
  const { page } = ctx;
  await page.evaluate(() => window.kestrum.openPickupManager(2, 'thickness'));
  const win = page.locator('.popup-panel[data-analysis-mode="pickups"]');
  await choose(page, 'pickup-source', '4');
  await choose(page, 'pickup-source-param', 'thickness');
  await win.locator('.pickup-scale').fill('2');
  await win.locator('.pickup-offset').fill('1');
  assert.equal(await win.locator('.pickup-preview').textContent(), 'S2.thickness = S4.thickness × 2 + 1');
  await win.locator('.rec-apply').click();
  await idle(ctx);
  assert.equal((await tableTexts(page))[2][3].slice(0, 7), '10.5008');
  assert.equal(await page.getAttribute('#surface-tbody tr[data-row-index="2"] [data-badge="pickup"]', 'title'), 'Pickup from S4 ×2+1');
  // y-nu trace with row 2 thickness 2 × 4.75041 + 1 at 550 nm: EFL 49.282 mm.
  assert.equal(await foValue(page, 'EFL'), '49.282 mm');
  assert.equal(await win.locator('.pickup-text').first().textContent(), 'S2.thickness = S4.thickness × 2 + 1');

  await page.evaluate(() => { window.kestrum.surfaceData[4].thick = 3; window.kestrum.pushHistory(); window.kestrum.refreshAll(); });
  await idle(ctx);
  assert.equal(await rowThick(page, 2), 7);

  // A flat source radius leaves the target alone; scale 0 is stored as 1.
  await page.evaluate(() => window.kestrum.openPickupManager(1, 'radius'));
  await choose(page, 'pickup-source', '4');
  await choose(page, 'pickup-source-param', 'radius');
  await win.locator('.pickup-scale').fill('0');
  await win.locator('.rec-apply').click();
  await idle(ctx);
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData[1].radius), 20.29192);
  assert.equal(await page.evaluate(() => window.kestrum.systemState.pickups.at(-1).scale), 1);
  await page.evaluate(() => { window.kestrum.surfaceData[4].radius = Infinity; window.kestrum.refreshAll(); });
  await idle(ctx);
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData[1].radius), 20.29192);

  // Same target and source is refused.
  await page.evaluate(() => window.kestrum.openPickupManager(3, 'radius'));
  await choose(page, 'pickup-source', '3');
  const count = await page.evaluate(() => window.kestrum.systemState.pickups.length);
  await win.locator('.rec-apply').click();
  assert.equal(await statusText(page), 'Target and source cannot be the same');
  assert.equal(await page.evaluate(() => window.kestrum.systemState.pickups.length), count);

  // Deleting a row drops the pickups that use it and renumbers the others.
  await page.evaluate(() => { window.kestrum.selectedRowIndex = 1; window.kestrum.deleteSurface(); });
  await idle(ctx);
  assert.deepEqual(await page.evaluate(() => window.kestrum.systemState.pickups.map((p) => [p.targetSurf, p.sourceSurf])), [[1, 3]]);
  await closePopups(page);

  // Solves.
  const thicks = await page.evaluate(() => window.kestrum.surfaceData.map((r) => r.thick));
  await page.evaluate(() => window.kestrum.openSolveDialog(3));
  const sw = page.locator('.popup-panel[data-analysis-mode="solves"]');
  await choose(page, 'solve-type', 'Quick Focus');
  await sw.locator('.rec-apply').click();
  await choose(page, 'solve-surface', '5');
  await choose(page, 'solve-type', 'Marginal Ray Height');
  await sw.locator('.solve-target').fill('2');
  await sw.locator('.rec-apply').click();
  await idle(ctx);
  assert.deepEqual(await sw.locator('.solve-text').allTextContents(), ['S3 QF', 'S5 MRH → 2 mm']);
  assert.equal(await page.getAttribute('#surface-tbody tr[data-row-index="3"] [data-badge="solve"]', 'title'), 'Solve: Quick Focus');
  await choose(page, 'solve-surface', '3');
  await choose(page, 'solve-type', 'None');
  await sw.locator('.rec-apply').click();
  await idle(ctx);
  assert.equal(await page.locator('#surface-tbody tr[data-row-index="3"] [data-badge="solve"]').count(), 0);
  assert.deepEqual(await page.evaluate(() => window.kestrum.surfaceData.map((r) => r.thick)), thicks);
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

test('wavelengths and fields panels: colours, edits, presets and undo entries', async () => {
  const ctx = await openEditor(browser, server.url, { card: 'new' });
  const { page } = ctx;
  const wl = await openPanel(ctx, 'wavelengths');
  const dots = () => wl.locator('.wl-dot').evaluateAll((els) => els.map((e) => e.dataset.color));
  assert.deepEqual(await dots(), ['rgb(0,235,255)', 'rgb(255,105,0)', 'rgb(255,0,0)']);
  const state = () => page.evaluate(() => [window.kestrum.systemState.wavelengths, window.kestrum.systemState.primaryWavelength]);
  const hist = await page.evaluate(() => window.kestrum.historyIndex);
  await wl.locator('.wl-input').first().fill('800');
  await wl.locator('.wl-input').first().dispatchEvent('change');
  await idle(ctx);
  assert.equal((await dots())[0], 'rgb(120,120,120)');
  assert.equal(await page.evaluate(() => window.kestrum.historyIndex), hist + 1, 'an edit is one undo entry');
  assert.equal(await page.evaluate(() => window.kestrum._isDirty), true);
  assert.deepEqual(lastInvoke(ctx, 'spot_diagram').wavelengths, [0.8, 0.5876, 0.6563]);

  await wl.locator('.wl-preset', { hasText: 'Wide5' }).click();
  await idle(ctx);
  assert.deepEqual(await state(), [[435.8, 486.1, 546.1, 587.6, 656.3], 2]);
  await wl.locator('.wl-preset', { hasText: 'F/d/C' }).click();
  await wl.locator('.wl-delete').first().click();
  await idle(ctx);
  assert.deepEqual(await state(), [[587.6, 656.3], 0], 'the primary stays on 587.6');
  await wl.locator('.wl-delete').first().click();
  await idle(ctx);
  assert.deepEqual(await state(), [[656.3], 0], 'deleting the primary makes the first one primary');
  await wl.locator('.wl-delete').first().click();
  assert.deepEqual(await state(), [[656.3], 0], 'the last wavelength stays');
  await wl.locator('.wl-line-btn', { hasText: 'e 546.1' }).click();
  await wl.locator('.wl-add').click();
  await idle(ctx);
  assert.deepEqual((await state())[0], [656.3, 546.1, 550]);
  await closePopups(page);

  await run(ctx, () => { window.kestrum._markSaved(); return window.kestrum.loadPreset('cooke-triplet'); });
  const fp = await openPanel(ctx, 'fields');
  const fdots = () => fp.locator('.field-dot').evaluateAll((els) => els.map((e) => e.dataset.color));
  assert.deepEqual(await fdots(), ['rgb(79,195,247)', 'rgb(202,175,101)', 'rgb(255,167,38)']);
  await fp.locator('.field-add').click();
  await idle(ctx);
  assert.deepEqual(await page.evaluate(() => window.kestrum.systemState.fields), [0, 14, 20, 25]);
  await fp.locator('.field-input').nth(3).fill('120');
  await fp.locator('.field-input').nth(3).dispatchEvent('change');
  await idle(ctx);
  assert.equal(await fp.locator('.field-input').nth(3).inputValue(), '90');
  assert.deepEqual(await page.evaluate(() => window.kestrum.systemState.fields), [0, 14, 20, 90]);
  await fp.locator('.field-preset', { hasText: 'Axial' }).click();
  await fp.locator('.field-delete').first().click();
  await idle(ctx);
  assert.deepEqual(await page.evaluate(() => window.kestrum.systemState.fields), [0]);
  await closePopups(page);

  // Object heights: their own heading and unit, no ±90 clamp.
  await run(ctx, () => { window.kestrum._markSaved(); return window.kestrum.loadPreset('uv-projection'); });
  const hp = await openPanel(ctx, 'fields');
  assert.equal(await hp.locator('.field-head').textContent(), 'Object height (mm)');
  assert.equal(await hp.locator('.field-unit').first().textContent(), 'mm');
  await hp.locator('.field-input').nth(2).fill('120');
  await hp.locator('.field-input').nth(2).dispatchEvent('change');
  await idle(ctx);
  assert.deepEqual(await page.evaluate(() => window.kestrum.systemState.fields), [0, 32, 120]);
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

test('aperture panel: derived quadrants, quadrant clicks and Apply without a trace', async () => {
  const ctx = await openEditor(browser, server.url);
  const { page } = ctx;
  const ap = await openPanel(ctx, 'aperture');
  // EFL 50 and EPD 10: f/# = 50 / 10; NA = sin(atan(10 / 100)) = 0.0995.
  assert.equal(await ap.locator('.apt-quadrant[data-type="f/#"] .apt-caption').textContent(), 'f/5.00');
  assert.equal(await ap.locator('.apt-quadrant[data-type="NA"] .apt-na-value').textContent(), '0.100');
  assert.equal(await ap.locator('.apt-efl').textContent(), 'EFL 50.00 mm · from ray trace');
  const hist = await page.evaluate(() => window.kestrum.historyIndex);
  await ap.locator('.apt-quadrant[data-type="f/#"]').click();
  await idle(ctx);
  assert.deepEqual(await page.evaluate(() => [window.kestrum.systemState.apertureType, window.kestrum.systemState.apertureValue]), ['f/#', 5]);
  assert.equal(await page.evaluate(() => window.kestrum.historyIndex), hist + 1);
  // Float: the value is the stop diameter.
  await ap.locator('.apt-quadrant[data-type="Float"]').click();
  await idle(ctx);
  assert.equal(await ap.locator('.apt-value').inputValue(), '10.0000');
  await ap.locator('.apt-lock').check();
  await ap.locator('.apt-value').fill('8');
  await ap.locator('.apt-value').dispatchEvent('change');
  await idle(ctx);
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData[4].sd), 4);
  await closePopups(page);

  // Without a paraxial answer: fallbacks, and Apply explains.
  await page.route(/\/api\/invoke\/paraxial_analysis/, () => {});
  const asked = ctx.invokes.filter((i) => i.name === 'paraxial_analysis').length;
  await page.evaluate(() => { window.kestrum._markSaved(); window.kestrum.loadPreset('cooke-triplet'); });
  await until(() => ctx.invokes.filter((i) => i.name === 'paraxial_analysis').length > asked, 'the unanswered paraxial request');
  const ap2 = await openPanel(ctx, 'aperture');
  assert.equal(await ap2.locator('.apt-efl').textContent(), 'Run trace for cross-type conversions');
  await ap2.locator('.apt-quadrant[data-type="NA"]').click();
  assert.deepEqual(await page.evaluate(() => [window.kestrum.systemState.apertureType, window.kestrum.systemState.apertureValue]), ['NA', 0.25]);
  await ap2.locator('.apt-quadrant[data-type="f/#"]').click();
  await ap2.locator('.apt-apply').click();
  assert.equal(await statusText(page), 'Run a trace first to convert f/# → EPD');
  assert.equal(await page.locator('.popup-panel[data-analysis-mode="aperture"]').count(), 0, 'Apply closes the pop-up');
  await ctx.context.close();
});

test('pupil sampling window: counts, diagram, limits and the next spot request', async () => {
  const ctx = await openEditor(browser, server.url);
  const { page } = ctx;
  await page.evaluate(() => window.kestrum.showSamplingWindow());
  const win = page.locator('.popup-panel[data-analysis-mode="sampling"]');
  assert.equal(await win.locator('.popup-title').textContent(), 'Pupil Sampling');
  assert.equal(await win.locator('.sampling-count').textContent(), '127 rays · max 10');
  assert.equal(await win.locator('.sampling-diagram circle').count(), 128);
  await choose(page, 'sampling-pattern', 'polar');
  assert.equal(await win.locator('.sampling-n').inputValue(), '100');
  assert.equal(await win.locator('.sampling-count').textContent(), '61 rays · max 500');
  assert.ok(await win.locator('.sampling-note').isVisible());
  // The count is taken on commit, held to the pattern's limits.
  await win.locator('.sampling-n').fill('700');
  await win.locator('.sampling-n').press('Tab');
  assert.equal(await win.locator('.sampling-count').textContent(), '262 rays · max 500');
  assert.equal(await win.locator('.sampling-n').inputValue(), '700');
  for (const text of ['0', '']) {
    await win.locator('.sampling-n').fill(text);
    await win.locator('.sampling-n').press('Tab');
    assert.equal(await page.evaluate(() => window.kestrum._samplingState.n), 500, `"${text}" is refused`);
  }
  await choose(page, 'sampling-pattern', 'gaussian_quadrature');
  assert.equal(await win.locator('.sampling-count').textContent(), '15 rays · max 6');
  assert.ok(!(await win.locator('.sampling-note').isVisible()));
  const radii = await win.locator('.sampling-diagram circle[fill="#4fc3f7"]').evaluateAll((cs) => [...new Set(cs.map((c) =>
    (Math.hypot(Number(c.getAttribute('cx')) - 36, Number(c.getAttribute('cy')) - 36) / 31).toFixed(3)))]);
  assert.deepEqual(radii.sort(), ['0.217', '0.480', '0.707', '0.877', '0.976']);

  // Closing without Apply still changes the next refresh.
  await choose(page, 'sampling-pattern', 'polar');
  await closePopups(page);
  await run(ctx, () => { window.kestrum.surfaceData[1].thick = 3.3; window.kestrum.pushHistory(); window.kestrum.refreshAll(); });
  const body = lastInvoke(ctx, 'spot_diagram');
  assert.equal(body.sampling, 'polar');
  assert.equal(body.nRays, 100);
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

test('surface properties window: titles, parsing rules and browsing', async () => {
  const ctx = await openEditor(browser, server.url);
  const { page } = ctx;
  const win = page.locator('.popup-panel[data-analysis-mode="surface-properties"]');
  await page.evaluate(() => window.kestrum.openSurfaceProperties(4));
  assert.equal(await win.locator('.sp-title').textContent(), 'Surface STO');
  assert.equal(await win.locator('.sp-subtitle').textContent(), 'Standard · Aperture Stop');
  await win.locator('.sp-prev').click();
  await win.locator('.sp-prev').click();
  await win.locator('.sp-prev').click();
  await win.locator('.sp-prev').click();
  assert.equal(await win.locator('.sp-title').textContent(), 'Surface OBJ');
  assert.equal(await win.locator('.sp-row[data-label="Thickness"] .sp-value').textContent(), '∞');

  // Conic terms: a bad piece keeps the old list; empty pieces are dropped.
  await page.evaluate(() => { window.kestrum.selectedRowIndex = 1; window.kestrum.setSurfaceType('Conic'); });
  await idle(ctx);
  await page.evaluate(() => window.kestrum.openSurfaceProperties(1));
  // A conic constant that does not read whole is refused and kept.
  const k0 = await page.evaluate(() => window.kestrum.surfaceData[1].k);
  await win.locator('.sp-asph').fill('1e-6, , -2e-9');
  await win.locator('.sp-k').fill('-1.5x');
  await win.locator('.sp-apply').click();
  await idle(ctx);
  assert.deepEqual(await page.evaluate(() => [window.kestrum.surfaceData[1].k, window.kestrum.surfaceData[1].asphereCoeffs]), [k0, [1e-6, -2e-9]]);
  assert.equal(await page.locator('#status-ready-text').textContent(), `S1 Conic k "-1.5x" is not a number: kept ${k0}`);
  await win.locator('.sp-k').fill('-1.5');
  await win.locator('.sp-apply').click();
  await idle(ctx);
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData[1].k), -1.5);
  await win.locator('.sp-asph').fill('1e-6, abc');
  await win.locator('.sp-apply').click();
  await idle(ctx);
  assert.deepEqual(await page.evaluate(() => window.kestrum.surfaceData[1].asphereCoeffs), [1e-6, -2e-9]);

  // Odd asphere terms: +Add Term three times gives powers 1, 3, 5; an empty
  // coefficient is dropped.
  await page.evaluate(() => { window.kestrum.selectedRowIndex = 2; window.kestrum.setSurfaceType('OddAsphere'); });
  await idle(ctx);
  await page.evaluate(() => window.kestrum.openSurfaceProperties(2));
  for (let i = 0; i < 3; i++) await win.locator('.sp-odd-add').click();
  assert.deepEqual(await win.locator('.sp-odd-power').evaluateAll((els) => els.map((e) => e.value)), ['1', '3', '5']);
  await win.locator('.sp-odd-coeff').nth(1).fill('');
  await win.locator('.sp-apply').click();
  await idle(ctx);
  assert.deepEqual(await page.evaluate(() => window.kestrum.surfaceData[2].oddCoeffs), [[1, 0], [5, 0]]);

  // Cylindrical "Inf" is refused as in the table, "infinity" reads as
  // infinity; Apply on a browsed row, then the view returns to the selected
  // row after the trace.
  await page.evaluate(() => { window.kestrum.selectedRowIndex = 3; window.kestrum.setSurfaceType('Cylindrical'); });
  await idle(ctx);
  await page.evaluate(() => window.kestrum.openSurfaceProperties(3));
  await win.locator('.sp-rx').fill('Inf');
  await win.locator('.sp-apply').click();
  await idle(ctx);
  assert.match(await page.locator('#status-ready-text').textContent(), /^S3 Radius X "Inf" is not a number/);
  await win.locator('.sp-rx').fill('infinity');
  await win.locator('.sp-apply').click();
  await idle(ctx);
  assert.equal(await page.evaluate(() => window.kestrum.surfaceData[3].radiusX), Infinity);
  assert.equal(await win.locator('.sp-rx').inputValue(), 'Infinity');
  await page.evaluate(() => window.kestrum.selectSurfaceRow(5));
  assert.equal(await win.locator('.sp-title').textContent(), 'Surface 5');
  await win.locator('.sp-prev').click();
  assert.equal(await win.locator('.sp-title').textContent(), 'Surface STO');
  await win.locator('.sp-apply').count().then((n) => assert.equal(n, 0, 'a Standard row has no editors'));
  await win.locator('.sp-prev').click();
  await win.locator('.sp-apply').click();
  await idle(ctx);
  assert.equal(await win.locator('.sp-title').textContent(), 'Surface 5');
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});
