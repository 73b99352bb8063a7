// A finite object as the page shows it (the UV projection sample, an object
// 110.85884 mm before the first surface, object-space NA 0.133, a 4:1
// reduction by design): magnification, object NA and the working F-number
// where the object is finite, no negative f/# or NA, the object's distance in
// the table, and through-focus ticks that read. At 1280 × 720.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { expectNoErrors } from './harness.mjs';
import { useFirstUvProjection } from './first_uv_projection.mjs';
import { readoutsForFile, loadSample, editDesign, popup, closePopups } from './readouts_helpers.mjs';

const held = readoutsForFile({ before, after });

const rowsOf = (box) => box.locator('tr[data-row]').evaluateAll((trs) => Object.fromEntries(trs.map((tr) => [
  tr.getAttribute('data-row'), tr.querySelector('[data-value]').textContent])));

test('System Properties: a finite object shows its distance, NA, magnification and the working F-number', async () => {
  const { page, context, errors } = await held.open();
  // At infinity: the plain first-order rows and no object section.
  let rows = await rowsOf(await popup(page, 'system-properties'));
  assert.ok('F-number' in rows && 'Numerical Aperture (NA)' in rows, Object.keys(rows).join(', '));
  assert.ok(!('Magnification' in rows) && !('Object Distance' in rows));
  await closePopups(page);

  await loadSample(page, 'uv-projection');
  rows = await rowsOf(await popup(page, 'system-properties'));
  // The prescription's object and the sample's 4:1 reduction.
  assert.equal(rows['Object Distance'], '110.8588 mm');
  assert.equal(rows['Object-Space NA'], '0.13300');
  const m = Number(rows.Magnification.replace('×', ''));
  assert.ok(Math.abs(m + 0.25) < 5e-4, rows.Magnification);
  // The working F-number is that of the image cone, 1/(2 NA′); paraxially
  // NA′ = NA/|m| = 0.532, a little more for the real rim ray.
  const na = Number(rows['Image-Space NA']);
  const F = Number(rows['Working F-number'].replace('f/', ''));
  assert.ok(na > 0.53 && na < 0.62, `NA′ ${na}`);
  assert.ok(Math.abs(F - 1 / (2 * na)) < 0.006, `f/${F} against NA′ ${na}`);
  assert.ok(!('F-number' in rows) && !('Numerical Aperture (NA)' in rows));
  expectNoErrors(errors);
  await context.close();
});

test('Aperture window: no negative f/# or NA, and the finite object\'s working aperture', async () => {
  const { page, context, errors } = await held.open();
  await useFirstUvProjection(page);
  await loadSample(page, 'uv-projection');
  const efl = await page.evaluate(() => window.kestrum._cachedParaxial.efl);
  assert.ok(efl < 0, 'the first prescription\'s focal length is negative');
  const win = await popup(page, 'aperture');
  const fnum = await win.locator('.apt-quadrant[data-type="f/#"] .apt-caption').textContent();
  const na = await win.locator('.apt-na-value').textContent();
  // EPD 220 mm: f/# = |EFL| / EPD and NA = sin(atan(EPD / (2 |EFL|))), both positive.
  assert.equal(fnum, `f/${(Math.abs(efl) / 220).toFixed(2)}`);
  assert.equal(na, Math.sin(Math.atan(220 / (2 * Math.abs(efl)))).toFixed(3));
  const finite = Object.fromEntries(await win.locator('.apt-finite-row').evaluateAll((rows) => rows.map((r) => [
    r.dataset.label, r.lastElementChild.textContent])));
  assert.equal(finite['Object-space NA'], '0.1330');
  assert.ok(/^-0\.2500×$/.test(finite.Magnification), finite.Magnification);
  assert.equal(finite['Working F-number'], `f/${(await page.evaluate(() => window.kestrum._cachedParaxial.fno)).toFixed(2)}`);
  // Apply stays in the window, which has grown to hold the panel.
  await page.waitForFunction(() => {
    const w = document.querySelector('.popup-panel[data-analysis-mode="aperture"]');
    return w && w.querySelector('.apt-apply').getBoundingClientRect().bottom <= w.getBoundingClientRect().bottom;
  }).catch(() => {});
  const apply = await win.locator('.apt-apply').boundingBox();
  const box = await win.boundingBox();
  assert.ok(apply.y + apply.height <= box.y + box.height, 'Apply inside the window');
  expectNoErrors(errors);
  await context.close();
});

// [object thickness, unit, Detail of the object row]
const OBJECT_DETAIL = [
  [Infinity, 'mm', 'Collimated'],
  [110.85884, 'mm', 'At 110.86 mm'],
  [25, 'cm', 'At 25.00 cm'],
];

test('the object row\'s Detail says where the object is, and stays in view', async () => {
  const { page, context, errors } = await held.open();
  await loadSample(page, 'uv-projection');
  for (const [thick, unit, detail] of OBJECT_DETAIL) {
    await editDesign(page, ([t, u]) => {
      window.kestrum.surfaceData[0].thick = t === null ? Infinity : t;
      window.kestrum.systemState.units = u;
    }, [Number.isFinite(thick) ? thick : null, unit]);
    const cell = page.locator('#surface-tbody tr[data-row-index="0"] .cell-detail');
    assert.equal(await cell.textContent(), detail, `${thick} ${unit}`);
    // The whole text inside the table's visible part.
    const [c, view] = await Promise.all([cell.boundingBox(), page.locator('#surface-table').evaluate((t) => {
      const r = t.closest('.table-scroll').getBoundingClientRect();
      return { x: r.x, width: r.width };
    })]);
    assert.ok(c.x + c.width <= view.x + view.width + 0.5, `${detail} clipped: ${c.x + c.width} > ${view.x + view.width}`);
  }
  expectNoErrors(errors);
  await context.close();
});

// The through-focus PSF marks ±2λF² (the quarter-wave depth), never as
// "−0µm": [sample, primary wavelength in nm].
const FOCUS_CASES = [['cooke-triplet', 550], ['uv-projection', 248]];

test('through-focus PSF: the depth marks read, however small', async () => {
  const { page, context, errors } = await held.open();
  for (const [key, nm] of FOCUS_CASES) {
    await loadSample(page, key);
    const F = await page.evaluate(() => window.kestrum._cachedParaxial.fno);
    const depthUm = 2 * nm * 1e-3 * F * F;
    const win = await popup(page, 'through-focus-psf');
    const marks = await win.locator('text[data-role="marker"]').allTextContents();
    const signed = marks.filter((t) => t !== 'Focus');
    assert.equal(signed.length, 2, marks.join(', '));
    for (const [text, sign] of [[signed[0], -1], [signed[1], 1]]) {
      const m = /^([+-])(\d+(?:\.\d+)?)µm$/.exec(text);
      assert.ok(m, `${key}: "${text}"`);
      assert.equal(m[1] === '-' ? -1 : 1, sign);
      const value = Number(m[2]);
      const digits = (m[2].split('.')[1] ?? '').length;
      assert.ok(value > 0, `${key}: "${text}" reads as zero`);
      assert.ok(Math.abs(value - depthUm) <= 0.5 * 10 ** -digits + 1e-9, `${key}: "${text}" for ±${depthUm} µm`);
    }
    await closePopups(page);
  }
  expectNoErrors(errors);
  await context.close();
});
