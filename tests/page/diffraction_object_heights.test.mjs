// The UV projection sample's first prescription (fields as object heights
// 0 / 32 / 48 mm, object 110.86 mm in front, object NA 0.133) at 1280 x 720:
// the diffraction panels ask about object points, label the fields in mm,
// and show no figure for a field whose pupil grid undersamples its wavefront
// (the off-axis fields at the page's grid: hundreds of waves).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { settled, svgTexts } from './panels_helpers.mjs';
import { useFirstUvProjection } from './first_uv_projection.mjs';
import {
  chartOf, placeMode, closePopups, sentOf, untilSent, pageErrors, presetSession,
} from './diffraction_helpers.mjs';

let app;
const skip = presetSession('uv-projection', (s) => { ({ app } = s); }, {
  viewport: { width: 1280, height: 720 }, prepare: useFirstUvProjection,
});

const MESSAGE = 'Wavefront undersampled: diffraction results unreliable';
const OBJECT = { fieldType: 'object_height', objectDist: 110.85884, objectNa: 0.133 };
const keysOf = (args) => ({ fieldType: args.fieldType, objectDist: args.objectDist, objectNa: args.objectNa });
const notices = (locator) => locator.locator('[data-role="undersampled"]').allTextContents();
const flags = () => app.page.evaluate(() => window.kestrum._cachedWavefront.map((w) => w.undersampled));

test('the off-axis fields are undersampled; no panel shows a figure for them', { skip }, async () => {
  const { page } = app;
  const under = await flags();
  assert.deepEqual(under.slice(1), [true, true]);

  // MTF chart: curves only of the fields whose grid holds their wavefront.
  const chart = await chartOf(page.locator('#mtf-chart'));
  const names = ['0 mm', '32.0 mm', '48.0 mm'];
  assert.deepEqual(chart.datasets.map((d) => d.label).filter((l) => l !== 'Diff. Limit'),
    names.flatMap((n, i) => (under[i] ? [] : [`${n} T`, `${n} S`])));
  assert.deepEqual(await notices(page.locator('#mtf-legend')), [MESSAGE]);

  // Wavefront panel: fields in mm; an undersampled field shows the notice, no Strehl.
  let popup = await placeMode(app, 'wavefront');
  try {
    const buttons = popup.locator('[data-role="field-picker"] button');
    assert.deepEqual(await buttons.allTextContents(), ['0 mm', '32 mm', '48 mm']);
    for (let i = 0; i < 3; i++) {
      await buttons.nth(i).click();
      const strehl = (await svgTexts(popup)).find((t) => t.role === 'stat-value' && t.for === 'Strehl');
      if (under[i]) {
        assert.deepEqual(await notices(popup), [MESSAGE], `field ${i}`);
        assert.equal(strehl.text, '—', `field ${i}`);
      } else {
        assert.deepEqual(await notices(popup), [], `field ${i}`);
        assert.match(strehl.text, /^\d+\.\d%$/);
      }
    }
  } finally {
    await closePopups(app);
  }

  // Strehl table and summary: a dash where the grid undersamples.
  await page.evaluate(() => { window.kestrum.showStrehlModal(); });
  for (let i = 0; i < 3; i++) {
    const text = await page.locator(`#modal-body tr[data-row="${i}"] [data-role="strehl"]`).textContent();
    assert.equal(text === '—', under[i], `Strehl table row ${i}: ${text}`);
  }
  await page.click('#modal-ok');
  popup = await placeMode(app, 'summary');
  try {
    for (let i = 0; i < 3; i++) {
      const text = await popup.locator(`g[data-field-row="${i}"] [data-role="strehl"]`).evaluate((t) => t.firstChild.nodeValue);
      assert.equal(text === '—', under[i], `summary row ${i}: ${text}`);
    }
  } finally {
    await closePopups(app);
  }

  // Through-focus PSF: no curve of an undersampled field, and the notice.
  popup = await placeMode(app, 'through-focus-psf');
  try {
    const drawn = await popup.locator('[data-role="curve"]').evaluateAll((c) => c.map((e) => Number(e.getAttribute('data-field'))));
    assert.deepEqual(drawn, [0, 1, 2].filter((i) => !under[i]));
    assert.deepEqual(await notices(popup), [MESSAGE]);
  } finally {
    await closePopups(app);
  }
  assert.deepEqual(pageErrors(app), []);
});

test('the PSF, through-focus and MTF requests name the object point', { skip }, async () => {
  const { page } = app;
  const under = await flags();

  // PSF of the first field; its Huygens image is asked with the field keys.
  let popup = await placeMode(app, 'psf');
  try {
    const info = await popup.locator('[data-role="psf-info"]').textContent();
    assert.match(info, /^0 mm {2}\|/);
    if (under[0]) assert.match(info, /Strehl: —/);
    const n = sentOf(app, 'huygens_psf').length;
    await popup.locator('[data-role="psf-huygens"]').click();
    await untilSent(app, 'huygens_psf', n + 1);
    assert.deepEqual(keysOf(sentOf(app, 'huygens_psf')[n].args), OBJECT);
  } finally {
    await closePopups(app);
  }

  // Through-focus MTF at the edge of the field: an object height, and no
  // best focus drawn from an undersampled grid.
  popup = await placeMode(app, 'through-focus-mtf');
  try {
    const role = (r) => popup.locator(`[data-role="${r}"]`);
    assert.deepEqual(await role('tf-field').locator('option').allTextContents(), ['0 mm', '32.0 mm', '48.0 mm']);
    const n = sentOf(app, 'through_focus_mtf').length;
    await role('tf-field').selectOption('48');
    await untilSent(app, 'through_focus_mtf', n + 1);
    const { args } = sentOf(app, 'through_focus_mtf').at(-1);
    assert.equal(args.fieldAngle, 48);
    assert.deepEqual(keysOf(args), OBJECT);
    assert.equal(await role('tf-status').textContent(), MESSAGE);
    assert.equal(await role('tf-best').textContent(), '');

    // On axis the steps near focus have their figures, traced finer than 32
    // samples where they need it; only those far out go without.
    const m = sentOf(app, 'through_focus_mtf').length;
    await role('tf-field').selectOption('0');
    await untilSent(app, 'through_focus_mtf', m + 1);
    assert.notEqual(await role('tf-status').textContent(), MESSAGE);
    assert.match(await role('tf-best').textContent(), /^Best focus: T=-?\d/);
    const curves = await chartOf(popup.locator('canvas'));
    const drawn = curves.datasets[0].data.filter((v) => Number.isFinite(v));
    assert.ok(drawn.length > 0 && drawn.some((v) => v > 0.1), JSON.stringify(curves.datasets[0].data));
  } finally {
    await closePopups(app);
  }

  // MTF by the Huygens method: the object point's cone for every field.
  const n = sentOf(app, 'compute_mtf_curves').length;
  await page.click('#mtf-method-btns [data-method="huygens"]');
  await untilSent(app, 'compute_mtf_curves', n + 1);
  await page.waitForFunction(() => document.getElementById('status-ready-text').textContent === 'Ready');
  await settled(app);
  assert.deepEqual(keysOf(sentOf(app, 'compute_mtf_curves').at(-1).args), OBJECT);
  const chart = await chartOf(page.locator('#mtf-chart'));
  const labels = chart.datasets.map((d) => d.label);
  for (const name of ['32.0 mm', '48.0 mm']) assert.ok(!labels.some((l) => l.includes(name)), `${name}: ${labels}`);
  assert.deepEqual(pageErrors(app), []);
});
