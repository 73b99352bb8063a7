// When an analysis fails, every panel drawn from it shows the failure (the
// native side's text) in place of any earlier figures, and the status bar
// names what failed; the next good refresh draws them all again. Against
// the real program, with chosen commands refused; and the design of the
// report: 5,000 surfaces, whose wavefront maps the engine refuses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { panelsAppForFile, loadPreset, nativeInvoke, settled } from './panels_helpers.mjs';
import { retrace } from './diffraction_helpers.mjs';
import { typePath, recordStatus } from './bridge_helpers.mjs';

const held = panelsAppForFile({ before, after }, { viewport: { width: 1280, height: 720 } });
let folder;
before(async () => { folder = await mkdtemp(path.join(tmpdir(), 'kestrum-failures-')); });
after(async () => { if (folder) await rm(folder, { recursive: true, force: true }); });

// Panels open while the design is refreshed: docked beside the layout, and
// pop-ups. The right panel's MTF chart is always there.
const DOCKED = ['system-properties', 'spot-diagram'];
const POPUPS = ['ray-fan', 'wavefront', 'psf', 'mtf'];
const ALL = [...DOCKED, ...POPUPS];

// What each panel shows: the failure's text, or whether it holds a drawing;
// for MTF charts, the number of curves.
async function shown(page) {
  return page.evaluate((modes) => {
    const out = {};
    const curves = (root) => {
      const canvas = root?.querySelector('canvas');
      return canvas ? (window.Chart.getChart(canvas)?.data.datasets.length ?? 0) : null;
    };
    for (const mode of modes) {
      const el = document.querySelector(`[data-analysis-mode="${mode}"] > .panel-content, [data-analysis-mode="${mode}"] > .popup-content`);
      out[mode] = {
        failure: el.querySelector('[data-role="failure"]')?.textContent ?? null,
        drawn: mode === 'mtf' ? curves(el) > 0 : !!el.querySelector('svg, table, [data-panel="wavefront-panel"]'),
      };
    }
    const chart = document.getElementById('mtf-chart-container');
    out.chart = { failure: chart.querySelector('[data-role="failure"]')?.textContent ?? null, drawn: curves(chart) > 0 };
    return out;
  }, ALL);
}

const drawnAll = Object.fromEntries([...ALL, 'chart'].map((m) => [m, { failure: null, drawn: true }]));
const status = (page) => page.locator('#status-ready-text').textContent();

const TOO_MUCH = "command 'wavefront_map' asks for too much work: about 4.5e+09 ray-surface crossings, more than the 1e+08 allowed for one request; use fewer surfaces";
const NO_RAYS = 'no rays reached the image';

// [what, fakes (args, servers) => answer or throw, panels that show a failure, its text]
const CASES = [
  ['every wavefront map refused', { wavefront_map: () => { throw TOO_MUCH; } },
    ['wavefront', 'psf', 'mtf', 'chart'], `Wavefront failed: ${TOO_MUCH}`],
  // Any other refusal fails the refresh as a whole: no answer of it is kept.
  ['the ray fan refused', { ray_fan: () => { throw NO_RAYS; } },
    [...ALL, 'chart'], `Ray fan failed: ${NO_RAYS}`],
];

test('a refused analysis: its panels show the failure, the status bar names it, a good refresh draws again (table)', async () => {
  const { app, servers } = held;
  const { page } = app;
  await loadPreset(app, 'cooke-triplet');
  for (const mode of DOCKED) await page.evaluate((m) => window.kestrum.splitPanel('layout-panel', 'right', m), mode);
  for (const mode of POPUPS) await page.evaluate((m) => window.kestrum.createPopupPanel(m, 640, 400), mode);
  await settled(app);
  assert.deepEqual(await shown(page), drawnAll, 'before');
  for (const [what, fakes, failed, text] of CASES) {
    Object.assign(app.state.fakes, fakes);
    await retrace(app);
    const expected = { ...drawnAll };
    for (const mode of failed) expected[mode] = { failure: text, drawn: false };
    assert.deepEqual(await shown(page), expected, what);
    assert.equal(await status(page), text, what);
    for (const name of Object.keys(fakes)) delete app.state.fakes[name];
    await retrace(app);
    assert.deepEqual(await shown(page), drawnAll, `${what}, then a good refresh`);
    assert.equal(await status(page), 'Ready', `${what}, then a good refresh`);
  }

  // One field's map refused: the other fields' curves stay, and the
  // wavefront panel says so for that field.
  app.state.fakes.wavefront_map = (args) => {
    if (args.fieldAngle === 14) throw TOO_MUCH;
    return nativeInvoke(servers, 'wavefront_map', args);
  };
  await retrace(app);
  assert.equal(await status(page), `Wavefront (field 2) failed: ${TOO_MUCH}`);
  const labels = await page.evaluate(() => window.kestrum.mtfChart.data.datasets.map((d) => d.label));
  assert.deepEqual(labels.filter((l) => /°/.test(l)).map((l) => l.split(' ')[0]), ['0°', '0°', '20.0°', '20.0°']);
  await page.evaluate(() => { window.kestrum._wfState = { fieldIdx: 1, wlIdx: null }; window.kestrum.updateAnalysisPanels(); });
  const popup = page.locator('.popup-panel[data-analysis-mode="wavefront"]');
  assert.equal(await popup.locator('[data-role="wf-message"]').textContent(), `Wavefront failed: ${TOO_MUCH}`);
  delete app.state.fakes.wavefront_map;
  await retrace(app);
  assert.equal(await popup.locator('[data-role="wf-message"]').count(), 0);
  assert.equal(await status(page), 'Ready');
  await page.evaluate(() => { window.kestrum._wfState = { fieldIdx: 0, wlIdx: null }; });
});

test('a design of 5,000 surfaces: after "Opened", the status bar and the MTF chart show the engine\'s refusal', async () => {
  const { app } = held;
  const { page } = app;
  const rows = [{ type: 'Standard', radius: '__INF__', thick: '__INF__', glass: '', sd: 0, detail: 'Collimated', isObj: true }];
  for (let i = 0; i < 5000; i++) {
    rows.push({ type: 'Standard', radius: i % 2 ? -200 : 200, thick: 0.5, glass: i % 2 ? '' : 'N-BK7', sd: 5, detail: '', isSto: i === 0 });
  }
  rows.push({ type: 'Standard', radius: '__INF__', thick: 0, glass: '', sd: 10, detail: '', isImg: true });
  const file = path.join(folder, 'stack.kst');
  await writeFile(file, JSON.stringify({ version: '0.2.0', surfaces: rows, system: { fields: [0, 5] } }, null, 2));
  await recordStatus(page);
  await page.evaluate(() => { window.kestrum._markSaved(); window.__open = window.kestrum.openProject(); });
  await typePath(page, file);
  await page.evaluate(() => window.__open);
  await page.waitForFunction(() => /^Wavefront failed: /.test(document.getElementById('status-ready-text').textContent));
  await settled(app);
  const log = await page.evaluate(() => window.__statusLog.map((e) => e.text));
  assert.equal(log[0], 'Opened: stack.kst');
  const refusal = /^Wavefront failed: command 'wavefront_map' asks for too much work: about \S+ ray-surface crossings, more than the \S+ allowed for one request; use fewer surfaces$/;
  assert.match(await status(page), refusal);
  const chart = await shown(page);
  assert.match(chart.chart.failure, refusal);
  assert.equal(chart.chart.drawn, false);
  assert.match(chart.mtf.failure, refusal);
  assert.equal(chart['system-properties'].drawn, true, 'the paraxial answer is drawn');
});
