// The tolerance specification file, outside text kept as text, and the
// axis ticks of the tolerancing charts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, writeFile, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchBrowser } from './harness.mjs';
import { typePath } from './bridge_helpers.mjs';
import {
  openApp, openPanel, idle, cannedCommand, S60, status, frames, startServer, specRows,
} from './optim_helpers.mjs';

let server;
let browser;
let dir;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  dir = await mkdtemp(path.join(tmpdir(), 'kestrum-tol-'));
});
after(async () => { await browser?.close(); await server?.close(); await rm(dir, { recursive: true, force: true }); });

test('specification file: save, load back, refuse what is not one', async () => {
  const ctx = await openApp(browser, server.url, { file: S60 });
  const { page } = ctx;
  const table = await openPanel(ctx, 'tol-table');
  await table.locator('.tol-spec').nth(1).locator('.tol-en').uncheck();
  await table.locator('.tol-spec').nth(2).locator('.tol-name').fill('');
  await table.locator('.tol-spec').nth(2).locator('.tol-name').blur();
  const saved = await page.evaluate(() => JSON.stringify(window.kestrum._tolSpecs, null, 2));
  const file = path.join(dir, 'singlet.tol.json');
  await table.locator('.tol-save').click();
  await typePath(page, file);
  await idle(ctx);
  assert.equal(await readFile(file, 'utf8'), saved);

  await table.locator('.tol-clear').click();
  await table.locator('.tol-addrow').click();
  await table.locator('.tol-load').click();
  await typePath(page, file);
  await idle(ctx);
  assert.equal(await page.evaluate(() => JSON.stringify(window.kestrum._tolSpecs, null, 2)), saved);
  assert.equal((await specRows(table))[1].enabled, false);

  for (const [name, text] of [['notjson.json', 'not json'], ['object.json', '{"surface_idx":0}'], ['badidx.json', '[{"surface_idx":-1,"param":"radius","delta":0.1}]']]) {
    await writeFile(path.join(dir, name), text);
    await table.locator('.tol-load').click();
    await typePath(page, path.join(dir, name));
    await idle(ctx);
    assert.equal(await status(page), 'Load error: not a tolerance file', name);
    assert.equal(await page.evaluate(() => JSON.stringify(window.kestrum._tolSpecs, null, 2)), saved, name);
  }
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

test('outside text stays text: a loaded name, a glass and an answer', async () => {
  const ctx = await openApp(browser, server.url, { file: S60 });
  const { page } = ctx;
  const evil = '<img src=x onerror="window.__x=1">';
  const file = path.join(dir, 'evil.tol.json');
  await writeFile(file, JSON.stringify([{ surface_idx: 0, param: 'radius', delta: 0.1, name: evil, enabled: true }]));
  await page.evaluate(() => { window.kestrum.surfaceData[2].glass = '<b>g</b>'; window.kestrum.buildSurfaceTable(); });
  await cannedCommand(ctx, 'run_sensitivity', (b) => ({
    nominal_merit: 0.001, rss_budget: 0.001, linear_budget: 0.001,
    rows: b.specs.map((s) => ({ ...s, merit_nominal: 0.001, merit_plus: 0.002, merit_minus: 0.002, delta_merit_plus: 0.001, delta_merit_minus: 0.001, worst_case: 0.001, sensitivity: 0.01 })),
  }));
  const studio = await openPanel(ctx, 'tol-studio');
  await studio.locator('.tol-load').click();
  await typePath(page, file);
  await idle(ctx);
  assert.equal(await studio.locator('.tol-name').inputValue(), evil);
  await studio.locator('.tol-run-sens').click();
  await studio.locator('.tol-run-sens:not([disabled])').waitFor();
  assert.equal(await studio.locator('.tol-sens-table td').first().textContent(), evil);
  const variables = await openPanel(ctx, 'variables');
  assert.equal(await variables.locator('tbody tr[data-row="2"] td').nth(1).textContent(), '<b>g</b>');
  const merit = await openPanel(ctx, 'merit-function');
  await merit.locator('.mf-add').click();
  await merit.locator('.opf-type').selectOption('air_gap');
  assert.equal(await merit.locator('.opf-surf option').nth(1).textContent(), 'S2: R=-78.85 <b>g</b>');
  await frames(page, 2);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('b')].filter((b) => b.textContent === 'g').length), 0);
  assert.equal(await page.evaluate(() => window.__x), undefined);
  await ctx.context.close();
});

test('niceAxisTicks', async () => {
  const ctx = await openApp(browser, server.url);
  const cases = [
    [[0, 7.3, 5], [0, 2, 4, 6]],
    [[0, 1, 4], [0, 0.2, 0.4, 0.6, 0.8, 1]],
    [[0, 0, 5], [0]],
    [[0.5, 3.2, 5], [0.5, 1, 1.5, 2, 2.5, 3]],
    [[0, 130, 4], [0, 50, 100]],
  ];
  for (const [args, expected] of cases) {
    assert.deepEqual(await ctx.page.evaluate((a) => window.kestrum.niceAxisTicks(...a), args), expected, String(args));
  }
  await ctx.context.close();
});
