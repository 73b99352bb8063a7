// Labels drawn beside bars and lens elements never print over one another or
// over a title: the rules that place them, and the Zernike bars of the
// wavefront panel, the bars of the MTF at Frequency panel and the element
// labels of the 2D layout as drawn at 1280 × 720.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPreset, frames } from './panels_helpers.mjs';
import { presetSession, placeMode, closePopups, pageErrors } from './diffraction_helpers.mjs';
import { SMALL } from './shell_windows_helpers.mjs';

let app;
const skip = presetSession('cooke-triplet', (s) => { ({ app } = s); }, { viewport: SMALL });

// Pairs of boxes ({ x, y, w, h, name }) that intersect.
function collisions(boxes) {
  const out = [];
  for (let a = 0; a < boxes.length; a++) {
    for (let b = a + 1; b < boxes.length; b++) {
      const p = boxes[a];
      const q = boxes[b];
      if (p.x < q.x + q.w && q.x < p.x + p.w && p.y < q.y + q.h && q.y < p.y + p.h) out.push(`"${p.name}" × "${q.name}"`);
    }
  }
  return out;
}

test('the placing rules: a row spread apart, first free places, the Zernike layout at every size', { skip }, async () => {
  const got = await app.page.evaluate(async () => {
    const { spreadRow, placeLabels } = await import('./shell/label_fit.js');
    const { zernikeBarsLayout } = await import('./diffraction/zernike_bars.js');
    const rows = {
      apart: spreadRow([{ anchor: 10, width: 10 }, { anchor: 50, width: 10 }], 4),
      touching: spreadRow([{ anchor: 100, width: 10 }, { anchor: 106, width: 10 }], 4),
      unsorted: spreadRow([{ anchor: 106, width: 10 }, { anchor: 100, width: 10 }], 4),
      threeOnOne: spreadRow([{ anchor: 50, width: 10 }, { anchor: 50, width: 10 }, { anchor: 50, width: 10 }], 4),
    };
    const box = (x, y, w = 10, h = 10) => ({ x, y, w, h });
    const places = placeLabels([
      { boxes: [box(0, 0)] },
      { boxes: [box(5, 0), box(5, 20)] },
      { boxes: [box(5, 0), box(5, 20), box(45, 0)] },
      { boxes: [box(95, 0)] },
    ], { keepOut: [box(30, 0)], within: box(0, 0, 100, 40) });

    // The Zernike layout of three sets of coefficients over areas from the
    // narrowest a pop-up allows to a wide docked panel.
    const sets = {
      cooke: [-0.49, 0.01, -0.02, -0.16, 0.003, -0.01, 0.02, -0.004, 0.01, 0.005, 0.09],
      alike: [0.3, 0.31, 0.29, 0.3, -0.3, -0.31, -0.29, -0.3, 0.3, 0.3, 0.3],
      oneSign: [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1],
    };
    const areas = [];
    for (const width of [46, 90, 140, 170, 260, 420]) for (const height of [24, 40, 54, 90, 200]) areas.push({ width, height });
    const layouts = [];
    for (const [name, c] of Object.entries(sets)) {
      for (const { width, height } of areas) {
        const area = { x: 22, top: 100, width, bottom: 100 + height };
        const layout = zernikeBarsLayout(c, area);
        if (!layout) { layouts.push({ name, width, height, none: true }); continue; }
        const labels = [
          ...(layout.title ? [{ ...layout.title.box, name: layout.title.text }] : []),
          ...layout.terms.map((t) => ({ ...t.box, name: t.text })),
          ...layout.values.map((v) => ({ ...v.box, name: v.text })),
        ];
        const inside = (b) => b.x >= area.x - 0.01 && b.x + b.w <= area.x + area.width + 0.01
          && b.y >= area.top - 0.01 && b.y + b.h <= area.bottom + 0.01;
        layouts.push({
          name, width, height, labels, terms: layout.terms.map((t) => t.text), values: layout.values.map((v) => v.text),
          titleInside: !layout.title || inside(layout.title.box),
          valuesInside: layout.values.every((v) => inside(v.box)),
          bars: layout.bars.length,
        });
      }
    }
    return { rows, places, layouts };
  });

  // Apart labels stay on their anchors; touching ones move apart evenly, in
  // the order given; three on one anchor keep two of them.
  assert.deepEqual(got.rows.apart, [10, 50]);
  assert.deepEqual(got.rows.touching, [96, 110]);
  assert.deepEqual(got.rows.unsorted, [110, 96]);
  assert.deepEqual(got.rows.threeOnOne.filter((c) => c !== null), [43, 57]);
  // First free candidate inside the area, clear of the kept-out box.
  assert.deepEqual(got.places, [0, 1, 2, -1]);

  for (const l of got.layouts) {
    const at = `${l.name} in ${l.width} × ${l.height}`;
    if (l.none) { assert.ok(l.height <= 24, `${at}: nothing drawn`); continue; }
    assert.equal(l.bars, 11, at);
    assert.deepEqual(collisions(l.labels), [], at);
    assert.ok(l.titleInside && l.valuesInside, `${at}: a label leaves the area`);
    // Term names thin out evenly from Z1, all eleven when there is room.
    const step = l.terms.length > 1 ? Number(l.terms[1].slice(1)) - 1 : 11;
    assert.deepEqual(l.terms, Array.from({ length: Math.ceil(11 / step) }, (_, i) => `Z${1 + i * step}`), at);
    if (l.width >= 260) assert.equal(l.terms.length, 11, at);
  }
  // With room, every coefficient over 5 % of the largest shows its value.
  for (const l of got.layouts.filter((x) => x.width === 420 && x.height === 200)) {
    assert.equal(l.values.length, { cooke: 3, alike: 11, oneSign: 10 }[l.name], `${l.name}: ${l.values}`);
  }
  // Where a panel is smallest, the largest coefficient still shows its value.
  assert.ok(got.layouts.find((x) => x.name === 'cooke' && x.width === 140 && x.height === 54).values.includes('-0.49'));
});

// The drawn texts of a panel as boxes in window pixels.
const textBoxes = (root, selector) => root.evaluate((el, sel) => [...el.querySelectorAll(sel)].map((t) => {
  const r = t.getBoundingClientRect();
  return { x: r.left, y: r.top, w: r.width, h: r.height, name: t.textContent, role: t.getAttribute('data-role') };
}).filter((b) => b.name !== ''), selector);

async function resize(popup, width, height) {
  await popup.evaluate((p, [w, h]) => Object.assign(p.style, { width: `${w}px`, height: `${h}px` }), [width, height]);
  await frames(app.page, 3);
}

// Each case opens one drawing and answers its texts; `expect` checks what
// must show among them.
const CASES = [
  ['wavefront pop-up', 'cooke-triplet', async () => textBoxes(await placeMode(app, 'wavefront'), 'svg text'),
    (texts) => {
      assert.ok(texts.some((t) => t.name === 'Zernike coefficients (waves)'));
      assert.ok(texts.filter((t) => t.role === 'bar-label').length >= 6);
      assert.ok(texts.some((t) => t.role === 'bar-value' && t.name === '-0.49'), 'the largest coefficient shows its value');
    }],
  ['wavefront pop-up at its smallest', 'cooke-triplet', async () => {
    const popup = await placeMode(app, 'wavefront');
    await resize(popup, 240, 160);
    return textBoxes(popup, 'svg text');
  }, (texts) => assert.ok(texts.some((t) => t.role === 'bar-label'))],
  ['MTF at Frequency pop-up', 'cooke-triplet', async () => textBoxes(await placeMode(app, 'mtf-at-frequency'), 'svg text'),
    (texts) => assert.equal(texts.filter((t) => t.role === 'bar-value').length, 6, 'a value over each of the six bars')],
  ['MTF at Frequency pop-up at its smallest', 'cooke-triplet', async () => {
    const popup = await placeMode(app, 'mtf-at-frequency');
    await resize(popup, 240, 160);
    return textBoxes(popup, 'svg text');
  }, (texts) => assert.ok(texts.some((t) => t.role === 'bar-value'))],
  ['MTF at Frequency docked', 'cooke-triplet', async () => {
    await app.page.evaluate(() => window.kestrum.splitPanel('layout-panel', 'right', 'mtf-at-frequency'));
    await frames(app.page, 3);
    return textBoxes(app.page.locator('.dynamic-panel[data-analysis-mode="mtf-at-frequency"]'), 'svg text');
  }, (texts) => assert.equal(texts.filter((t) => t.role === 'bar-value').length, 6, 'a value over each of the six bars')],
  ['Telescope Doublet layout', 'telescope-doublet', async () => textBoxes(app.page.locator('#layout-lens-labels'), '.lens-label'),
    (texts) => assert.deepEqual(texts.map((t) => t.name), ['L1', 'L2'])],
];

test('labels drawn at 1280 × 720 do not cover one another', { skip }, async () => {
  for (const [name, preset, open, expect] of CASES) {
    await loadPreset(app, preset);
    const texts = await open();
    assert.deepEqual(collisions(texts), [], name);
    expect(texts);
    await closePopups(app);
    await app.page.evaluate(() => window.kestrum.resetLayout());
  }
  assert.deepEqual(pageErrors(app), []);
});
