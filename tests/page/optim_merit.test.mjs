// The Merit Function panel: the start operand, the operand form, the value
// request and the current value of the singlet's RMS spot.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';
import {
  openApp, openPanel, bodies, idle, S60, haveOptimizer, startServer,
} from './optim_helpers.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

test('Merit Function panel: the start operand, the form and the value request', async () => {
  const ctx = await openApp(browser, server.url, { file: S60 });
  const { page } = ctx;
  const panel = await openPanel(ctx, 'merit-function');
  await idle(ctx);
  const cells = await panel.locator('.mf-table tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.children].slice(0, 5).map((td) => td.textContent)));
  assert.deepEqual(cells, [['RMS Spot', 'All fields', '0.000 mm', '1', 'L2']]);
  assert.equal(await panel.locator('.mf-title').textContent(), 'Merit Function — 1 operand');

  await panel.locator('.mf-add').click();
  const form = panel.locator('.opf-form');
  await form.locator('.opf-type').selectOption('total_track');
  assert.equal(await form.locator('.opf-dir').inputValue(), 'max');
  await form.locator('.opf-type').selectOption('efl');
  assert.equal(await form.locator('.opf-type').inputValue(), 'efl');
  assert.equal(await form.locator('.opf-dir').inputValue(), 'max', 'set once, then left alone');
  await form.locator('.opf-type').selectOption('rms_spot');
  assert.deepEqual(await form.locator('.opf-field option').allTextContents(), ['All fields (mean)', '0 (on-axis)']);
  await form.locator('.opf-field').selectOption('');
  await form.locator('.opf-weight').fill('0');
  await panel.locator('.mf-save').click();
  const added = await page.evaluate(() => window.kestrum.optOperands[1]);
  assert.equal(added.field_idx, null);
  assert.equal(added.weight, 1);

  await panel.locator('.mf-edit[data-op="1"]').click();
  await panel.locator('.opf-type').selectOption('center_thickness');
  assert.deepEqual(await panel.locator('.opf-surf option').allTextContents(), ['S1: R=50.00 N-BK7', 'S2: R=-78.85 Air']);
  await panel.locator('.opf-surf').selectOption('2');
  await panel.locator('.mf-save').click();
  await idle(ctx);
  assert.equal(await page.evaluate(() => window.kestrum.optOperands[1].surface_idx), 2);
  const sent = bodies(ctx, 'get_operand_values').at(-1);
  assert.equal(sent.operands[1].surface_idx, 1, 'surfaces counted without the object row');
  assert.equal(sent.surfaces.length, 3);
  assert.deepEqual(sent.wavelengths, [0.5876]);
  assert.equal(await panel.locator('.mf-title').textContent(), 'Merit Function — 2 operands');
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});

test('Merit Function panel shows the current RMS spot of the singlet', async (t) => {
  if (!(await haveOptimizer(server.url))) { t.skip('the optimiser commands are not built'); return; }
  const ctx = await openApp(browser, server.url, { file: S60 });
  const panel = await openPanel(ctx, 'merit-function');
  await idle(ctx);
  // The spot diagram's figure: the RMS radius of the singlet's 127-ray
  // hexapolar spot (6 rings, the page's sampling) at its paraxial focus,
  // 2.156368e-4 mm by an independent trace (tests/unit/optim_reference.hpp).
  assert.equal(await panel.locator('.mf-current').first().textContent(), '2.156e-4 mm RMS (587.6 nm)');
  await ctx.context.close();
});
