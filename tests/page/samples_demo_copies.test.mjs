// The headless demo export holds its own copy of the page's first six sample
// designs: run it, and each design's first-order figures and surface
// positions are those the page computes for the same sample.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { launchBrowser, startServer, openEditor, run } from './editor_helpers.mjs';
import { haveKestrum, kestrumExe, HANG_MS } from './harness.mjs';

const SIX = ['cooke-triplet', 'tessar', 'double-gauss', 'petzval', 'triplet-telescope', 'heliar'];
const skip = haveKestrum() ? false : `${kestrumExe()} not built`;

let server;
let browser;
let out;
before(async () => {
  if (skip) return;
  out = await mkdtemp(path.join(tmpdir(), 'kestrum-demo-'));
  await promisify(execFile)(kestrumExe(), ['--compute-demo-data', out], { timeout: HANG_MS });
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (out) await rm(out, { recursive: true, force: true });
});

const near = (a, b) => Math.abs(a - b) <= 1e-9 * Math.max(1, Math.abs(b));

test('the demo export traces the page\'s first six samples', { skip }, async () => {
  const ctx = await openEditor(browser, server.url, { card: 'new' });
  for (const key of SIX) {
    ctx.invokes.length = 0;
    await run(ctx, (k) => window.kestrum.loadPreset(k), key);
    const page = await ctx.page.evaluate(() => window.kestrum._cachedParaxial);
    const trace = ctx.invokes.filter((i) => i.name === 'trace_prescription').at(-1).body;
    const demo = JSON.parse(await readFile(path.join(out, key, 'paraxial_analysis.json'), 'utf8'));
    const demoTrace = JSON.parse(await readFile(path.join(out, key, 'trace_prescription.json'), 'utf8'));
    for (const figure of ['efl', 'bfl', 'total_length']) {
      assert.ok(near(demo[figure], page[figure]), `${key} ${figure}: export ${demo[figure]}, page ${page[figure]}`);
    }
    const pageZ = (await (await fetch(`${server.url}api/invoke/trace_prescription`, {
      method: 'POST', body: JSON.stringify(trace),
    })).json()).surface_z;
    assert.equal(demoTrace.surface_z.length, pageZ.length, key);
    demoTrace.surface_z.forEach((z, i) => assert.ok(near(z, pageZ[i]), `${key} surface ${i + 1} at ${z} and ${pageZ[i]}`));
  }
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});
