// Editor windows as a new user meets them: Apply in the aperture panel, the
// field fan's labels, whole glass names in the system tree, the eye model's
// layout.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer, launchBrowser, openApp, makeBackend, settle } from './bridge_helpers.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

test('aperture panel: one click on Apply saves the typed value and closes', async () => {
  const { page, context, errors } = await openApp(browser, server.url, { backend: makeBackend() });
  await page.evaluate(() => window.kestrum.createPopupPanel('aperture', 700, 400));
  const popup = page.locator('.popup-panel[data-analysis-mode="aperture"]');
  await popup.locator('.apt-value').fill('12.5');
  await popup.locator('.apt-apply').click();
  await page.waitForFunction(() => !document.querySelector('.popup-panel[data-analysis-mode="aperture"]'));
  const st = await page.evaluate(() => [window.kestrum.systemState.apertureType, window.kestrum.systemState.apertureValue]);
  assert.deepEqual(st, ['EPD', 12.5]);
  await settle(page);
  assert.deepEqual(errors, []);
  await context.close();
});

test('field fan: each field labelled at the end of its own line, inside the drawing', async () => {
  const { page, context, errors } = await openApp(browser, server.url, { backend: makeBackend() });
  const CASES = [[0, 7, 14], [0, 10, 20.5], [0, 30, 60, 90], [0, -20, 20], [0, 5, 10], [0, 3, 6, 8, 10, 12, 14]];
  for (const fields of CASES) {
    // Crowded fans may leave out a label; the three-field presets never do.
    const all = fields.length <= 4 && fields[1] >= 7;
    await page.evaluate((f) => {
      document.querySelectorAll('.popup-panel').forEach((p) => window.kestrum.closePopupPanel(p));
      window.kestrum.systemState.fields = f;
      window.kestrum.createPopupPanel('fields', 700, 400);
    }, fields);
    const got = await page.evaluate(() => {
      const svg = document.querySelector('.popup-panel[data-analysis-mode="fields"] svg.field-fan');
      const [,, W, H] = svg.getAttribute('viewBox').split(' ').map(Number);
      const ends = [...svg.querySelectorAll('circle')].map((c) => [Number(c.getAttribute('cx')), Number(c.getAttribute('cy'))]);
      const labels = [...svg.querySelectorAll('.field-fan-label')].map((t) => {
        const b = t.getBBox();
        return { text: t.textContent, box: [b.x, b.y, b.x + b.width, b.y + b.height] };
      });
      return { W, H, ends, labels };
    });
    if (all) assert.equal(got.labels.length, fields.length, `one label per field: ${fields}`);
    assert.ok(got.labels.length >= 2, `largest field and axis labelled: ${fields}`);
    fields.forEach((f, i) => {
      const label = got.labels.find((l) => l.text === `${f}°`);
      if (!all && !label) return;
      assert.ok(label, `label of ${f}°`);
      const [x0, y0, x1, y1] = label.box;
      assert.ok(x0 >= 0 && y0 >= 0 && x1 <= got.W && y1 <= got.H, `${f}° inside: ${label.box}`);
      // Nearest line end is this field's own.
      const cx = (x0 + x1) / 2;
      const cy = (y0 + y1) / 2;
      const dist = got.ends.map(([x, y]) => Math.hypot(x - cx, y - cy));
      assert.equal(dist.indexOf(Math.min(...dist)), i, `${f}° sits at its own line (${dist.map((d) => d.toFixed(1))})`);
      assert.ok(dist[i] < 24, `${f}° close to its line end (${dist[i].toFixed(1)})`);
    });
    for (let a = 0; a < got.labels.length; a++) {
      for (let b = a + 1; b < got.labels.length; b++) {
        const p = got.labels[a].box;
        const q = got.labels[b].box;
        assert.ok(!(p[0] < q[2] && q[0] < p[2] && p[1] < q[3] && q[1] < p[3]), `labels overlap: ${got.labels[a].text} ${got.labels[b].text}`);
      }
    }
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('system tree shows every glass name whole', async () => {
  const { page, context, errors } = await openApp(browser, server.url, { backend: makeBackend() });
  for (const key of ['navarro-eye', 'cooke-triplet']) {
    await page.evaluate((k) => window.kestrum.loadPreset(k), key);
    await settle(page);
    // Measured once the tree stands (a refresh rebuilds it).
    const measure = () => page.$$eval('#system-tree .tree-glass-tag, #system-tree .tree-glass', (els) => els.map((e) => {
      const row = e.closest('.tree-row').getBoundingClientRect();
      const r = e.getBoundingClientRect();
      return { text: e.textContent, cut: r.right > row.right + 0.5 || r.width < 1 };
    }));
    let tags = await measure();
    for (let i = 0; i < 20 && tags.some((t) => t.cut); i++) {
      await settle(page);
      tags = await measure();
    }
    assert.ok(tags.length > 0, key);
    for (const t of tags) assert.equal(t.cut, false, `${key}: ${t.text} is cut`);
    // The whole line is also the row's tooltip.
    const titles = await page.$$eval('#system-tree .tree-leaf', (els) => els.map((e) => e.title));
    if (key === 'navarro-eye') assert.ok(titles.some((t) => t.includes('AqueousHumor')), titles.join(' | '));
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('the eye model draws one element per surface pair, inside the frame', async () => {
  const { page, context, errors } = await openApp(browser, server.url, { backend: makeBackend() });
  await page.evaluate(() => window.kestrum.loadPreset('navarro-eye'));
  await settle(page);
  await page.evaluate(() => window.kestrum.frameAll());
  await settle(page);
  const got = await page.evaluate(() => {
    const frame = document.getElementById('layout-canvas-container').getBoundingClientRect();
    const outlines = [...document.querySelectorAll('#layout-svg .lens-outline, #layout-svg .image-plane')];
    const elems = new Set(outlines.map((o) => o.getAttribute('data-elem')).filter((e) => e !== null));
    const outside = outlines.filter((o) => {
      const r = o.getBoundingClientRect();
      return r.left < frame.left - 1 || r.right > frame.right + 1 || r.top < frame.top - 1 || r.bottom > frame.bottom + 1;
    }).map((o) => `${o.getAttribute('class')} ${o.getAttribute('data-elem')}`);
    return { elements: elems.size, outside };
  });
  // Cornea, aqueous (the iris inside it), crystalline lens, vitreous.
  assert.equal(got.elements, 4);
  assert.deepEqual(got.outside, []);
  const crossed = await page.$eval('#stat-lens-errors', (e) => (e.style.display === 'none' ? '' : e.textContent));
  assert.equal(crossed, '', 'no crossed surfaces');
  assert.deepEqual(errors, []);
  await context.close();
});
