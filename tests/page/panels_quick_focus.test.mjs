// Quick Focus: the best-focus request, the thickness written as one undo step
// (in the design's unit), the status texts, the paraxial fallback, and the
// cases where the design must stay untouched. At 1280 x 720.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { statusDuration } from './bridge_helpers.mjs';
import { useFirstUvProjection } from './first_uv_projection.mjs';
import { pauseClock, resumeClock, runClockUntil } from './harness.mjs';
import {
  startPanelsServers, openPanelsApp, launchBrowser, loadPreset, nativeInvoke, settled, haveKestrum, kestrumExe,
} from './panels_helpers.mjs';
import { plainSystem, discGrid, entrancePupilZ, objectCone } from './plain_trace.mjs';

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

beforeEach(() => { if (app) app.state.fakes = {}; });

// The last Quick Focus text the status bar showed since the last press (the
// bar itself may have returned to Ready while the refresh ran).
const status = () => app.page.evaluate(() => (window.__statusLog ?? [])
  .filter((e) => e.text.startsWith('Quick Focus')).at(-1)?.text ?? document.getElementById('status-ready-text').textContent);
const gapBeforeImage = () => app.page.evaluate(() => {
  const rows = window.kestrum.surfaceData;
  return rows[rows.findIndex((r) => r.isImg) - 1].thick;
});

// Presses Quick Focus on the ribbon and waits for its answer and refresh;
// answers the request sent. With `timed`, the page's clock stands from the
// press on, and `shownMs` is how long the result message stood before Ready
// on that clock.
async function pressQuickFocus({ timed = false } = {}) {
  await app.page.evaluate(() => {
    const el = document.getElementById('status-ready-text');
    window.__statusLog = [];
    if (window.__statusObserved) return;
    window.__statusObserved = true;
    new MutationObserver(() => window.__statusLog.push({ text: el.textContent, t: performance.now() }))
      .observe(el, { childList: true, characterData: true, subtree: true });
  });
  await app.page.click('.ribbon-tab[data-tab="construction"]');
  const before = app.state.invokes.length;
  if (timed) await pauseClock(app.page);
  await app.page.locator('#tab-construction button.ribbon-btn-sm', { has: app.page.locator('.ribbon-label', { hasText: /^Quick Focus$/ }) }).click();
  let shownMs = null;
  if (timed) {
    const text = await runClockUntil(app.page, () => (window.__statusLog ?? []).map((e) => e.text)
      .find((t) => /^Quick Focus.* applied — /.test(t)), null, { limitMs: 600000, what: 'the Quick Focus result' });
    shownMs = await statusDuration(app.page, text);
    await resumeClock(app.page);
  }
  await settled(app);
  return { sent: app.state.invokes.slice(before).find((i) => i.name === 'find_best_focus_rms'), shownMs };
}

test('Cooke: request, thickness, status, one undo, Ready after 3 s', { skip }, async () => {
  await loadPreset(app, 'cooke-triplet');
  // Loading a sample records no history step of its own: record the loaded
  // design so that undo has it to go back to.
  await app.page.evaluate(() => window.kestrum.pushHistory());
  const { sent, shownMs } = await pressQuickFocus({ timed: true });
  assert.ok(sent, 'find_best_focus_rms was sent');
  const a = sent.args;
  // The field keys the refresh sends: none for field angles.
  assert.deepEqual([a.defocusRange, a.nRings, a.fieldType, a.objectDist, a.objectNa], [2, 6, null, null, null]);
  assert.ok(Math.abs(a.centerThick - 42.41506) < 1e-4, `centred on the paraxial BFL, ${a.centerThick}`);
  assert.equal(a.surfaces.length, 7, 'every row but the object row');
  assert.deepEqual(a.wavelengths, [0.48, 0.55, 0.65]);

  const answer = await nativeInvoke(servers, 'find_best_focus_rms', a);
  const t = answer.best_thick;
  assert.equal(answer.found, true);
  // The figures reported are those of the spot answer for the focused
  // design at 550 nm, field by field, as the spot panels show them, and any
  // field whose spot grew says so: the search pools every field.
  const spots = app.state.invokes.filter((i) => i.name === 'spot_diagram');
  const refreshed = spots.at(-1);
  assert.ok(Math.abs(refreshed.args.surfaces[5].thick - t) < 1e-12, 'the refresh traced the focused design');
  const spot = await nativeInvoke(servers, 'spot_diagram', refreshed.args);
  const earlier = await nativeInvoke(servers, 'spot_diagram', spots.at(-2).args);
  const um = (f) => f.per_wavelength[1].rms_radius * 1000;
  const figures = spot.fields.map((f) => um(f).toPrecision(3)).join(' / ');
  const grown = spot.fields.map((f, i) => [i, um(earlier.fields[i]), um(f)]).filter(([, b, n]) => n > b * (1 + 1e-6));
  const note = grown.length ? `; larger than before on ${grown.map(([i, b]) => `field ${i + 1} (was ${b.toPrecision(3)} µm)`).join(', ')}` : '';
  assert.equal(await status(), `Quick Focus applied — thickness → ${t.toFixed(4)} mm  (RMS (550 nm): ${figures} µm${note})`);
  assert.ok(Math.abs(t - 42.415) < 0.3, `best thickness ${t} near the paraxial BFL`);
  // No worse than the design as it was, nor than the paraxial focus (the
  // merit at a thickness is the search's start figure there).
  const atParaxial = structuredClone(a.surfaces);
  atParaxial[5].thick = 42.415;
  const pinned = await nativeInvoke(servers, 'find_best_focus_rms', { ...a, surfaces: atParaxial });
  assert.ok(answer.best_rms_mm <= answer.start_rms_mm, `${answer.best_rms_mm} ≤ ${answer.start_rms_mm}`);
  assert.ok(answer.best_rms_mm <= pinned.start_rms_mm + 1e-12, `${answer.best_rms_mm} ≤ ${pinned.start_rms_mm}`);
  assert.ok(Math.abs((await gapBeforeImage()) - t) < 1e-12);
  const cell = await app.page.locator('#surface-tbody tr').nth(6).textContent();
  assert.ok(cell.includes(t.toFixed(4)), `the row before IMG shows ${t.toFixed(4)}: ${cell}`);

  assert.equal(shownMs, 3000);
  await app.page.evaluate(() => window.kestrum.undo());
  await settled(app);
  assert.equal((await gapBeforeImage()).toFixed(4), '42.2078');
  assert.deepEqual(app.errors, []);
});

test('in cm the row takes t/10 while the status stays in mm', { skip }, async () => {
  await loadPreset(app, 'cooke-triplet');
  await app.page.evaluate(() => {
    const k = window.kestrum;
    k.pushHistory();
    for (const r of k.surfaceData) {
      for (const key of ['radius', 'thick', 'sd']) if (Number.isFinite(r[key])) r[key] /= 10;
    }
    k.systemState.units = 'cm';
    k.systemState.apertureValue = 1.0;
    k.refreshAll();
  });
  await settled(app);
  const { sent } = await pressQuickFocus();
  const answer = await nativeInvoke(servers, 'find_best_focus_rms', sent.args);
  assert.ok(Math.abs(sent.args.centerThick - 42.41506) < 1e-3, 'the request is in millimetres');
  assert.ok(Math.abs((await gapBeforeImage()) - answer.best_thick / 10) < 1e-12);
  assert.match(await status(), new RegExp(`^Quick Focus applied — thickness → ${answer.best_thick.toFixed(4)} mm `));
});

test('rejected search falls back to the paraxial BFL; with no paraxial answer it fails cleanly', { skip }, async () => {
  await loadPreset(app, 'cooke-triplet');
  app.state.fakes.find_best_focus_rms = () => { throw 'search refused'; };
  const { shownMs } = await pressQuickFocus({ timed: true });
  assert.equal(await status(), 'Quick Focus (paraxial) applied — thickness → 42.4151 mm');
  assert.equal((await gapBeforeImage()).toFixed(4), '42.4151');
  assert.equal(shownMs, 2000);

  // The refresh fails too: no paraxial answer is cached, nothing changes.
  app.state.fakes.paraxial_analysis = () => { throw 'paraxial refused'; };
  await app.page.evaluate(() => { window.kestrum.pushHistory(); window.kestrum.refreshAll(); });
  await settled(app);
  assert.equal(await app.page.evaluate(() => window.kestrum._cachedParaxial), null);
  const before = await app.page.evaluate(() => JSON.stringify(window.kestrum.surfaceData));
  const history = await app.page.evaluate(() => window.kestrum.historyStack.length);
  const { sent } = await pressQuickFocus();
  assert.equal(sent.args.centerThick, null);
  assert.equal(await status(), 'Quick Focus failed: search refused');
  assert.equal(await app.page.evaluate(() => JSON.stringify(window.kestrum.surfaceData)), before);
  assert.equal(await app.page.evaluate(() => window.kestrum.historyStack.length), history);
});

test('a search that finds no focus leaves the design alone', { skip }, async () => {
  await loadPreset(app, 'cooke-triplet');
  const before = await gapBeforeImage();
  const cases = [
    [{ best_thick: null, best_defocus: null, best_rms_mm: null }, 'Quick Focus: ray trace failed — no valid focus found'],
    [{ best_thick: null, best_defocus: null, best_rms_mm: null, found: false, half_range_mm: 128, start_rms_mm: 0.01 },
      'Quick Focus: no RMS focus found within ±128.0 mm — design unchanged'],
  ];
  for (const [answer, text] of cases) {
    app.state.fakes.find_best_focus_rms = () => answer;
    await pressQuickFocus();
    assert.equal(await status(), text);
    assert.equal(await gapBeforeImage(), before);
  }
});

// The UV projection lens's special glass, as the page registers it.
const SIO2_248 = { SiO2_248nm: [0.6961663, 0.004679, 0.4079426, 0.013512, 0.8974794, 97.934] };

// RMS spot radius (mm) over the fields of a finite-conjugate request, pooled
// as the search pools them (root of the mean of each field's mean square
// radius about its centroid), with the last gap at `gap`: an independent
// trace of the object cones, aimed at the paraxial entrance pupil, on a
// square pupil grid.
function pooledRms(request, gap) {
  const surfaces = structuredClone(request.surfaces);
  surfaces[surfaces.length - 2].thick = gap;
  const [um] = request.wavelengths;
  const { trace } = plainSystem(surfaces, um, SIO2_248);
  const zPupil = entrancePupilZ(surfaces, um, SIO2_248);
  let sum = 0;
  for (const h of request.fields) {
    const rays = objectCone(h, request.objectDist, request.objectNa, zPupil, discGrid(25));
    const pts = rays.map(([p, d]) => trace(p, d)).filter(Boolean).map((r) => r.point);
    const cx = pts.reduce((a, p) => a + p[0], 0) / pts.length;
    const cy = pts.reduce((a, p) => a + p[1], 0) / pts.length;
    sum += pts.reduce((a, p) => a + (p[0] - cx) ** 2 + (p[1] - cy) ** 2, 0) / pts.length;
  }
  return Math.sqrt(sum / request.fields.length);
}

test('UV Projection\'s first prescription: the object where the analyses take it, centred on its paraxial image, the pooled RMS at its minimum', { skip }, async () => {
  await useFirstUvProjection(app.page);
  await loadPreset(app, 'uv-projection');
  const errorsBefore = app.errors.length;
  const before = await gapBeforeImage();
  const { sent } = await pressQuickFocus();
  const a = sent.args;
  const refresh = app.state.invokes.filter((i) => i.name === 'spot_diagram').at(-1).args;
  assert.deepEqual([a.fieldType, a.objectDist, a.objectNa], [refresh.fieldType, refresh.objectDist, refresh.objectNa]);
  assert.equal(a.fieldType, 'object_height');
  assert.ok(Math.abs(a.objectDist - 110.85884) < 1e-9, `objectDist ${a.objectDist}`);
  // Centred on the paraxial image of that object: 1/s' from the paraxial
  // answer, 9.7515 mm behind the last lens (not the back focus 146.96 mm).
  assert.ok(Math.abs(a.centerThick - 9.7515) < 1e-3, `centred on ${a.centerThick}`);

  const gap = await gapBeforeImage();
  assert.notEqual(gap, before);
  // An independent trace's pooled RMS at the applied gap is within 1 % of
  // its own minimum, found by a fine scan.
  const scan = (from, to, step) => {
    let low = [Infinity, from];
    for (let g = from; g <= to; g += step) {
      const rms = pooledRms(a, g);
      if (rms < low[0]) low = [rms, g];
    }
    return low;
  };
  const [, coarse] = scan(6, 12, 0.05);
  const [best] = scan(coarse - 0.05, coarse + 0.05, 0.002);
  const applied = pooledRms(a, gap);
  assert.ok(applied <= 1.01 * best, `RMS ${applied} at ${gap} against the minimum ${best}`);
  assert.ok(applied < pooledRms(a, before), 'better than before');
  assert.match(await status(), new RegExp(`^Quick Focus applied — thickness → ${gap.toFixed(4)} mm  \\(RMS \\(248 nm\\): `));
  assert.deepEqual(app.errors.slice(errorsBefore), []);
});

test('an answer that arrives after the design was replaced is dropped', { skip }, async () => {
  await loadPreset(app, 'cooke-triplet');
  let release;
  const gate = new Promise((r) => { release = r; });
  app.state.fakes.find_best_focus_rms = async () => { await gate; return { best_thick: 41.0, best_defocus: -1.2, best_rms_mm: 0.01 }; };
  const pressed = app.page.evaluate(() => window.kestrum.applyQuickFocus());
  await app.page.waitForFunction(() => document.getElementById('status-ready-text').textContent.startsWith('Quick Focus: searching'));
  // The same sample loaded again: a new design with a row at the same place.
  await app.page.evaluate(() => { window.kestrum._markSaved(); return window.kestrum.loadPreset('cooke-triplet'); });
  const reloaded = await app.page.evaluate(() => JSON.stringify(window.kestrum.surfaceData));
  release();
  await pressed;
  await settled(app);
  assert.equal(await app.page.evaluate(() => JSON.stringify(window.kestrum.surfaceData)), reloaded);
  assert.equal(await gapBeforeImage(), 42.20778);
});

test('no target row: no image row, or the image right after the object', { skip }, async () => {
  const designs = [
    [{ type: 'Standard', radius: Infinity, thick: Infinity, glass: '', sd: 0, isObj: true }, { type: 'Standard', radius: 50, thick: 5, glass: 'N-BK7', sd: 5, isSto: true }],
    [{ type: 'Standard', radius: Infinity, thick: 100, glass: '', sd: 0, isObj: true }, { type: 'Standard', radius: Infinity, thick: 0, glass: '', sd: 5, isImg: true }],
  ];
  for (const rows of designs) {
    app.state.fakes.find_best_focus_rms = () => { throw 'must not be asked'; };
    const before = await app.page.evaluate((r) => {
      window.kestrum.surfaceData = r;
      window.__statusLog = [];
      window.kestrum.setStatus('Ready');
      return JSON.stringify(window.kestrum.surfaceData);
    }, rows);
    const count = app.state.invokes.length;
    await app.page.evaluate(() => window.kestrum.applyQuickFocus());
    await settled(app);
    assert.equal(app.state.invokes.slice(count).filter((i) => i.name === 'find_best_focus_rms').length, 0);
    assert.equal(await app.page.evaluate(() => JSON.stringify(window.kestrum.surfaceData)), before);
    assert.equal(await status(), 'Ready');
  }
});
