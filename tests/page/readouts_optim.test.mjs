// What the optimisation and tolerancing panels say: one label per operand,
// operands the design cannot read left out aloud, the merit's RMS spot equal
// to the Spot Diagram's, a start moved into its bounds compared with the
// design before the run, why a run ended, a stopped Monte Carlo, and where a
// design was saved. At 1280 × 720, against the real program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import path from 'node:path';
import { expectNoErrors } from './harness.mjs';
import { readoutsForFile, loadSample, popup, closePopups, status } from './readouts_helpers.mjs';

const held = readoutsForFile({ before, after });

// Calls a function a page module exports.
const callPage = (page, file, name, ...args) => page.evaluate(async ([f, n, a]) => {
  const mod = await import(new URL(f, document.baseURI).href);
  return mod[n](...a);
}, [file, name, args]);

test('an operand reads the same in both panels; one the design lacks is shown left out and said so', async () => {
  const { page, context, errors } = await held.open();
  await loadSample(page, 'cooke-triplet');
  const studio = await popup(page, 'opt-studio');
  await studio.locator('.os-allfields').click();
  await page.evaluate(() => {
    window.kestrum.optOperands.push({ kind: 'center_thickness', field_idx: null, surface_idx: 6, target: 1, weight: 1, power: 2, direction: 'min' });
  });
  await closePopups(page);
  const expected = ['All fields', 'F1 0°', 'F2 14.0°', 'F3 20.0°', 'S6'];
  const cfgOf = async () => {
    const s = await popup(page, 'opt-studio');
    const inStudio = await s.locator('.os-op-cfg').allTextContents();
    await closePopups(page);
    const m = await popup(page, 'merit-function');
    const inPanel = await m.locator('.mf-cfg').allTextContents();
    const leftOut = await m.locator('.op-left-out').allTextContents();
    await closePopups(page);
    return { inStudio, inPanel, leftOut };
  };
  let shown = await cfgOf();
  assert.deepEqual(shown.inStudio, expected);
  assert.deepEqual(shown.inPanel, expected);
  assert.deepEqual(shown.leftOut, []);

  // The Hubble: two fields and two mirrors. The third field's operand and
  // the sixth surface's are left out, by name.
  await loadSample(page, 'hubble');
  shown = await cfgOf();
  assert.deepEqual(shown.inStudio, shown.inPanel);
  assert.deepEqual(shown.inPanel, ['All fields', 'F1 0°', 'F2 0.15°', 'F3', 'S6']);
  assert.equal(shown.leftOut.length, 1);
  assert.match(shown.leftOut[0], /^Left out of the merit: RMS Spot F3: the design has no field 3 \(2 fields\); Center Thickness S6: the design has no surface/);
  const m = await popup(page, 'merit-function');
  const currents = await m.locator('.mf-current').allTextContents();
  assert.deepEqual(currents.slice(3), ['left out', 'left out']);
  // The values asked for: the three operands that read.
  const asked = await page.evaluate(async () => {
    const mod = await import(new URL('optim/merit.js', document.baseURI).href);
    return mod.operandValuesArgs([0, 0.15]).operands.map((o) => [o.kind, o.field_idx ?? null]);
  });
  assert.deepEqual(asked, [['rms_spot', null], ['rms_spot', 0], ['rms_spot', 1]]);
  await closePopups(page);
  expectNoErrors(errors);
  await context.close();
});

const micronsOf = (text) => {
  const m = /([\d.e+-]+) (mm|µm)/.exec(text);
  return m ? Number(m[1]) * (m[2] === 'mm' ? 1000 : 1) : NaN;
};

test('the RMS Spot of a field is the Spot Diagram\'s RMS of that field, named alike, whatever the sampling', async () => {
  const { page, context, errors } = await held.open();
  await loadSample(page, 'cooke-triplet');
  await page.evaluate(() => {
    window.kestrum.optOperands = [0, 1, 2].map((f) => ({ kind: 'rms_spot', field_idx: f, surface_idx: 1, target: 0, weight: 1, power: 2, direction: 'both' }));
  });
  for (const sampling of [null, { pattern: 'polar', n: 100 }]) {
    if (sampling) {
      await page.evaluate((s) => { Object.assign(window.kestrum._samplingState, s); window.kestrum._cachedSpot = null; window.kestrum.requestBackendTrace(); }, sampling);
      await page.waitForFunction(() => !!window.kestrum._cachedSpot);
    }
    const spot = await popup(page, 'spot-diagram');
    const spotRms = await spot.locator('text[data-role="rms"]').allTextContents();
    await closePopups(page);
    const studio = await popup(page, 'opt-studio');
    await page.waitForFunction(() => [...document.querySelectorAll('.os-op-val')].every((c) => / mm /.test(c.textContent)));
    const values = await studio.locator('.os-op-val').allTextContents();
    await closePopups(page);
    assert.equal(values.length, 3);
    values.forEach((v, f) => {
      // Both named by the primary wavelength; the spot shows three digits.
      assert.match(spotRms[f], /^RMS \(550 nm\) /);
      assert.ok(v.endsWith(' mm RMS (550 nm)'), v);
      const a = micronsOf(v);
      const b = micronsOf(spotRms[f]);
      assert.ok(Math.abs(a - b) <= 0.0051 * b, `field ${f}: ${v} against ${spotRms[f]} (${JSON.stringify(sampling)})`);
    });
  }
  expectNoErrors(errors);
  await context.close();
});

// A fresh page on the Cooke triplet: its first radius the one variable,
// within [min, max] (starting at `start` when given), and the RMS spot of
// all fields the merit.
async function cookeRadiusVariable(min, max, start = null) {
  const app = await held.open();
  await loadSample(app.page, 'cooke-triplet');
  await app.page.evaluate(([lo, hi, r]) => {
    const row = window.kestrum.surfaceData[1];
    row.radVar = { enabled: true, min: lo, max: hi };
    if (r !== null) row.radius = r;
    window.kestrum.optOperands = [{ kind: 'rms_spot', weight: 1 }];
  }, [min, max, start]);
  return app;
}

test('Nelder-Mead from a start outside its bounds: moved into them, and compared with the design before the run', async () => {
  const { page, context, errors } = await cookeRadiusVariable(30, 40);  // the radius is 22.0136
  // The design's own merit: its RMS spot squared (power 2).
  const before = await page.evaluate(async () => {
    const mod = await import(new URL('optim/merit.js', document.baseURI).href);
    const [v] = await window.nativeBridge.invoke('get_operand_values', mod.operandValuesArgs([0, 14, 20]));
    return v * v;
  });
  const meritText = (v) => callPage(page, 'optim/common.js', 'meritText', v);
  const panel = await popup(page, 'opt-nelder-mead');
  await panel.locator('.opt-input[data-id="maxIters"]').fill('15');
  await panel.locator('.opt-run').click();
  await panel.locator('.opt-result .opt-initial').waitFor();
  assert.equal(await panel.locator('.opt-initial').textContent(), await meritText(before));
  assert.match(await panel.locator('.opt-moved').textContent(), /^moved into the bounds: S1 Radius \(merit there /);
  const labels = await panel.locator('.opt-result-grid > span:nth-child(odd)').allTextContents();
  assert.equal(labels[0], 'Before the run');
  // Clamped to 30 the design is worse, and the bounds never let it back.
  assert.match(await panel.locator('.opt-improvement').textContent(), /^-\d/);
  assert.match(await status(page), new RegExp(`; start moved into the bounds \\(S1 Radius\\); the design's merit before the run was ${(await meritText(before)).replace(/[.+]/g, '\\$&')}$`));
  expectNoErrors(errors);
  await context.close();
});

test('differential evolution says why it ended, and its chart\'s two labels differ', async () => {
  // Started far from its best, so the run has a merit to bring down.
  const { page, context, errors } = await cookeRadiusVariable(15, 30, 29);
  const panel = await popup(page, 'opt-de');
  await panel.locator('.opt-input[data-id="maxIters"]').fill('3');
  await panel.locator('.opt-input[data-id="popSize"]').fill('8');
  await panel.locator('.opt-run').click();
  await panel.locator('.opt-result .opt-end-reason').waitFor();
  assert.equal(await panel.locator('.opt-end-reason').textContent(), 'iteration limit reached');
  assert.equal(await panel.locator('.opt-iter').textContent(), 'Iteration 3 / 3 — iteration limit reached');
  assert.match(await status(page), /^Optimization iteration limit reached: /);
  const [top, bottom] = await panel.locator('.opt-chart text').allTextContents();
  assert.notEqual(top, bottom);
  expectNoErrors(errors);
  await context.close();
});

// [two merits, the texts the chart shows for them]
const LABEL_CASES = [
  [[23033.2, 23032.9], ['23033.2', '23032.9']],
  [[1.23451e-4, 1.23454e-4], ['1.23451e-4', '1.23454e-4']],
  [[0.5, 0.25], ['0.5000', '0.2500']],
  [[7, 7], ['7.000', '7.000']],
];

test('merit chart labels: four digits, more while two would read alike', async () => {
  const { page, context } = await held.open();
  for (const [[a, b], want] of LABEL_CASES) {
    assert.deepEqual(await callPage(page, 'optim/run.js', 'distinctMeritTexts', a, b), want, `${a}, ${b}`);
  }
  await context.close();
});

// [Monte Carlo answer, what its statistics line starts with]
const SAMPLE_CASES = [
  [{ n_samples: 500, n_run: 500, n_requested: 500, stopped: false }, 'N=500'],
  [{ n_samples: 4092, n_run: 4092, n_requested: 5000, stopped: true }, 'Stopped after 4092 of 5000'],
  [{ n_samples: 4090, n_run: 4092, n_requested: 5000, stopped: true }, 'Stopped after 4092 of 5000 (N=4090)'],
];

test('a Monte Carlo run a stop ended says so', async () => {
  const { page, context } = await held.open();
  for (const [answer, want] of SAMPLE_CASES) {
    assert.equal(await callPage(page, 'tolerance/specs.js', 'sampleCountText', answer), want);
  }
  await context.close();
});

test('Save As in a browser names the full path written', async () => {
  const { page, context, errors } = await held.open();
  const name = `readouts-save-${process.pid}.kst`;
  // The program runs in this process's folder: a bare name lands there.
  const full = path.join(process.cwd(), name);
  try {
    page.evaluate(() => window.kestrum.saveProjectAs()).catch(() => {});
    await page.locator('#bridge-path-input').waitFor({ state: 'visible' });
    await page.fill('#bridge-path-input', name);
    await page.click('#modal-ok');
    await page.waitForFunction((t) => document.getElementById('status-ready-text').textContent === t, `Saved: ${full}`);
    assert.equal(await page.evaluate(() => window.kestrum.currentFilePath), full);
    assert.equal(await page.title(), `Kestrum — ${name}`);
  } finally {
    await rm(full, { force: true });
  }
  expectNoErrors(errors);
  await context.close();
});
