// At 1280 × 720 every control is reachable and every label readable: windows
// open below the ribbon (its Stop stays in reach), the forms show whole, no
// drawn text lies over another, and every axis and value carries its unit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { expectNoErrors } from './harness.mjs';
import { unreachable } from './shell_windows_helpers.mjs';
import { readoutsForFile, loadSample, popup, closePopups, drawnTexts, unreadable } from './readouts_helpers.mjs';

const held = readoutsForFile({ before, after });

// Whether the ribbon's Stop (Optimization tab) is the element at its centre.
async function stopUncovered(page) {
  return page.evaluate(() => {
    const stop = [...document.querySelectorAll('#ribbon-body button, #ribbon-body [data-label]')]
      .find((b) => b.offsetParent !== null && b.textContent.trim() === 'Stop');
    if (!stop) return 'no Stop in view';
    const r = stop.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return stop.contains(hit) ? true : `covered by ${hit?.closest('.popup-panel')?.dataset.analysisMode ?? hit?.tagName}`;
  });
}

// [sample, window, what to do in it first]
const WINDOWS = [
  ['cooke-triplet', 'opt-studio', null],
  ['cooke-triplet', 'opt-studio', (w) => w.locator('.os-add').click()],
  ['cooke-triplet', 'merit-function', (w) => w.locator('.mf-add').click()],
  ['cooke-triplet', 'variables', null],
  ['uv-projection', 'variables', null],
  ['cooke-triplet', 'tol-studio', null],
  ['cooke-triplet', 'opt-de', null],
  ['uv-projection', 'aperture', null],
];

test('windows open below the ribbon and show every control whole', async () => {
  const { page, context, errors } = await held.open();
  await page.locator('#ribbon-tabs >> text=Optimization').click();
  let loaded = null;
  for (const [sample, mode, act] of WINDOWS) {
    if (sample !== loaded) { await loadSample(page, sample); loaded = sample; }
    const win = await popup(page, mode);
    if (act) await act(win);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const what = `${mode}${act ? ' with its form' : ''} (${sample})`;
    assert.equal(await stopUncovered(page), true, what);
    assert.deepEqual(await win.evaluate(unreachable), [], what);
    // Nothing wider than the window: no column needs a sideways scroll.
    const [scrollW, clientW] = await win.locator('.popup-content').evaluate((c) => [c.scrollWidth, c.clientWidth]);
    assert.ok(scrollW <= clientW + 1, `${what}: ${scrollW} px of content in ${clientW}`);
    await closePopups(page);
  }
  expectNoErrors(errors);
  await context.close();
});

// [sample, analysis]: drawings whose texts must each stand clear.
const DRAWINGS = [
  ['cooke-triplet', 'spot-grid'], ['cooke-triplet', 'ray-fan'], ['cooke-triplet', 'seidel'],
  ['cooke-triplet', 'chromatic'], ['cooke-triplet', 'distortion'], ['cooke-triplet', 'through-focus-psf'],
  ['uv-projection', 'distortion'], ['uv-projection', 'spot-grid'], ['uv-projection', 'through-focus-psf'],
];

test('no drawn label lies over another or outside its drawing', async () => {
  const { page, context, errors } = await held.open();
  let loaded = null;
  for (const [sample, mode] of DRAWINGS) {
    if (sample !== loaded) { await loadSample(page, sample); loaded = sample; }
    const win = await popup(page, mode);
    assert.deepEqual(await unreadable(win), [], `${mode} (${sample})`);
    await closePopups(page);
  }
  expectNoErrors(errors);
  await context.close();
});

// [analysis, data-role, what each such text must read like]
const UNITS = [
  ['ray-fan', 'scale', /^-?[\d.]+ µm$/],
  ['ray-fan', 'scale-neg', /^-[\d.]+ µm$/],
  ['spot-grid', 'rms', /^[\d.]+ µm$/],
  ['spot-grid', 'scale', /^±\S+ mm$/],
  ['seidel', 'sums-head', /^Seidel Sums \(mm\)$/],
];

test('every axis and value carries its unit', async () => {
  const { page, context, errors } = await held.open();
  await loadSample(page, 'cooke-triplet');
  for (const [mode, role, pattern] of UNITS) {
    const win = await popup(page, mode);
    const texts = (await drawnTexts(win)).filter((t) => t.role === role).map((t) => t.text);
    assert.ok(texts.length > 0, `${mode}: no ${role}`);
    for (const t of texts) assert.match(t, pattern, `${mode} ${role}`);
    await closePopups(page);
  }
  // The chromatic wavelength axis has ticks, in µm, inside the plotted range.
  const chrom = await popup(page, 'chromatic');
  const range = await page.evaluate(() => {
    const w = window.kestrum._cachedChromatic.focal_shift_wavelengths;
    return [Math.min(...w), Math.max(...w)];
  });
  const ticks = (await drawnTexts(chrom)).filter((t) => t.role === 'x-tick').map((t) => Number(t.text));
  assert.ok(ticks.length >= 3, String(ticks));
  for (const t of ticks) assert.ok(t >= range[0] - 1e-9 && t <= range[1] + 1e-9, `${t} in ${range}`);
  await closePopups(page);
  // The studio's values: lengths with their unit, spot operands named as the spot diagram names its figure.
  const studio = await popup(page, 'opt-studio');
  const varValues = await studio.locator('.os-var span[style*="flex:1"] > span').allTextContents();
  assert.ok(varValues.filter((v) => v !== '∞').every((v) => / mm$/.test(v) || /e[+-]\d+$/.test(v)), varValues.join(', '));
  await page.waitForFunction(() => / mm /.test(document.querySelector('.os-op-val')?.textContent ?? ''));
  assert.match(await studio.locator('.os-op-val').first().textContent(), /^\S+ mm RMS \(550 nm\)$/);
  await closePopups(page);
  const vars = await popup(page, 'variables');
  assert.ok((await vars.locator('thead th').allTextContents()).includes('Radius (mm)'));
  await closePopups(page);
  expectNoErrors(errors);
  await context.close();
});

// What of a window's content shows inside the part of it in view: the
// selectors whose elements lie outside it.
function hiddenInWindow(popup, selectors) {
  const content = popup.querySelector('.popup-content');
  const box = content.getBoundingClientRect();
  const out = [];
  for (const selector of selectors) {
    const els = [...popup.querySelectorAll(selector)];
    if (els.length === 0) out.push(`${selector}: none`);
    for (const el of els) {
      const r = el.getBoundingClientRect();
      if (r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5 || r.left < box.left - 0.5 || r.right > box.right + 0.5) {
        out.push(`${selector} "${el.textContent.trim().slice(0, 24)}" at ${Math.round(r.top)}–${Math.round(r.bottom)} × ${Math.round(r.right)}`
          + ` outside ${Math.round(box.top)}–${Math.round(box.bottom)} × ${Math.round(box.right)}`);
      }
    }
  }
  return out;
}

// Five operands of every width: long types, fields and current values.
const MIXED_OPERANDS = [
  { kind: 'rms_spot', field_idx: null, surface_idx: null, target: 0, weight: 1, power: 2, direction: 'both' },
  { kind: 'geo_spot', field_idx: 2, surface_idx: null, target: 0.0123, weight: 10, power: 2, direction: 'max' },
  { kind: 'axial_color', field_idx: null, surface_idx: null, target: 0, weight: 1, power: 2, direction: 'max' },
  { kind: 'center_thickness', field_idx: null, surface_idx: 3, target: 1, weight: 1, power: 2, direction: 'min' },
  { kind: 'total_track', field_idx: null, surface_idx: null, target: 100, weight: 1, power: 2, direction: 'max' },
];

// [window, what to do before it opens, what to do in it, what must then be
// in view without the user scrolling or resizing]. Opened at the page's
// default pop-up size: a window grows to its content as far as the browser
// window lets it, and past that its content scrolls.
const FITTING = [
  ['system-properties', null, null, ['tr[data-row]']],
  ['merit-function', (ops) => { window.kestrum.optOperands = ops; return window.kestrum.refreshAll(); }, null, ['.mf-edit', '.mf-del', '.mf-add']],
  ['opt-dls', () => {
    for (const i of [1, 2, 3]) window.kestrum.surfaceData[i].radVar = { enabled: true, min: -1000, max: 1000 };
    window.kestrum.optOperands = [];
    window.kestrum.buildSurfaceTable();
  }, async (win) => {
    await win.locator('.opt-run').click();
    await win.locator('.opt-accept').waitFor();
  }, ['.opt-accept', '.opt-reject']],
];

test('a window shows its rows and buttons whole: it grows to its content, or scrolls them into view', async () => {
  const { page, context, errors } = await held.open();
  for (const [mode, before, act, whole] of FITTING) {
    await loadSample(page, 'cooke-triplet');
    if (before) {
      await page.evaluate(before, MIXED_OPERANDS);
      await page.waitForFunction(() => !!window.kestrum._cachedSpot);
    }
    const win = await popup(page, mode);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    if (act) await act(win);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.deepEqual(await win.evaluate(unreachable), [], mode);
    assert.deepEqual(await win.evaluate(hiddenInWindow, whole), [], `${mode}: in view`);
    const [scrollW, clientW] = await win.locator('.popup-content').evaluate((c) => [c.scrollWidth, c.clientWidth]);
    assert.ok(scrollW <= clientW + 1, `${mode}: ${scrollW} px of content in ${clientW}`);
    await closePopups(page);
  }
  expectNoErrors(errors);
  await context.close();
});

test('a DLS pop-up with room for its result keeps it in view by shrinking its chart, not by growing', async () => {
  const { page, context, errors } = await held.open({ viewport: { width: 1400, height: 900 } });
  await loadSample(page, 'cooke-triplet');
  const [, before, act] = FITTING.find(([mode]) => mode === 'opt-dls');
  await page.evaluate(before);
  const win = await popup(page, 'opt-dls');
  await act(win);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const [scrollH, clientH] = await win.locator('.popup-content').evaluate((c) => [c.scrollHeight, c.clientHeight]);
  assert.ok(scrollH <= clientH + 1, `${scrollH} px of content in ${clientH}`);
  assert.deepEqual(await win.evaluate(hiddenInWindow, ['.opt-accept', '.opt-reject', '.opt-chart']), []);
  expectNoErrors(errors);
  await context.close();
});
