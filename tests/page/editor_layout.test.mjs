// Design editor: the 2D layout (elements, colours, rays, crossing warning,
// mirrors, units, zoom and framing) and the fifteen sample designs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer, openEditor, idle, run, tableTexts, foValue } from './editor_helpers.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const viewBox = (page) => page.$eval('#layout-svg', (s) => s.getAttribute('viewBox'));
const warning = (page) => page.$eval('#stat-lens-errors', (e) => (e.style.display === 'none' ? '' : e.textContent));

test('layout of the Cooke triplet: elements, legend, rays, crossings, units and view', async () => {
  const ctx = await openEditor(browser, server.url);
  const { page } = ctx;
  assert.deepEqual(await page.$$eval('#layout-lens-labels .lens-label', (els) => els.map((e) => e.textContent)), ['L1', 'L2', 'L3']);
  const outline = await page.$$eval('#layout-svg .lens-front', (els) => els.map((e) => e.getAttribute('stroke')));
  assert.deepEqual(outline, ['#6A8FAF', '#AF8F6A', '#6A8FAF']);
  assert.deepEqual(await page.$$eval('#layout-field-legend .legend-text', (els) => els.map((e) => e.textContent)), ['0°', '14°', '20°']);
  const rays = await page.$$eval('#layout-svg polyline.ray', (els) => [...new Set(els.map((e) => `${e.dataset.field}:${e.getAttribute('stroke')}`))]);
  assert.deepEqual(rays.sort(), ['0:#4FC3F7', '1:#66BB6A', '2:#FFA726']);
  assert.equal(await warning(page), '');

  // Row 1 at 1 mm: the edges cross (marks); at 0 mm the vertices meet (no marks).
  await run(ctx, () => { window.kestrum.surfaceData[1].thick = 1; window.kestrum.refreshAll(); });
  assert.equal(await warning(page), '⚠ Crossed surfaces: L1');
  assert.equal(await page.locator('#layout-svg .cross-mark').count(), 2);
  assert.equal(await page.$eval('#layout-svg .lens-front', (e) => e.getAttribute('stroke')), '#CC4444');
  await run(ctx, () => { window.kestrum.surfaceData[1].thick = 0; window.kestrum.refreshAll(); });
  assert.equal(await warning(page), '⚠ Crossed surfaces: L1');
  assert.equal(await page.locator('#layout-svg .cross-mark').count(), 0);
  await run(ctx, () => window.kestrum.loadPreset('cooke-triplet'));

  // Centimetres: the chief ray of the axial field still ends on the image plane.
  const chiefEnd = () => page.evaluate(() => {
    const ray = [...document.querySelectorAll('#layout-svg polyline.ray[data-field="0"]')][4];
    const pts = ray.getAttribute('points').trim().split(' ').map((p) => p.split(',').map(Number));
    const img = document.querySelector('#layout-svg line.image-plane');
    const front = document.querySelector('#layout-svg .lens-front').getAttribute('points').split(' ')[16].split(',').map(Number);
    return { first: pts[0][0], last: pts.at(-1)[0], image: Number(img.getAttribute('x1')), front: front[0] };
  });
  const mm = await chiefEnd();
  assert.ok(Math.abs(mm.last - mm.image) < 0.5 && Math.abs(mm.first - mm.front) < 0.5, JSON.stringify(mm));
  await page.evaluate(() => {
    window.kestrum.showUnitsDialog();
  });
  await page.locator('#units-select .cdrop-btn').click();
  await page.locator('#units-select .cdrop-item[data-v="cm"]').click();
  await page.click('#modal-ok');
  await idle(ctx);
  const cm = await chiefEnd();
  assert.ok(Math.abs(cm.last - cm.image) < 0.5 && Math.abs(cm.first - cm.front) < 0.5, JSON.stringify(cm));

  // Wheel zoom clamps; framing changes the view box.
  const box = await page.locator('#layout-canvas-container').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 60; i++) await page.mouse.wheel(0, -100);
  assert.equal(await page.evaluate(() => window.kestrum._layoutView.zoom), 20);
  for (let i = 0; i < 120; i++) await page.mouse.wheel(0, 100);
  assert.equal(await page.evaluate(() => window.kestrum._layoutView.zoom), 0.2);
  const v0 = await viewBox(page);
  await page.click('#btn-frame-system');
  const v1 = await viewBox(page);
  await page.click('#btn-frame-all');
  const v2 = await viewBox(page);
  assert.notEqual(v1, v0);
  assert.notEqual(v2, v1);
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

const FDC = [486.1, 587.6, 656.3];
const FDC5 = [486.13, 587.56, 656.27];
// key, status title, rows, stop row, glasses, wavelengths, primary, fields, aperture
const PRESET_TABLE = [
  ['cooke-triplet', 'Cooke Triplet', 8, 4, ['N-SK16', 'F2'], [480, 550, 650], 1, [0, 14, 20], ['EPD', 10]],
  ['tessar', 'Tessar', 10, 5, ['N-SK15', 'F2', 'K10'], FDC5, 1, [0, 10, 20.5], ['f/#', 4.5]],
  ['double-gauss', 'Double Gauss', 13, 6, ['N-SSK2', 'N-SK2', 'F5', 'N-SK16'], FDC, 1, [0, 10, 14], ['f/#', 5]],
  ['petzval', 'Petzval', 11, 5, ['N-LAK12', 'SF4', 'LF5'], FDC5, 1, [0, 3.5, 7], ['f/#', 1.4]],
  ['triplet-telescope', 'Triplet Telescope', 8, 1, ['N-BK7', 'SF1'], FDC, 1, [0, 0.7, 1], ['f/#', 2.8]],
  ['heliar', 'Heliar', 11, 6, ['N-SK16', 'E-LLF6'], FDC5, 1, [0, 7, 10], ['f/#', 5]],
  ['erfle-eyepiece', 'Erfle Eyepiece', 11, 1, ['N-F2', 'L-BSL7', 'N-BAK2'], FDC, 1, [0, 14, 20], ['EPD', 4]],
  ['cemented-achromat', 'Cemented Achromat', 5, 1, ['N-BAK1', 'SF2'], FDC, 1, [0, 3.5, 5], ['f/#', 6]],
  ['telephoto', 'Telephoto', 11, 4, ['N-BK7', 'N-BASF2', 'N-ZK7', 'N-LAF33', 'SF1'], FDC, 1, [0, 7, 10], ['f/#', 5.6]],
  ['telescope-doublet', 'Telescope Doublet', 6, 1, ['N-BK7', 'SF2'], FDC, 1, [0, 0.7, 1], ['f/#', 8]],
  ['ir-triplet', 'Ir Triplet', 8, 1, ['Germanium', 'ZnSe'], [10600], 0, [0, 2.8, 4], ['f/#', 2]],
  ['navarro-eye', 'Navarro Eye', 7, 3, ['Cornea', 'AqueousHumor', 'CrystallineLens', 'VitreousHumor'], [543], 0, [0, 15, 30], ['EPD', 3.4]],
  ['objective-60x', 'Objective 60x', 19, 5, ['N-FK51', 'J-LLF2', 'N-CAF2', 'SF5', 'N-KZFS4', 'N-SK11'], FDC, 1, [0, 0.7, 1], ['f/#', 0.9]],
  ['hubble', 'Hubble', 5, 2, ['MIRROR'], [550], 0, [0, 0.15], ['EPD', 2400]],
  ['uv-projection', 'Uv Projection', 44, 20, ['SiO2_248nm'], [248], 0, [0, 32, 48], ['EPD', 220]],
];

test('all fifteen sample designs load, trace and draw without warnings', async () => {
  const ctx = await openEditor(browser, server.url);
  const { page } = ctx;
  await page.evaluate(() => {
    const el = document.getElementById('status-ready-text');
    window.__statusLog = [];
    new MutationObserver(() => window.__statusLog.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  });
  // Units are reset: presets are millimetres.
  await page.evaluate(() => { window.kestrum.systemState.units = 'in'; });
  const history = await page.evaluate(() => window.kestrum.historyStack.length);
  for (const [key, title, rowCount, stopRow, glasses, wls, primary, fields, [aptType, aptValue]] of PRESET_TABLE) {
    await run(ctx, (k) => window.kestrum.loadPreset(k), key);
    await idle(ctx);
    const got = await page.evaluate(() => {
      const k = window.kestrum;
      const s = k.systemState;
      return {
        rows: k.surfaceData.length, stop: k.surfaceData.findIndex((r) => r.isSto),
        glasses: [...new Set(k.surfaceData.map((r) => r.glass).filter((g) => g))],
        wls: s.wavelengths, primary: s.primaryWavelength, fields: s.fields, apt: [s.apertureType, s.apertureValue],
        units: s.units, dirty: k._isDirty, fieldType: s.fieldType, objectNA: s.objectNA,
        spot: (k._cachedSpot?.fields?.[0]?.per_wavelength ?? []).map((w) => w.n_valid),
      };
    });
    assert.equal(got.rows, rowCount, `${key} rows`);
    assert.equal(got.stop, stopRow, `${key} stop row`);
    assert.deepEqual(got.glasses.sort(), [...glasses].sort(), `${key} glasses`);
    assert.deepEqual([got.wls, got.primary, got.fields, got.apt], [wls, primary, fields, [aptType, aptValue]], `${key} settings`);
    assert.equal(got.units, 'mm');
    assert.equal(got.dirty, false, `${key} is saved`);
    assert.equal(got.spot.length, wls.length, `${key} spot per wavelength`);
    assert.ok(got.spot.every((n) => n > 0), `${key} axial spot has rays at every wavelength: ${got.spot}`);
    assert.equal(await warning(page), '', `${key} crossed`);
    assert.ok((await page.evaluate(() => window.__statusLog)).includes(`Loaded: ${title}`), `${key} status`);
    if (key === 'uv-projection') assert.deepEqual([got.fieldType, got.objectNA], ['object_height', 0.133]);
    else assert.deepEqual([got.fieldType, got.objectNA], ['angle', null]);
    if (aptType === 'f/#') {
      // The stop follows the aperture once the first focal length is known.
      const [sd, efl] = await page.evaluate(() => [window.kestrum.surfaceData.find((r) => r.isSto).sd, window.kestrum._cachedParaxial.efl]);
      assert.ok(Math.abs(sd - efl / aptValue / 2) < 1e-6 * Math.max(1, sd), `${key} stop sd ${sd} for efl ${efl}`);
    }
    if (key === 'cooke-triplet') {
      assert.equal(await foValue(page, 'EFL'), '50.000 mm');
      assert.equal(await foValue(page, 'f/#'), 'f/5.00');
    }
    if (key === 'hubble') {
      assert.equal(await page.locator('#layout-svg .mirror-arm').count(), 2);
      assert.equal(await page.$eval('#layout-svg .mirror-arm', (e) => e.getAttribute('stroke')), '#C0C0C0');
      assert.equal(await foValue(page, 'Total Length'), '16185.230 mm');
      // Cassegrain by hand: f1 = 5520.011, secondary magnification 10.43 -> f = 57600.
      const efl = Math.abs(Number((await foValue(page, 'EFL')).split(' ')[0]));
      assert.ok(Math.abs(efl - 57600) < 300, `Hubble EFL ${efl}`);
      assert.equal(await foValue(page, 'f/#'), 'f/24.00');
    }
  }
  await run(ctx, () => window.kestrum.loadPreset('petzval'));
  assert.deepEqual(await page.evaluate(() => [window.kestrum.systemState.fieldType, window.kestrum.systemState.objectNA]), ['angle', null]);
  assert.equal(await page.evaluate(() => window.kestrum.historyStack.length), history, 'loading records no undo entry');
  await page.waitForFunction(() => document.getElementById('status-ready-text').textContent === 'Ready');
  assert.equal((await tableTexts(page)).length, 11);
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});
