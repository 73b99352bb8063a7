// The Glass Catalog window against the real program and the shipped
// catalogue: scan once, sections and counts, search and maker filter, the
// glass info, dispersion and Abbe drawings, applying with undo, and faked
// scans for the odd cases.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { expectNoErrors } from './harness.mjs';
import { nativeInvoke } from './panels_helpers.mjs';
import {
  materialsSuite, sectionedRows, openApp, openWindow, settled, statusText, selectRow, catalogGlass, sellmeier,
  paraxialEfl, frames,
} from './materials_helpers.mjs';

const GC_COMMON = ['N-BK7', 'N-SF5', 'N-SF11', 'N-F2', 'N-BAF10', 'N-SF10', 'N-SF6', 'N-SF57', 'N-LAK22', 'N-BAK4',
  'N-SF2', 'N-SK16', 'N-LASF9', 'LLF1', 'N-LAK9', 'N-FK51A', 'N-SF8', 'N-LAF21', 'N-SK5'];

const suite = materialsSuite();
const { skip } = suite;

// The list as [section, name, catalog, nd, vd] and the other visible texts.
const listed = (win) => sectionedRows(win, '.gc-list', '.gc-row');

const countText = (win) => win.locator('.gc-count').textContent();

// The Cooke triplet's EFL at 550 nm with the given glass on the first element.
function cookeEfl(firstGlass) {
  const n = (maker, name) => sellmeier(catalogGlass(maker, name), 0.55);
  const [sk16, f2] = [n('schott', 'N-SK16'), n('schott', 'F2')];
  return paraxialEfl([
    [22.01359, 3.25896, firstGlass], [-435.76044, 6.00755, 1], [-22.21328, 0.99997, f2], [20.29192, 4.75041, 1],
    [79.6836, 2.95208, sk16], [-18.39533, 42.20778, 1],
  ]);
}

// Colour of one CSS pixel of a canvas.
function canvasPixel(canvas, x, y) {
  return canvas.evaluate((c, [px, py]) => {
    const r = window.devicePixelRatio || 1;
    const d = c.getContext('2d').getImageData(Math.round(px * r), Math.round(py * r), 1, 1).data;
    return `#${[d[0], d[1], d[2]].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
  }, [x, y]);
}

function abbeXY(size, vd, nd) {
  return [44 + ((vd - 10) / 100) * (size.W - 64), 18 + ((2.25 - nd) / 0.95) * (size.H - 54)];
}

const cssSize = (canvas) => canvas.evaluate((c) => ({ W: c.getBoundingClientRect().width, H: c.getBoundingClientRect().height }));

test('the catalogue lists the design glasses, then the common ones, scanned once', { skip }, async () => {
  // The program reads the whole catalogue on its first scan: done here first,
  // so that the page's own scan and traces do not queue behind it.
  const scan = await nativeInvoke(suite.servers, 'glass_catalog_scan', {});
  const app = await openApp(suite.browser, suite.servers);
  const n = scan.length;
  assert.ok(n > 1000, `the shipped catalogue has ${n} glasses`);
  let win = await openWindow(app, 'glass-catalog');
  const rows = await listed(win);
  const byName = (name) => scan.find((g) => g.name.toUpperCase() === name.toUpperCase());
  const expected = [
    ...['N-SK16', 'F2'].map((name) => ['RECENT GLASSES', byName(name)]),
    ...GC_COMMON.filter((name) => name !== 'N-SK16').map((name) => ['COMMON GLASSES', byName(name)]),
  ];
  assert.equal(expected.length, 20);
  assert.deepEqual(rows.slice(0, 20), expected.map(([section, g]) => [
    section, g.name, g.catalog[0].toUpperCase() + g.catalog.slice(1), g.nd.toFixed(4), g.vd.toFixed(4)]));
  const more = (n - 20).toLocaleString('en-US');
  assert.deepEqual(rows.slice(20), [['', `Type to search ${more} more glasses…`]]);
  assert.equal(await countText(win), `20 shown · ${more} more`);

  // A second window reuses the first scan.
  await app.page.locator('.popup-panel[data-analysis-mode="glass-catalog"] .popup-close').click();
  win = await openWindow(app, 'glass-catalog');
  assert.equal((await listed(win)).length, 21);
  assert.equal(app.invokesOf('glass_catalog_scan').length, 1);

  // A maker alone lists only its glasses; the rest comes under ALL GLASSES.
  await win.locator('.gc-catalog').selectOption('ohara');
  const ohara = await listed(win);
  const oharaCount = scan.filter((g) => g.catalog === 'ohara').length;
  assert.equal(ohara.length, oharaCount);
  assert.ok(ohara.every((r) => r[2] === 'Ohara'));
  assert.ok(ohara.some((r) => r[0] === 'ALL GLASSES'));
  assert.equal(await countText(win), `${oharaCount} matches`);

  // The search text is trimmed and compared in lower case.
  await win.locator('.gc-catalog').selectOption('');
  await win.locator('.gc-search').fill('  n-bk7 ');
  const found = await listed(win);
  const expectBk7 = scan.filter((g) => g.name.toLowerCase().includes('n-bk7'));
  assert.equal(await countText(win), `${expectBk7.length} matches`);
  assert.deepEqual(found.map((r) => r[1]).sort(), expectBk7.map((g) => g.name).sort());
  expectNoErrors(app.errors);
  await app.context.close();
});

test('a chosen glass shows its data, its dispersion and its place on the Abbe diagram, and applies with undo', { skip }, async () => {
  const app = await openApp(suite.browser, suite.servers);
  const win = await openWindow(app, 'glass-catalog');
  await win.locator('.gc-search').fill('N-BK7');
  await win.locator('.gc-row', { hasText: /^N-BK7Schott/ }).first().click();
  await settled(app);
  assert.equal(await win.locator('.gc-info').textContent(), 'N-BK7 | Schott | nd=1.5168 Vd=64.1700');
  assert.deepEqual(app.invokesOf('glass_get_dispersion').map((i) => i.args), [{ name: 'N-BK7' }]);

  const disp = win.locator('.gc-disp');
  const blue = await disp.evaluate((c) => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let count = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] === 0x4f && d[i + 1] === 0xc3 && d[i + 2] === 0xf7) count++;
    return count;
  });
  assert.ok(blue > 50, `${blue} curve pixels`);
  const abbe = win.locator('.gc-abbe');
  const [x, y] = abbeXY(await cssSize(abbe), 64.17, 1.5168);
  assert.equal(await canvasPixel(abbe, x, y), '#ffffff');

  // Apply with no row selected goes to the first optical row. The loaded
  // sample is the step undo returns to.
  await app.page.evaluate(() => window.kestrum.pushHistory());
  await selectRow(app, -1);
  await win.locator('.gc-apply').click();
  assert.equal(await statusText(app), 'Applied N-BK7 to surface 1');
  await settled(app);
  const glassOf = (i) => app.page.evaluate((k) => window.kestrum.surfaceData[k].glass, i);
  assert.equal(await glassOf(1), 'N-BK7');
  // The paraxial answer of the newest refresh, once it shows `want` (or the wait ends).
  const efl = async (want) => {
    await app.page.waitForFunction((w) => window.kestrum._cachedParaxial?.efl?.toFixed(3) === w, want)
      .catch(() => {});
    return app.page.evaluate(() => window.kestrum._cachedParaxial?.efl);
  };
  const bk7 = cookeEfl(sellmeier(catalogGlass('schott', 'N-BK7'), 0.55));
  assert.equal(bk7.toFixed(3), '61.338');
  assert.equal((await efl(bk7.toFixed(3))).toFixed(3), bk7.toFixed(3));
  await app.page.waitForFunction(() => document.getElementById('status-ready-text').textContent === 'Ready');

  // The applied glass leads the recent glasses and leaves the common ones.
  await win.locator('.gc-search').fill('');
  const rows = await listed(win);
  assert.deepEqual(rows[0].slice(0, 2), ['RECENT GLASSES', 'N-BK7']);
  assert.ok(!rows.some((r) => r[0] === 'COMMON GLASSES' && r[1] === 'N-BK7'));

  await app.page.evaluate(() => window.kestrum.undo());
  await settled(app);
  assert.equal(await glassOf(1), 'N-SK16');
  const sk16 = cookeEfl(sellmeier(catalogGlass('schott', 'N-SK16'), 0.55));
  assert.equal(sk16.toFixed(3), '50.000');
  assert.equal((await efl(sk16.toFixed(3))).toFixed(3), sk16.toFixed(3));

  // The object and image rows take no glass.
  for (const row of [0, 7]) {
    await selectRow(app, row);
    await win.locator('.gc-apply').click();
    assert.equal(await statusText(app), 'Select a surface first');
  }
  assert.deepEqual(await app.page.evaluate(() => [window.kestrum.surfaceData[0].glass, window.kestrum.surfaceData[7].glass]), ['', '']);
  expectNoErrors(app.errors);
  await app.context.close();
});

test('faked scans: an odd glass off the diagram, markup shown as text, an empty list kept, a failure reported', { skip }, async () => {
  const evil = '<img src=x onerror=window.__x=1>';
  let app = await openApp(suite.browser, suite.servers, {
    fakes: {
      glass_catalog_scan: () => [
        { name: 'N-BK7', catalog: 'schott', nd: 1.5168, vd: 64.17 },
        { name: 'X-ODD', catalog: 'hikari', nd: 2.3, vd: 105 },
        { name: evil, catalog: 'ohara', nd: 1.6, vd: 40 },
      ],
    },
  });
  let win = await openWindow(app, 'glass-catalog');
  await win.locator('.gc-search').fill('odd');
  assert.deepEqual((await listed(win)).map((r) => r.slice(0, 3)), [['ALL GLASSES', 'X-ODD', 'Hikari']]);
  const abbe = win.locator('.gc-abbe');
  const size = await cssSize(abbe);
  const [x, y] = abbeXY(size, 105, 2.3);
  assert.equal(await canvasPixel(abbe, x, Math.max(1, y)), '#1a1a1a');
  await win.locator('.gc-row').first().click();
  await frames(app.page);
  assert.equal(await canvasPixel(abbe, x, Math.max(1, y)), '#1a1a1a');
  await win.locator('.gc-search').fill('img');
  await frames(app.page);
  assert.equal(await win.locator('.gc-row .gc-name').first().textContent(), evil);
  assert.equal(await win.locator('.gc-row .gc-name').first().getAttribute('title'), evil);
  assert.equal(await app.page.evaluate(() => window.__x), undefined);
  expectNoErrors(app.errors.filter((e) => !e.includes('status of 400')));
  await app.context.close();

  app = await openApp(suite.browser, suite.servers, { preset: null, fakes: { glass_catalog_scan: () => [] } });
  win = await openWindow(app, 'glass-catalog');
  assert.equal(await countText(win), '0 shown · 0 more');
  await app.page.locator('.popup-panel[data-analysis-mode="glass-catalog"] .popup-close').click();
  win = await openWindow(app, 'glass-catalog');
  assert.equal(await countText(win), '0 shown · 0 more');
  assert.equal(app.invokesOf('glass_catalog_scan').length, 1);
  await app.context.close();

  app = await openApp(suite.browser, suite.servers, { preset: null, fakes: { glass_catalog_scan: () => { throw 'catalogue unreadable <b>'; } } });
  win = await openWindow(app, 'glass-catalog');
  assert.equal(await countText(win), 'Error: catalogue unreadable <b>');
  await app.context.close();
});
