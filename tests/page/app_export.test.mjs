// PNG and CSV export of panels.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openApp, makeBackend, typePath, recordStatus, statusDuration, settle, pauseClock,
  resumeClock,
} from './bridge_helpers.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const pngSize = (buf) => [buf.readUInt32BE(16), buf.readUInt32BE(20)];

async function clickOverlayOn(page, panelId) {
  const box = await page.locator(`#${panelId}`).boundingBox();
  await page.locator('.overlay-centre').first().waitFor();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
}

test('PNG: scale dialog, SVG at scale, canvas at its own size, extension', async () => {
  const backend = makeBackend();
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  await page.evaluate(() => {
    const svg = document.getElementById('layout-svg');
    svg.setAttribute('viewBox', '0 0 600 400');
    svg.innerHTML = '<rect x="10" y="10" width="100" height="50" fill="#4FC3F7"/>';
  });
  await page.evaluate(() => window.kestrum.exportPng());
  await clickOverlayOn(page, 'layout-panel');
  await page.locator('#modal-title:text-is("Export PNG")').waitFor();
  assert.equal(await page.locator('#modal-body p').textContent(), 'Choose resolution — scale is relative to current panel size on screen.');
  const buttons = page.locator('.export-scale-btn');
  assert.deepEqual(await buttons.allTextContents(), ['1×  screen size', '2×  double', '4×  print quality']);
  assert.deepEqual(await buttons.evaluateAll((bs) => bs.map((b) => [b.dataset.scale, b.style.color])),
    [['1', 'rgb(136, 136, 136)'], ['2', 'rgb(255, 167, 38)'], ['4', 'rgb(136, 136, 136)']]);
  assert.equal((await page.locator('#modal-ok').textContent()).trim(), 'Export');
  await page.click('#modal-ok');
  await typePath(page, '/tmp/e/plot');
  await page.waitForFunction(() => document.getElementById('status-ready-text').textContent === 'Saved: plot.png');
  assert.equal(backend.files.get('/tmp/e/plot.png').subarray(1, 4).toString(), 'PNG');

  // An SVG is drawn at its view box times the scale, whatever its size on screen.
  await page.evaluate(() => {
    document.body.insertAdjacentHTML('beforeend', '<div id="t-content" style="width:50px;height:50px"><svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 600 400" style="width:50px;height:30px"><rect width="100" height="50" fill="#4FC3F7"/></svg></div>');
    window.__e = window.kestrum._doExport(document.getElementById('t-content'), 2);
  });
  await typePath(page, '/tmp/e/vb');
  await page.evaluate(() => window.__e);
  assert.deepEqual(pngSize(backend.files.get('/tmp/e/vb.png')), [1200, 800]);

  // Choosing 4x stays for the title-bar export, which does not ask again.
  await page.evaluate(() => window.kestrum.exportPng());
  await clickOverlayOn(page, 'layout-panel');
  await page.locator('.export-scale-btn[data-scale="4"]').click();
  assert.equal(await page.locator('.export-scale-btn[data-scale="4"]').evaluate((b) => b.style.color), 'rgb(79, 195, 247)');
  await page.click('#modal-cancel');
  await page.evaluate(() => {
    const content = document.querySelector('#table-panel .panel-content');
    content.insertAdjacentHTML('afterbegin', '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 600 400" style="width:60px;height:40px"><circle cx="50" cy="50" r="20" fill="red"/></svg>');
  });
  await page.click('#table-panel [title="Save PNG"]');
  await typePath(page, '/tmp/e/table.png');
  await page.waitForFunction(() => document.getElementById('status-ready-text').textContent === 'Saved: table.png');
  assert.deepEqual(pngSize(backend.files.get('/tmp/e/table.png')), [2400, 1600]);

  // A canvas panel keeps its pixel size.
  await page.evaluate(() => { const c = document.getElementById('mtf-chart'); c.width = 321; c.height = 123; });
  await page.click('#right-panel [title="Save PNG"]');
  await typePath(page, '/tmp/e/chart.png');
  await page.waitForFunction(() => document.getElementById('status-ready-text').textContent === 'Saved: chart.png');
  assert.deepEqual(pngSize(backend.files.get('/tmp/e/chart.png')), [321, 123]);
  // write_bytes carried plain byte values.
  const sent = backend.invokesOf('write_bytes')[0].args.data;
  assert.ok(Array.isArray(sent) && sent.slice(0, 4).join() === '137,80,78,71');
  assert.deepEqual(errors, []);
  await context.close();
});

const SPOT = {
  fields: [0, 1].map((f) => ({
    per_wavelength: [0, 1, 2].map((w) => ({ x: [f + w / 10, 0.5], y: [w, -1] })),
  })),
};

test('CSV tables (table of modes)', async () => {
  const { page, context, errors } = await openApp(browser, server.url, { backend: makeBackend() });
  const csv = await page.evaluate((spot) => {
    const k = window.kestrum;
    k.surfaceData[3].glass = 'A,"B"';
    k._cachedSpot = spot;
    k._cachedSeidel = { si: 1, sii: 2, siii: 3, siv: 4, sv: 5 };
    k._cachedVignetting = null;
    k._cachedDistortion = { field_angles_deg: [0, 10], distortion_pct: [0, -1.5] };
    k._cachedRayFan = { fields: [{ per_wavelength: [{ tan_pupil: [-1, 0, 1], tan_dy: [0.1, 0, -0.1], tan_valid: [true, false, true], sag_pupil: [0, 1], sag_dx: [0, 0.2], sag_valid: [true, true] }] }] };
    const out = {};
    for (const m of ['surface-table', 'spot-diagram', 'seidel', 'distortion', 'ray-fan', 'encircled-energy', 'vignetting']) out[m] = k._generateCsv(m);
    return out;
  }, SPOT);
  const lines = csv['surface-table'].split('\n');
  assert.equal(lines[0], '#,Type,Radius (mm),Thickness (mm),Glass,Semi-Dia (mm),Stop');
  assert.equal(lines[1], 'OBJ,Standard,Infinity,Infinity,,0,');
  assert.equal(lines[3], '2,Standard,-435.7604,6.008,,7.5,');
  assert.equal(lines[4], '3,Standard,-22.2133,1,"A,""B""",5.5,');
  assert.equal(lines[5], 'STO,Standard,20.2919,4.75,,5,STO');
  assert.equal(lines[8], 'IMG,Standard,Infinity,0,,22,');
  assert.ok(!csv['surface-table'].endsWith('\n'));
  const spot = csv['spot-diagram'].split('\n');
  assert.equal(spot[0], 'Field,Wavelength,X (mm),Y (mm)');
  assert.equal(spot.length, 1 + 2 * 3 * 2);
  assert.deepEqual([...new Set(spot.slice(1).map((l) => l.split(',')[0]))], ['0', '1']);
  assert.equal(spot[3], '0,1,0.1,1');
  assert.equal(csv.seidel, 'Coefficient,Value\nSI (Spherical),1\nSII (Coma),2\nSIII (Astigmatism),3\nSIV (Field Curvature),4\nSV (Distortion),5');
  assert.equal(csv.distortion, 'Field Angle (deg),Distortion (%)\n0,0\n10,-1.5');
  assert.equal(csv['ray-fan'], 'Field,Wavelength,Fan,Pupil,Aberration (mm)\n0,0,Tangential,-1,0.1\n0,0,Tangential,1,-0.1\n0,0,Sagittal,0,0\n0,0,Sagittal,1,0.2');
  assert.deepEqual(csv['encircled-energy'].split('\n').slice(1, 3), ['0,0.000000,0.5000', `0,${Math.sqrt(1.25).toFixed(6)},1.0000`]);
  assert.equal(csv.vignetting, null, 'no answer, no table');

  // The MTF table comes from the chart's data; the through-focus table from
  // the last through-focus run (none before the first).
  const mtf = await page.evaluate(() => {
    window.kestrum.generateMtfData = () => ({ freqs: [0, 50], datasets: [{ label: 'T 0°', data: [1, 0.5] }, { label: 'S, 14°', data: [1] }] });
    const before = window.kestrum._generateCsv('through-focus-mtf');
    window.kestrum._throughFocusMtfTable = () => ({ header: 'Defocus (mm)', x: [-0.1, 0.1], datasets: [{ label: 'Tangential', data: [0.2, 0.3] }, { label: 'Sagittal', data: [0.4] }] });
    return [window.kestrum._generateCsv('mtf'), before, window.kestrum._generateCsv('through-focus-mtf')];
  });
  assert.deepEqual(mtf, ['Frequency (cy/mm),T 0°,"S, 14°"\n0,1,1\n50,0.5,', null,
    'Defocus (mm),Tangential,Sagittal\n-0.1,0.2,0.4\n0.1,0.3,']);

  // Units other than mm: the table converts to millimetres.
  const inch = await page.evaluate(() => { window.kestrum.systemState.units = 'in'; return window.kestrum._generateCsv('surface-table').split('\n')[5]; });
  assert.equal(inch, `STO,Standard,${20.2919 * 25.4},${4.75 * 25.4},,${5 * 25.4},STO`);
  assert.deepEqual(errors, []);
  await context.close();
});

test('CSV export: file names, panel modes and nothing to export', async () => {
  const backend = makeBackend();
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  await recordStatus(page);
  await page.evaluate(() => {
    window.kestrum._cachedDistortion = { field_angles_deg: [0], distortion_pct: [0] };
    document.getElementById('layout-panel').setAttribute('data-analysis-mode', 'distortion');
  });
  await page.evaluate(() => { window.kestrum._exportPanelCsvDirect(document.getElementById('layout-panel')); });
  await page.locator('#bridge-path-input').waitFor();
  assert.equal(await page.inputValue('#bridge-path-input'), 'distortion.csv');
  await typePath(page, '/tmp/c/dist');
  await page.waitForFunction(() => document.getElementById('status-ready-text').textContent === 'Saved: dist.csv');
  assert.equal(backend.files.get('/tmp/c/dist.csv'), 'Field Angle (deg),Distortion (%)\n0,0');

  // A refused write names the path and the system's reason, without its code.
  backend.answers.write_file = () => { throw 'Permission denied (os error 13)'; };
  await page.evaluate(() => { window.kestrum._exportPanelCsvDirect(document.getElementById('layout-panel')); });
  await typePath(page, '/tmp/ro/dist');
  await page.waitForFunction(() => document.getElementById('status-ready-text').textContent.startsWith('Export error'));
  assert.equal(await page.locator('#status-ready-text').textContent(), 'Export error: /tmp/ro/dist.csv: Permission denied');
  delete backend.answers.write_file;
  // The refused request is all the console shows of it.
  errors.splice(0, errors.length, ...errors.filter((e) => !e.includes('status of 400')));

  // The surface table's own button exports the table.
  await page.click('#table-panel [title="Export CSV"]');
  await page.locator('#bridge-path-input').waitFor();
  assert.equal(await page.inputValue('#bridge-path-input'), 'surface-table.csv');
  await page.click('#modal-cancel');

  // The overlay offers the CSV-capable panels only; with none: a message.
  await page.evaluate(() => { window.kestrum.exportCsv(); });
  assert.equal(await page.locator('.overlay-glow').count(), 3, 'layout (distortion), table, right panel');
  await page.keyboard.press('Escape');
  await page.evaluate(() => {
    document.getElementById('layout-panel').removeAttribute('data-analysis-mode');
    for (const id of ['table-panel', 'right-panel']) document.querySelector(`#${id} [title="Remove Panel"]`).click();
  });
  // The message's timer runs on the test's clock.
  await pauseClock(page);
  await page.evaluate(() => { window.kestrum.exportCsv(); });
  assert.equal(await statusDuration(page, 'No CSV-exportable panels open'), 2500);
  await resumeClock(page);
  assert.equal(await page.locator('.overlay-scrim, .overlay-glow, .overlay-label').count(), 0);
  await settle(page);
  assert.deepEqual(errors, []);
  await context.close();
});
