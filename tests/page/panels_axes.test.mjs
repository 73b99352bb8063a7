// Chart axes that read right at 1280 × 720: every axis carries values, its
// ticks are told apart, and what a bar or curve shows, read back through the
// drawn tick labels alone, is the figure it stands for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { settled, frames, loadPreset, redraw } from './panels_helpers.mjs';
import { presetSession, placeMode, closePopups, pageErrors } from './diffraction_helpers.mjs';

let app;
const skip = presetSession('cooke-triplet', (s) => { ({ app } = s); }, { viewport: { width: 1280, height: 720 } });

// A value read at pixel `p` through two labelled ticks [pixel, value].
function through([p0, v0], [p1, v1], p) {
  return v0 + ((p - p0) / (p1 - p0)) * (v1 - v0);
}

// Tick labels: distinct texts, numbers in order.
function assertTicksApart(labels, what) {
  assert.ok(labels.length >= 3, `${what}: ${labels.length} ticks`);
  assert.equal(new Set(labels.map((l) => l.text)).size, labels.length, `${what}: ticks read alike: ${labels.map((l) => l.text)}`);
  for (const l of labels) assert.ok(Number.isFinite(l.value), `${what}: "${l.text}" is a number`);
}

test('tick labels: one number of digits per axis, the fewest that write every tick as it is', { skip }, async () => {
  const cases = [
    [[-0.05, 0, 0.05], ['-0.05', '0.00', '0.05']],
    [[0, 0.2, 0.4, 1], ['0.0', '0.2', '0.4', '1.0']],
    [[0, 10, 20], ['0', '10', '20']],
    [[0, 2.5, 5, 7.5], ['0.0', '2.5', '5.0', '7.5']],
    [[0.0006, 0.0008, 0.001], ['0.0006', '0.0008', '0.0010']],
    [[-0.0005, 0, 0.00025], ['-5.0e-4', '0', '2.5e-4']],
    [[0.1 + 0.2, 0.6], ['0.3', '0.6']],
    [[0, null, 1], ['0', '—', '1']],
  ];
  const got = await app.page.evaluate(async (c) => {
    const { tickLabels } = await import('./panels/draw.js');
    return c.map(([values]) => tickLabels(values));
  }, cases);
  cases.forEach(([values, want], i) => assert.deepEqual(got[i], want, String(values)));
});

test('Monte Carlo histogram: the tallest bar ends under the top of a labelled count axis', { skip }, async () => {
  // Tallest counts around the steps of the count axis, in both forms.
  const tallest = [1, 4, 5, 7, 10, 12, 31, 50, 199, 1000];
  for (const variant of ['studio', 'panel']) {
    for (const top of tallest) {
      const counts = [Math.floor(top / 4), top, Math.floor(top / 2), 1, 0, Math.ceil(top / 3)];
      const answer = {
        n_samples: counts.reduce((a, c) => a + c, 0), p90: 0.0185, nominal_merit: 0.01,
        hist_bins: counts.map((_, i) => 0.01 + 0.002 * i), hist_counts: counts,
      };
      const got = await app.page.evaluate(async ({ a, v }) => {
        const { drawMonteCarloChart } = await import('./tolerance/charts.js');
        const box = document.createElement('div');
        Object.assign(box.style, { position: 'fixed', left: '0', top: '0', width: '600px', height: '260px' });
        document.body.appendChild(box);
        drawMonteCarloChart(box, a, { variant: v });
        const axisTop = Number(box.querySelector('line').getAttribute('y1'));
        const axisBottom = Number(box.querySelector('line').getAttribute('y2'));
        const bars = [...box.querySelectorAll('.tol-hist-bar')].map((r) => ({
          y: Number(r.getAttribute('y')), h: Number(r.getAttribute('height')),
        }));
        const ticks = [...box.querySelectorAll('.tol-ytick')].map((t) => ({ text: t.textContent, y: Number(t.getAttribute('y')) - 3 }));
        const caption = box.querySelector('.tol-ycaption')?.textContent ?? null;
        box.remove();
        return { axisTop, axisBottom, bars, ticks, caption };
      }, { a: answer, v: variant });
      const what = `${variant}, tallest ${top}`;
      assert.equal(got.caption, 'Count', what);
      const labels = got.ticks.map((t) => ({ ...t, value: Number(t.text) }));
      assertTicksApart(labels, what);
      assert.ok(labels.every((l) => Number.isInteger(l.value)), `${what}: whole counts ${got.ticks.map((t) => t.text)}`);
      assert.ok(labels.length <= 6, `${what}: ${labels.length} ticks`);
      assert.equal(labels[0].value, 0, what);
      const last = labels.at(-1);
      assert.ok(last.value > top, `${what}: the axis ends at ${last.value}`);
      // The studio leaves empty bins out; the panel draws them flat.
      const { bars } = got;
      const shown = counts.filter((c) => variant === 'panel' || c > 0);
      assert.equal(bars.length, shown.length, what);
      const tallestBar = Math.min(...bars.map((b) => b.y));
      assert.ok(tallestBar > got.axisTop + 1, `${what}: tallest bar top ${tallestBar} under the axis top ${got.axisTop}`);
      bars.forEach((b, i) => {
        const read = through([labels[0].y, 0], [last.y, last.value], b.y);
        assert.ok(Math.abs(read - shown[i]) < 0.02 * top + 0.05, `${what}: bar of ${shown[i]} reads ${read}`);
      });
    }
  }
  // The cumulative form names its own axis.
  const cdf = await app.page.evaluate(async () => {
    const { drawMonteCarloChart } = await import('./tolerance/charts.js');
    const box = document.createElement('div');
    Object.assign(box.style, { position: 'fixed', width: '600px', height: '260px' });
    document.body.appendChild(box);
    drawMonteCarloChart(box, { n_samples: 3, hist_bins: [0.01, 0.02], hist_counts: [1, 2] }, { cdf: true, variant: 'panel' });
    const caption = box.querySelector('.tol-ycaption')?.textContent;
    box.remove();
    return caption;
  });
  assert.equal(cdf, 'Cumulative');
});

test('tolerance sensitivity bars: ticks told apart; each bar reads as its worst case', { skip }, async () => {
  // Worst cases in mm; the axis is in µm.
  const worst = [[0.000004, 0.0000015], [0.0003, 0.00011], [0.0012, 0.0007], [0.047, 0.002]];
  for (const variant of ['studio', 'panel', 'inverse']) {
    for (const pair of worst) {
      const answer = { rows: pair.map((w, i) => ({ name: `S${i + 1} Radius`, worst_case: w })) };
      const got = await app.page.evaluate(async ({ a, v }) => {
        const { drawSensitivityChart } = await import('./tolerance/charts.js');
        const box = document.createElement('div');
        Object.assign(box.style, { position: 'fixed', left: '0', top: '0', width: '500px', height: '200px' });
        document.body.appendChild(box);
        drawSensitivityChart(box, a, v);
        const ticks = [...box.querySelectorAll('.tol-tick')].map((t) => ({ text: t.textContent, x: Number(t.getAttribute('x')) }));
        const bars = [...box.querySelectorAll('.tol-bar')].map((r) => Number(r.getAttribute('x')) + Number(r.getAttribute('width')));
        box.remove();
        return { ticks, bars };
      }, { a: answer, v: variant });
      const what = `${variant}, worst ${pair[0]} mm`;
      const labels = got.ticks.map((t) => ({ ...t, value: Number(t.text) }));
      assertTicksApart(labels, what);
      const last = labels.at(-1);
      got.bars.forEach((end, i) => {
        const read = through([labels[0].x, labels[0].value], [last.x, last.value], end);
        const want = pair[i] * 1000;
        // (the panel draws a bar at least 1 px long)
        assert.ok(Math.abs(read - want) < 0.01 * want + (last.value / (last.x - labels[0].x)), `${what}: bar ${i} reads ${read} µm for ${want}`);
      });
    }
  }
});

// Labels, value ticks and bars of the open Seidel pop-up.
const seidelDrawing = (popup) => popup.locator('svg').first().evaluate((svg) => {
  const labels = [...svg.querySelectorAll('[data-role="group-label"]')].map((t) => {
    const b = t.getBBox();
    return { text: t.textContent, left: b.x, right: b.x + b.width };
  });
  const ticks = [...svg.querySelectorAll('[data-role="value-tick"]')].map((t) => ({ text: t.textContent, y: Number(t.getAttribute('y')) - 3 }));
  const groups = [...svg.querySelectorAll('g[data-group]')].map((g) => [...g.querySelectorAll('rect')].map((r) => ({
    y: Number(r.getAttribute('y')), h: Number(r.getAttribute('height')), fill: r.getAttribute('fill'),
  })));
  return { labels, ticks, groups };
});

const TERM_COLOURS = { si: '#4a9eff', sii: '#66BB6A', siii: '#FFA726', siv: '#AB47BC', sv: '#EF5350' };

test('Seidel chart: a value axis, surface labels apart, bars that read as their coefficients', { skip }, async () => {
  for (const [sample, surfaces] of [['cooke-triplet', 7], ['uv-projection', 43]]) {
    await loadPreset(app, sample);
    const popup = await placeMode(app, 'seidel');
    try {
      await settled(app);
      const seidel = await app.page.evaluate(() => window.kestrum._cachedSeidel);
      const got = await seidelDrawing(popup);
      assert.equal(got.groups.length, surfaces, sample);
      assert.equal(got.labels[0].text, 'S1', sample);
      if (surfaces === 7) assert.deepEqual(got.labels.map((l) => l.text), ['S1', 'S2', 'S3', 'S4', 'S5', 'S6', 'S7']);
      got.labels.slice(1).forEach((l, i) => {
        assert.ok(l.left >= got.labels[i].right + 1, `${sample}: ${got.labels[i].text} and ${l.text} touch`);
      });
      const labels = got.ticks.map((t) => ({ ...t, value: Number(t.text) }));
      assertTicksApart(labels, `${sample} value axis`);
      const zero = labels.find((l) => l.value === 0);
      const end = labels.at(0);
      assert.ok(zero && end.value !== 0, `${sample}: ticks ${got.ticks.map((t) => t.text)}`);
      // The largest coefficient of the sample, read back from its bar.
      let big = { v: 0 };
      seidel.per_surface.forEach((s, i) => {
        for (const key of Object.keys(TERM_COLOURS)) if (Math.abs(s[key]) > Math.abs(big.v)) big = { v: s[key], i, key };
      });
      const bar = got.groups[big.i].find((r) => r.fill === TERM_COLOURS[big.key]);
      const tip = big.v > 0 ? bar.y : bar.y + bar.h;
      const read = through([zero.y, 0], [end.y, end.value], tip);
      assert.ok(Math.abs(read / big.v - 1) < 0.02, `${sample}: S${big.i + 1} ${big.key} ${big.v} reads ${read}`);
    } finally {
      await closePopups(app);
    }
  }
  await loadPreset(app, 'cooke-triplet');
});

test('distortion: ticks told apart; the curve read through them reaches the table\'s figure', { skip }, async () => {
  const cooke = await app.page.evaluate(() => window.kestrum._cachedDistortion);
  const made = (edge) => ({
    field_angles_deg: [0, 5, 10, 15, 20], distortion_pct: [0, 0.06, 0.25, 0.56, 1].map((f) => f * edge),
    actual_heights_mm: [0, 1, 2, 3, 4], ideal_heights_mm: [0, 1, 2, 3, 4], efl_mm: 50,
  });
  // The Cooke's own curve (±0.05 % ticks), then edges of other sizes and signs.
  const cases = [['Cooke triplet', cooke], ['-3.7 %', made(-3.7)], ['0.0004 %', made(0.0004)], ['12 %', made(12)], ['-0.26 %', made(-0.26)]];
  const popup = await placeMode(app, 'distortion');
  try {
    for (const [what, answer] of cases) {
      await app.page.evaluate((a) => { window.kestrum._cachedDistortion = a; }, answer);
      await redraw(app);
      const got = await popup.locator('svg').first().evaluate((svg) => {
        const d = svg.querySelector('[data-role="curve"]').getAttribute('d');
        const xs = [...d.matchAll(/[ML]([-\d.]+) /g)].map((m) => Number(m[1]));
        return {
          ticks: [...svg.querySelectorAll('[data-role="tick"]')].map((t) => ({ text: t.textContent, x: Number(t.getAttribute('x')) })),
          endX: xs.at(-1),
          max: svg.querySelector('[data-role="max"]').textContent,
        };
      });
      const labels = got.ticks.map((t) => ({ ...t, value: Number(t.text.replace('%', '')) }));
      assertTicksApart(labels, what);
      const zero = labels.find((l) => l.value === 0);
      const far = labels.at(-1);
      const edge = answer.distortion_pct.at(-1);
      const read = through([zero.x, 0], [far.x, far.value], got.endX);
      assert.ok(Math.abs(read / edge - 1) < 0.01, `${what}: the curve ends at ${read} %, the answer at ${edge} %`);
    }
  } finally {
    await app.page.evaluate((a) => { window.kestrum._cachedDistortion = a; }, cooke);
    await closePopups(app);
  }
});

test('MTF axes end at 1 and read 0.0 … 1.0', { skip }, async () => {
  const { page } = app;
  const want = ['0.0', '0.2', '0.4', '0.6', '0.8', '1.0'];
  const axisOf = (canvas) => canvas.evaluate((c) => {
    const y = window.Chart.getChart(c).scales.y;
    return { max: y.max, labels: y.ticks.map((t) => t.label) };
  });
  const focus = await placeMode(app, 'through-focus-mtf');
  try {
    await focus.locator('[data-role="tf-compute"]').click();
    await page.waitForFunction(() => /lp\/mm/.test(document.querySelector('[data-role="tf-status"]')?.textContent ?? ''));
    await frames(page, 2);
    for (const [what, canvas] of [['right panel', page.locator('#mtf-chart')], ['through focus', focus.locator('canvas')]]) {
      const axis = await axisOf(canvas);
      assert.equal(axis.max, 1, what);
      assert.deepEqual(axis.labels, want, what);
    }
    // The through-focus curve stays inside its axis: an MTF is at most 1.
    const peak = await focus.locator('canvas').evaluate((c) => Math.max(...window.Chart.getChart(c).data.datasets[0].data));
    assert.ok(peak > 0.2 && peak <= 1, `peak ${peak}`);
  } finally {
    await closePopups(app);
  }
  assert.deepEqual(pageErrors(app), []);
});
