// One surface numbering on the optimisation and tolerancing panels: every
// label names a surface by the number the surface table shows for its row,
// in the two smallest supported window sizes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';
import { openApp, openPanel, startServer, cannedValues, specRows, closePopups } from './optim_helpers.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

// The surface table's numbers by row, counted here from the row flags: the
// object and image rows carry none, every other row counts from 1 (the stop
// included; the table writes "STO" in its place).
async function tableNumbers(page) {
  const flags = await page.evaluate(() => window.kestrum.surfaceData.map((r) => ({ obj: !!r.isObj, img: !!r.isImg, sto: !!r.isSto })));
  let n = 0;
  return flags.map((f) => (f.obj || f.img ? null : (n += 1)));
}

for (const viewport of [{ width: 1280, height: 720 }, { width: 1400, height: 900 }]) {
  test(`surface numbers at ${viewport.width} × ${viewport.height}`, async () => {
    const ctx = await openApp(browser, server.url, { viewport });
    const { page } = ctx;
    await cannedValues(ctx);
    const numbers = await tableNumbers(page);
    const lensRows = numbers.map((n, row) => [n, row]).filter(([n]) => n !== null);
    assert.equal(lensRows.length, 6, 'the Cooke triplet has six lens surfaces');

    // The table itself shows these numbers (the stop row reads STO).
    const shown = await page.locator('#surface-table tbody tr').evaluateAll((trs) => trs.map((tr) => tr.cells[0].textContent));
    lensRows.forEach(([n, row]) => assert.ok(shown[row] === String(n) || shown[row] === 'STO', `row ${row}: ${shown[row]}`));

    // Optimisation Studio: the variable list and an operand of a surface kind.
    await page.evaluate(() => {
      window.kestrum.optOperands = [{ kind: 'center_thickness', field_idx: 0, surface_idx: 3, target: 1, weight: 1, power: 2, direction: 'min' }];
    });
    const studio = await openPanel(ctx, 'opt-studio');
    const varLabels = await studio.locator('.os-var span[style*="flex:1"]').evaluateAll((els) => els.map((e) => e.firstChild.textContent.trim()));
    assert.deepEqual(varLabels.filter((t) => t.endsWith('Radius')), lensRows.map(([n]) => `S${n} Radius`));
    assert.deepEqual(varLabels.filter((t) => t.endsWith('Thickness')), lensRows.map(([n]) => `S${n} Thickness`));
    assert.ok((await studio.locator('.os-op-cfg').first().textContent()) === `S${numbers[3]}`);
    // The form shows and reads surface numbers.
    await studio.locator('.os-op-edit').first().click();
    assert.equal(await studio.locator('.osf-surf').inputValue(), String(numbers[3]));
    await studio.locator('.osf-surf').fill(String(numbers[5]));
    await studio.locator('.osf-save').click();
    assert.equal(await page.evaluate(() => window.kestrum.optOperands[0].surface_idx), 5);
    await closePopups(page);

    // Variables panel, its dialog and the Merit Function's surface list.
    const vars = await openPanel(ctx, 'variables');
    const firstCells = await vars.locator('.optv-table tbody tr').evaluateAll((trs) => trs.map((tr) => tr.cells[0].textContent));
    assert.deepEqual(firstCells, lensRows.map(([n]) => String(n)));
    await closePopups(page);
    const dialog = page.evaluate(() => window.kestrum.openVariableDialog(4));
    await page.locator('#modal-backdrop').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#modal-title').textContent(), `Variables — Surface ${numbers[4]}`);
    await page.locator('#modal-cancel').click();
    await dialog;
    const merit = await openPanel(ctx, 'merit-function');
    assert.equal(await merit.locator('.mf-table tbody td').nth(1).textContent(), `S${numbers[5]}`);
    await merit.locator('.mf-edit').first().click();
    const options = await merit.locator('.opf-surf option').allTextContents();
    assert.deepEqual(options.map((o) => o.split(':')[0]), lensRows.map(([n]) => `S${n}`));
    await closePopups(page);

    // Tolerance Studio: default names, the surface lists and the Lens list.
    const tol = await openPanel(ctx, 'tol-studio');
    const specs = await specRows(tol);
    assert.deepEqual(specs.filter((s) => s.param === 'radius').map((s) => [s.surf, s.name]),
      lensRows.map(([n]) => [`S${n}`, `S${n} Radius`]));
    const lensChoices = await tol.locator('.cdrop[data-cd="lens"] .cdrop-item').allTextContents();
    assert.deepEqual(lensChoices, ['All', ...lensRows.map(([n]) => `S${n}`)]);
    assert.deepEqual(ctx.errors, []);
    await ctx.context.close();
  });
}
