// A wavefront too steep for any pupil grid the engine traces: the Cooke
// triplet preset with its second air gap opened from 6.008 to 12 mm spans
// some 90 waves, more than even 512 samples across the pupil resolve. The
// MTF, PSF, wavefront and summary panels say so instead of presenting
// figures drawn from it. (At 8.5 mm a grid of 505 resolves it: no notice.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { svgTexts } from './panels_helpers.mjs';
import {
  chartOf, placeMode, closePopups, retrace, cookeSession, pageErrors as errorsOf,
} from './diffraction_helpers.mjs';

let app;
const skip = cookeSession((s) => { ({ app } = s); });

const MESSAGE = 'Wavefront undersampled: diffraction results unreliable';

async function notices(locator) {
  return locator.locator('[data-role="undersampled"]').allTextContents();
}

async function setGap(thick) {
  await app.page.evaluate((t) => {
    window.kestrum.surfaceData[2].thick = t;
    window.kestrum.pushHistory();
  }, thick);
  await retrace(app);
}

test('the preset as it is: no notice anywhere', { skip }, async () => {
  const flags = await app.page.evaluate(() => window.kestrum._cachedWavefront.map((w) => w.undersampled));
  assert.deepEqual(flags, [false, false, false]);
  assert.deepEqual(await notices(app.page.locator('#mtf-legend')), []);
  for (const mode of ['wavefront', 'psf']) {
    const popup = await placeMode(app, mode);
    try {
      assert.deepEqual(await notices(popup), [], mode);
    } finally {
      await closePopups(app);
    }
  }
});

test('an undersampled wavefront: the panels show the notice instead of its figures', { skip }, async () => {
  await setGap(12);
  try {
    const answers = await app.page.evaluate(() => window.kestrum._cachedWavefront.map((w) => ({
      undersampled: w.undersampled, pv: w.opd_pv,
    })));
    assert.equal(answers[0].undersampled, true);
    assert.ok(answers[0].pv > 20, `P-V ${answers[0].pv} waves`);

    // MTF chart: only the curves of fields whose grid holds their wavefront.
    const chart = await chartOf(app.page.locator('#mtf-chart'));
    const kept = chart.datasets.map((d) => d.label).filter((l) => l !== 'Diff. Limit');
    const names = ['0°', '14.0°', '20.0°'];
    const expected = names.flatMap((n, i) => (answers[i].undersampled ? [] : [`${n} T`, `${n} S`]));
    assert.deepEqual(kept, expected);
    assert.deepEqual(await notices(app.page.locator('#mtf-legend')), [MESSAGE]);

    // Wavefront panel: the map stays, the Strehl is not shown.
    let popup = await placeMode(app, 'wavefront');
    try {
      assert.deepEqual(await notices(popup), [MESSAGE]);
      const strehl = (await svgTexts(popup)).find((t) => t.role === 'stat-value' && t.for === 'Strehl');
      assert.equal(strehl.text, '—');
      assert.equal(await popup.locator('[data-role="opd-cells"]').count(), 1);
    } finally {
      await closePopups(app);
    }

    // Strehl table: no figure for the field, the notice as its tooltip.
    await app.page.evaluate(() => { window.kestrum.showStrehlModal(); });
    const first = app.page.locator('#modal-body tr[data-row="0"] [data-role="strehl"]');
    assert.deepEqual([await first.textContent(), await first.getAttribute('title')], ['—', MESSAGE]);
    await app.page.click('#modal-ok');

    // Summary: the field's row keeps its wavefront RMS but shows no Strehl.
    popup = await placeMode(app, 'summary');
    try {
      const cell = popup.locator('g[data-field-row="0"] [data-role="strehl"]');
      const shown = await cell.evaluate((t) => [t.firstChild.nodeValue, t.querySelector('title')?.textContent]);
      assert.deepEqual(shown, ['—', MESSAGE]);
      const opd = await popup.locator('g[data-field-row="0"] [data-role="opd"]').textContent();
      assert.ok(Number(opd) > 1, `wavefront RMS ${opd} waves`);
    } finally {
      await closePopups(app);
    }

    // PSF panel: no image, no Strehl.
    popup = await placeMode(app, 'psf');
    try {
      assert.deepEqual(await notices(popup), [MESSAGE]);
      assert.equal(await popup.locator('[data-role="psf-pixels"]').count(), 0);
      assert.match(await popup.locator('[data-role="psf-info"]').textContent(), /Strehl: —/);
    } finally {
      await closePopups(app);
    }
  } finally {
    await setGap(6.00755);
  }
  assert.deepEqual(await notices(app.page.locator('#mtf-legend')), []);
  assert.deepEqual(errorsOf(app), []);
});
