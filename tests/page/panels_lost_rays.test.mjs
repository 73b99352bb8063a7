// Rays that cannot go on are lost where they stop: the Hubble telescope's
// chief ray past about 0.7° misses its curved image surface, and the field
// plots reach only the design's own field; the UV projection lens's rays
// lost inside it end there in the layout. At 1280 x 720.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useFirstUvProjection } from './first_uv_projection.mjs';
import {
  startPanelsServers, openPanelsApp, launchBrowser, loadPreset, nativeInvoke, placeAnalysis, svgTexts, haveKestrum, kestrumExe,
} from './panels_helpers.mjs';

const skip = haveKestrum() ? false : `${kestrumExe()} not built`;
let servers;
let browser;
let app;

before(async () => {
  if (skip) return;
  servers = await startPanelsServers();
  browser = await launchBrowser();
  app = await openPanelsApp(browser, servers, { viewport: { width: 1280, height: 720 } });
});

after(async () => {
  await browser?.close();
  await servers?.close();
});

// The Hubble's chief ray at field angle θ (degrees), traced here: through
// the primary's vertex (the stop), off the primary and the secondary (both
// conics), on to the image sphere. Answers its height there, or null when
// the line misses the sphere.
function hubbleChiefHeight(surfaces, theta) {
  const [, primary, secondary, image] = surfaces;
  const t = (theta * Math.PI) / 180;
  const reflect = (d, n) => {
    const k = 2 * (d[0] * n[0] + d[1] * n[1] + d[2] * n[2]);
    return [d[0] - k * n[0], d[1] - k * n[1], d[2] - k * n[2]];
  };
  // At the primary's vertex the normal is the axis.
  let d = reflect([0, Math.sin(t), Math.cos(t)], [0, 0, 1]);
  // Secondary, in its vertex frame: c (y² + (1 + k) z²) − 2z = 0 along p + s d.
  let p = [0, 0, -primary.thick];
  const c = 1 / secondary.radius;
  const ck = c * (1 + secondary.k);
  const a = c * d[1] * d[1] + ck * d[2] * d[2];
  const b = c * p[1] * d[1] + ck * p[2] * d[2] - d[2];
  const cc = c * p[1] * p[1] + ck * p[2] * p[2] - 2 * p[2];
  // Of the two crossings, the one on the branch through the vertex.
  const s = [1, -1].map((sign) => (-b + sign * Math.sqrt(b * b - a * cc)) / a)
    .sort((u, v) => Math.abs(p[2] + u * d[2]) - Math.abs(p[2] + v * d[2]))[0];
  p = [0, p[1] + s * d[1], p[2] + s * d[2]];
  const g = [0, 2 * c * p[1], 2 * ck * p[2] - 2];
  const len = Math.hypot(...g);
  d = reflect(d, g.map((v) => v / len));
  // The image sphere, its vertex `secondary.thick` on, its centre R beyond that.
  const centre = [0, 0, secondary.thick + image.radius];
  const e = [p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]];
  const h = e[0] * d[0] + e[1] * d[1] + e[2] * d[2];
  const disc = h * h - (e[0] ** 2 + e[1] ** 2 + e[2] ** 2 - image.radius ** 2);
  if (disc < 0) return null;
  // The crossing nearer the image vertex.
  const roots = [-h - Math.sqrt(disc), -h + Math.sqrt(disc)];
  const ys = roots.map((r) => [p[1] + r * d[1], p[2] + r * d[2] - secondary.thick]);
  return ys.sort((u, v) => Math.abs(u[1]) - Math.abs(v[1]))[0][0];
}

test('Hubble: the chief ray past the image sphere is lost; the field plots span the design field', { skip }, async () => {
  await loadPreset(app, 'hubble');
  const sent = app.state.invokes.filter((i) => i.name === 'distortion_curve').at(-1).args;
  // The design's largest field, not at least 1°.
  assert.equal(sent.maxField, 0.15);
  assert.equal(app.state.invokes.filter((i) => i.name === 'vignetting_map').at(-1).args.maxField, 0.15);
  assert.equal(app.state.invokes.filter((i) => i.name === 'seidel_aberrations').at(-1).args.fieldAngle, 0.15);
  const shown = await app.page.evaluate(() => window.kestrum._cachedDistortion);
  assert.equal(shown.field_angles_deg.at(-1), 0.15);
  assert.ok(shown.distortion_pct.every((v) => Number.isFinite(v) && Math.abs(v) < 1), JSON.stringify(shown.distortion_pct));

  // Asked as far as 1°, the engine loses the chief ray where a trace of it
  // misses the image sphere (|y| of the sphere's points is at most |R|).
  const wide = await nativeInvoke(servers, 'distortion_curve', { ...sent, maxField: 1.0, nPoints: 21 });
  for (const [i, theta] of wide.field_angles_deg.entries()) {
    if (theta === 0) continue;
    const y = hubbleChiefHeight(sent.surfaces, theta);
    if (y === null) {
      assert.equal(wide.actual_heights_mm[i], null, `${theta}°`);
      assert.equal(wide.distortion_pct[i], null, `${theta}°`);
    } else {
      assert.ok(Math.abs(wide.actual_heights_mm[i] - y) < 1e-6 * Math.abs(y), `${theta}°: ${wide.actual_heights_mm[i]} vs ${y}`);
    }
  }
  for (const theta of [0.75, 1.0]) assert.equal(hubbleChiefHeight(sent.surfaces, theta), null, `${theta}° misses`);
  assert.ok(hubbleChiefHeight(sent.surfaces, 0.15) !== null);

  // The distortion panel reads the design's field: no "Poor" grade from
  // angles the telescope never sees.
  const popup = await placeAnalysis(app, 'distortion');
  const texts = await svgTexts(popup);
  const max = texts.find((t) => t.role === 'max').text;
  const worst = Math.max(...shown.distortion_pct.map(Math.abs));
  assert.equal(max, `Max: ${worst.toFixed(2)}%`);
  assert.ok(!texts.some((t) => t.role === 'class' && /Poor/.test(t.text)), 'not graded poor');
});

test('UV Projection\'s first prescription: a ray lost inside the lens ends there in the layout', { skip }, async () => {
  await useFirstUvProjection(app.page);
  await loadPreset(app, 'uv-projection');
  const drawn = await app.page.evaluate(() => {
    const trace = window.kestrum._cachedTraceResult;
    const lines = [...document.querySelectorAll('#layout-svg polyline.ray')];
    return {
      fields: trace.fields.map((f) => f.rays.map((r) => ({ y: r.y, valid: r.valid_at }))),
      points: lines.map((l) => ({ field: Number(l.dataset.field), count: l.getAttribute('points').trim().split(' ').length })),
      fades: document.querySelectorAll('#layout-svg .ray-fade').length,
    };
  });
  assert.equal(drawn.fades, 0, 'no line goes on past a lost ray');
  let lost = 0;
  for (const [fi, rays] of drawn.fields.entries()) {
    const lines = drawn.points.filter((p) => p.field === fi);
    assert.equal(lines.length, rays.length, `field ${fi}: one line per ray`);
    rays.forEach((ray, k) => {
      // Points up to the surface where the ray was lost (kept there when it
      // met that surface) and none after it.
      const firstLost = ray.valid.indexOf(false);
      if (firstLost < 0) return;
      lost += 1;
      const kept = ray.y[firstLost] === null ? firstLost : firstLost + 1;
      assert.ok(ray.y.slice(firstLost + 1).every((y) => y === null), `field ${fi} ray ${k}: no heights after the loss`);
      assert.ok(lines[k].count <= kept, `field ${fi} ray ${k}: ${lines[k].count} points, lost at surface ${firstLost}`);
    });
  }
  assert.ok(lost > 0, 'some rays of the off-axis fields are lost');
});
