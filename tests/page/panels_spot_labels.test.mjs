// Spot diagram labels never print over each other, however narrow the panel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer, launchBrowser, openApp, makeBackend } from './bridge_helpers.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

// Five fields, three wavelengths, spots of a few micrometres.
function answer(nFields) {
  const fields = [];
  for (let f = 0; f < nFields; f++) {
    const per = [0.4861, 0.5876, 0.6563].map((wl, j) => {
      const r = 0.0012 * (f + 1) * (j + 1);
      const x = [0, r, -r, 0, 0];
      const y = [0, 0, 0, r, -r];
      return { x, y, rms_radius: 0.0123456 * (f + 1), geometric_radius: r, centroid_x: 0, centroid_y: 0, n_valid: 5, wavelength: wl };
    });
    fields.push({ field_angle: 3.5 * f, per_wavelength: per });
  }
  return { fields };
}

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

test('spot diagram labels stay apart from wide to narrow panels', async () => {
  const { page, context, errors } = await openApp(browser, server.url, { backend: makeBackend() });
  for (const [width, nFields] of [[900, 3], [520, 5], [360, 5], [240, 5]]) {
    const got = await page.evaluate(({ w, spot }) => {
      const el = document.createElement('div');
      Object.assign(el.style, { position: 'fixed', left: '0', top: '100px', width: `${w}px`, height: '260px', zIndex: 5000 });
      document.body.appendChild(el);
      window.kestrum._cachedSpot = spot;
      window.kestrum.renderAnalysisInEl(el, 'spot-diagram');
      const texts = [...el.querySelectorAll('text')].map((t) => {
        const r = t.getBoundingClientRect();
        return { role: t.getAttribute('data-role'), text: t.textContent, left: r.left, right: r.right, top: r.top, bottom: r.bottom };
      });
      const plots = [...el.querySelectorAll('g[data-field]')].map((g) => {
        const r = g.querySelector('rect').getBoundingClientRect();
        return { left: r.left, right: r.right };
      });
      el.remove();
      return { texts, plots };
    }, { w: width, spot: answer(nFields) });
    const texts = got.texts.filter((t) => t.text !== '');
    for (let a = 0; a < texts.length; a++) {
      for (let b = a + 1; b < texts.length; b++) {
        assert.ok(!overlaps(texts[a], texts[b]), `${width} px: "${texts[a].text}" over "${texts[b].text}"`);
      }
    }
    // Each plot keeps its labels inside its own frame.
    const feet = texts.filter((t) => t.role === 'rms' || t.role === 'scale');
    for (const t of feet) {
      assert.ok(got.plots.some((p) => t.left >= p.left - 0.5 && t.right <= p.right + 0.5), `${width} px: "${t.text}" leaves its plot`);
    }
    // Wide panels keep the full texts.
    if (width === 900) {
      assert.ok(texts.some((t) => /^RMS \(\d+(\.\d)? nm\) \S+ µm$/.test(t.text)), texts.map((t) => t.text).join('|'));
      assert.ok(texts.some((t) => t.role === 'scale' && t.text.endsWith(' mm')));
    }
    // The RMS figure survives down to the narrowest panel.
    assert.equal(texts.filter((t) => t.role === 'rms').length, nFields, `${width} px: one RMS label per plot`);
  }
  assert.deepEqual(errors, []);
  await context.close();
});
