// The Custom Glasses window: the dialog and its checks, the one-term fit of
// nd and Vd, registration with the engine (traced by name, also after a
// restart of the program with the same page storage), and deletion.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { expectNoErrors } from './harness.mjs';
import { materialsSuite, startServers, openApp, openWindow, settled, sellmeier, statusText } from './materials_helpers.mjs';

let home;
const suite = materialsSuite({ home: async () => { home = await mkdtemp(path.join(tmpdir(), 'kestrum-custom-glass-')); return home; } });
const { skip } = suite;
after(async () => { if (home) await rm(home, { recursive: true, force: true }); });

const LINE = { d: 0.58756, F: 0.48613, C: 0.65627 };

// The dialog's refusals go to the status bar: a browser pop-up would be a
// fault, so any is collected to be asserted absent.
function collectAlerts(page) {
  const alerts = [];
  page.on('dialog', (d) => { alerts.push(d.message()); d.accept().catch(() => {}); });
  return alerts;
}

// The status after a refusal, with the field it marks (or null).
async function refusal(app, win, key) {
  const marked = key ? await field(win, key).evaluate((e) => e.classList.contains('entry-refused')) : null;
  return [await statusText(app), marked];
}

// The dialog lies over the whole pop-up, beside its content.
const field = (win, key) => win.page().locator(`.cg-dialog .cg-${key}`);
const rowsOf = (win) => win.locator('.cg-row').evaluateAll((rows) => rows.map((r) => [...r.children].map((c) => c.textContent)));

// A thick biconvex lens (R 50, −50, 5 mm thick) of the named glass on a new
// design, then its paraxial EFL.
async function lensEfl(app, glass) {
  await app.page.evaluate((g) => {
    const k = window.kestrum;
    const rows = k.surfaceData;
    Object.assign(rows[1], { radius: 50, thick: 5, glass: g });
    k.selectSurfaceRow(1);
    k.addSurface();
    Object.assign(k.surfaceData[2], { radius: -50, thick: 47.5 });
    k.pushHistory();
    k._cachedParaxial = null;
    k.refreshAll();
  }, glass);
  await app.page.waitForFunction(() => window.kestrum._cachedParaxial != null);
  await settled(app);
  return app.page.evaluate(() => window.kestrum._cachedParaxial.efl);
}

async function newDesign(app) {
  await app.page.evaluate(() => { window.kestrum._markSaved(); return window.kestrum.newSystem(); });
  await settled(app);
}

// The lensmaker's equation of a thick lens in air.
const lensmaker = (n, r1, r2, d) => 1 / ((n - 1) * (1 / r1 - 1 / r2 + ((n - 1) * d) / (n * r1 * r2)));

test('a glass given by nd and Vd is fitted, stored, registered and traced by name, also after a restart', { skip }, async () => {
  let app = await openApp(suite.browser, suite.servers, { preset: null });
  const alerts = collectAlerts(app.page);
  const win = await openWindow(app, 'custom-glasses');
  assert.equal(await win.locator('.cg-empty').textContent(), 'No custom glasses yet.');
  await win.locator('.cg-add').click();
  assert.deepEqual([await field(win, 'name').inputValue(), await field(win, 'nd').inputValue(), await field(win, 'vd').inputValue()],
    ['', '1.5168', '64.17']);
  await field(win, 'mode').check();
  assert.deepEqual(await Promise.all(['b1', 'b2', 'b3', 'c1', 'c2', 'c3'].map((k) => field(win, k).inputValue())),
    ['1.03961212', '0.23179234', '1.01046945', '0.00600070', '0.02001791', '103.560653']);
  assert.equal(await field(win, 'nd').isDisabled(), true);
  await field(win, 'mode').uncheck();
  await field(win, 'ok').click();
  assert.deepEqual(await refusal(app, win, 'name'), ['Custom glass: enter a glass name.', true]);
  assert.equal(await win.page().locator('.cg-dialog').count(), 1);

  await field(win, 'name').fill('my glass');
  await field(win, 'nd').fill('1.7');
  await field(win, 'vd').fill('30');
  await field(win, 'ok').click();
  await settled(app);
  assert.equal(await win.page().locator('.cg-dialog').count(), 0);
  assert.deepEqual(alerts, [], 'no browser pop-up');
  const rows = await rowsOf(win);
  assert.deepEqual(rows.map((r) => r.slice(0, 3)), [['MY GLASS', '1.7000', '30.0000']]);
  const sent = app.invokesOf('register_custom_glass').at(-1).args;
  assert.equal(sent.name, 'MY GLASS');
  assert.deepEqual([sent.b2, sent.b3, sent.c2, sent.c3], [0, 0, 1, 1]);
  const nd = sellmeier(sent, LINE.d);
  const vd = (nd - 1) / (sellmeier(sent, LINE.F) - sellmeier(sent, LINE.C));
  assert.ok(Math.abs(nd - 1.7) <= 1e-6, `nd ${nd}`);
  assert.ok(Math.abs(vd - 30) <= 0.01, `Vd ${vd}`);
  assert.ok(Math.abs(sent.b1 - 1.778362) < 1e-5 && Math.abs(sent.c1 - 0.020392) < 1e-5, JSON.stringify(sent));

  const expected = lensmaker(1.7, 50, -50, 5);
  assert.equal(expected.toFixed(3), '36.465');
  await newDesign(app);
  assert.equal((await lensEfl(app, 'my glass')).toFixed(3), expected.toFixed(3));
  // Custom names keep their blanks: MYGLASS is nothing, so the lens is air.
  await newDesign(app);
  assert.equal(await lensEfl(app, 'MYGLASS'), null);
  expectNoErrors(app.errors);

  // A new program with the same page storage knows the glass at start.
  await app.page.evaluate(() => window.nativeBridge.storage.flush());
  await app.context.close();
  await suite.servers.close();
  suite.servers = await startServers({ home });
  app = await openApp(suite.browser, suite.servers, { preset: null });
  await newDesign(app);
  assert.equal((await lensEfl(app, 'my glass')).toFixed(3), expected.toFixed(3));

  // Delete takes the row away at once.
  const again = await openWindow(app, 'custom-glasses');
  await again.locator('.cg-row').first().click();
  await again.locator('.cg-delete').click();
  assert.equal(await again.locator('.cg-empty').textContent(), 'No custom glasses yet.');
  assert.equal(await app.page.evaluate(() => window.nativeBridge.storage.getItem('customGlasses')), '[]');
  expectNoErrors(app.errors);
  await app.context.close();
});

test('coefficients are checked, nd and Vd follow them, and names are shown as text', { skip }, async () => {
  let failRegistration = false;
  const app = await openApp(suite.browser, suite.servers, {
    preset: null,
    fakes: { register_custom_glass: (args) => { if (failRegistration) throw `refused ${args.name}`; return null; } },
  });
  const alerts = collectAlerts(app.page);
  const win = await openWindow(app, 'custom-glasses');

  // Vd that no single resonance gives.
  await win.locator('.cg-add').click();
  await field(win, 'name').fill('neg');
  await field(win, 'vd').fill('-5');
  await field(win, 'ok').click();
  assert.deepEqual(await refusal(app, win, 'vd'), ['Custom glass: Vd out of range.', true]);
  assert.equal(await win.page().locator('.cg-dialog').count(), 1);

  // Sellmeier mode: a blank coefficient is refused by name; nd and Vd come from the coefficients.
  await field(win, 'mode').check();
  await field(win, 'name').fill('sell');
  await field(win, 'b2').fill('');
  await field(win, 'ok').click();
  assert.deepEqual(await refusal(app, win, 'b2'), ['B2 "" is empty', true]);
  await field(win, 'b1').fill('1e400');
  await field(win, 'b2').fill('0.23179234');
  await field(win, 'ok').click();
  assert.deepEqual(await refusal(app, win, 'b1'), ['B1 "1e400" is too large to be a number', true]);
  await field(win, 'b2').fill('0.23179234');
  await field(win, 'b1').fill('1.2');
  await field(win, 'ok').click();
  await settled(app);
  const g = { b1: 1.2, b2: 0.23179234, b3: 1.01046945, c1: 0.0060007, c2: 0.02001791, c3: 103.560653 };
  const nd = sellmeier(g, LINE.d);
  const vd = (nd - 1) / (sellmeier(g, LINE.F) - sellmeier(g, LINE.C));
  const row = (await rowsOf(win)).find((r) => r[0] === 'SELL');
  assert.deepEqual(row.slice(0, 4), ['SELL', nd.toFixed(4), vd.toFixed(4), '1.200000']);

  // A refused registration is reported; a name with markup stays text.
  failRegistration = true;
  const evil = '<img src=x onerror=window.__x=1>';
  await win.locator('.cg-add').click();
  await field(win, 'name').fill(evil);
  await field(win, 'ok').click();
  await settled(app);
  assert.deepEqual(await refusal(app, win, null), [`Custom glass not registered: refused ${evil.toUpperCase()}`, null]);
  assert.deepEqual(alerts, [], 'no browser pop-up');
  assert.equal(await win.locator('.cg-row .cg-name').last().textContent(), evil.toUpperCase());
  assert.equal(await app.page.evaluate(() => window.__x), undefined);
  expectNoErrors(app.errors.filter((e) => !e.includes('400')));
  await app.context.close();
});
