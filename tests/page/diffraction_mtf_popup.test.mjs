// The MTF chart in a pop-up at 1280 × 720 on the Cooke triplet: a redraw that
// reaches the chart while its first drawing is still animating (new answers,
// a method chosen in the pop-up, a size change) must leave on the canvas what a fresh draw
// of the same chart gives, and the curves must start at MTF 1 (every MTF is
// 1 at zero frequency, whatever the method).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { settled, frames } from './panels_helpers.mjs';
import { presetSession, placeMode, closePopups, pageErrors } from './diffraction_helpers.mjs';

let app;
const skip = presetSession('cooke-triplet', (s) => { ({ app } = s); }, { viewport: { width: 1280, height: 720 } });

// Redraws that arrive while the pop-up's chart runs its entry animation.
const TRIGGERS = {
  'new answers': (page) => page.evaluate(() => window.kestrum.updateAnalysisPanels()),
  'method chosen in the pop-up': (page) => page.click('.popup-panel[data-analysis-mode="mtf"] .mtf-method-btn.active'),
  'pop-up resized': (page) => page.evaluate(() => {
    const p = document.querySelector('.popup-panel[data-analysis-mode="mtf"]');
    p.style.height = `${p.getBoundingClientRect().height + 40}px`;
  }),
};

// What the canvas shows: the topmost curve pixel just right of the zero
// frequency, as an MTF value read through the chart's y scale, and the share
// of pixels that change when the same chart is drawn afresh.
function readCanvas(canvas) {
  const chart = window.Chart.getChart(canvas);
  const ratio = chart.currentDevicePixelRatio;
  const ctx = canvas.getContext('2d');
  const shown = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
  const { top, bottom } = chart.chartArea;
  const x0 = chart.scales.x.getPixelForValue(0);
  let topmost = null;
  for (let x = Math.round((x0 + 2) * ratio); x <= Math.round((x0 + 5) * ratio); x += 1) {
    for (let y = Math.floor((top - 3) * ratio); y < bottom * ratio; y += 1) {
      const i = 4 * (y * canvas.width + x);
      // Curves are bright; background, grid and axis lines are dark greys.
      if (Math.max(shown[i], shown[i + 1], shown[i + 2]) > 110) {
        if (topmost === null || y < topmost) topmost = y;
        break;
      }
    }
  }
  chart.stop();
  chart.update('none');
  const fresh = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
  let changed = 0;
  for (let i = 0; i < shown.length; i += 4) {
    if (Math.abs(shown[i] - fresh[i]) + Math.abs(shown[i + 1] - fresh[i + 1]) + Math.abs(shown[i + 2] - fresh[i + 2]) > 24) changed += 1;
  }
  return {
    start: topmost === null ? null : chart.scales.y.getValueForPixel(topmost / ratio),
    changed: changed / (shown.length / 4),
    labels: chart.data.datasets.map((d) => d.label),
  };
}

test('MTF pop-up: redrawn during its first drawing, it shows what a fresh draw gives', { skip }, async () => {
  const { page } = app;
  const cases = [
    ['fft', 'new answers', '0° T'],
    ['fft', 'method chosen in the pop-up', '0° T'],
    ['huygens', 'method chosen in the pop-up', 'T 0°'],
    ['huygens', 'pop-up resized', 'T 0°'],
    ['geometric', 'new answers', 'T 0°'],
    ['geometric', 'method chosen in the pop-up', 'T 0°'],
    ['polychromatic', 'method chosen in the pop-up', 'T 0°'],
  ];
  const faults = [];
  try {
    for (const [method, trigger, firstCurve] of cases) {
      const what = `${method}, ${trigger}`;
      await page.evaluate((m) => window.kestrum.setMtfMethod(m), method);
      await settled(app);
      const popup = await placeMode(app, 'mtf');
      await TRIGGERS[trigger](page);
      await settled(app);
      await page.mouse.move(0, 0);
      const canvas = popup.locator('canvas');
      await canvas.evaluate((c) => new Promise((resolve) => {
        const done = () => (window.Chart.animator.running(window.Chart.getChart(c)) ? requestAnimationFrame(done) : resolve());
        done();
      }));
      await frames(page, 2);
      const seen = await canvas.evaluate(readCanvas);
      if (!seen.labels.includes(firstCurve)) faults.push(`${what}: the method's curves are not drawn (${seen.labels})`);
      if (!(seen.start > 0.93 && seen.start < 1.03)) faults.push(`${what}: curves start at ${seen.start}`);
      if (!(seen.changed < 0.002)) faults.push(`${what}: ${(100 * seen.changed).toFixed(2)} % of the pixels differ from a fresh draw`);
      await closePopups(app);
    }
  } finally {
    await closePopups(app);
    await page.evaluate(() => window.kestrum.setMtfMethod('fft'));
  }
  assert.deepEqual(faults, []);
  assert.deepEqual(pageErrors(app), []);
});
