// Accept's crossed-surface check looks at every gap, in glass and in air, at
// the larger semi-diameter of its two surfaces: a Cooke triplet whose every
// gap before the image is 0.1 mm crosses in L1 and L3 and in both air gaps.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';
import { openApp, openPanel, cannedCommand, cannedValues, startServer, runAndWait, ZERO_ANSWER } from './optim_helpers.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const sag = (h, R) => (Number.isFinite(R) && R !== 0 ? R - Math.sign(R) * Math.sqrt(R * R - Math.min(h, 0.999 * Math.abs(R)) ** 2) : 0);

test('Accept names the crossed air gaps beside the crossed elements', async () => {
  const ctx = await openApp(browser, server.url, { viewport: { width: 1280, height: 720 } });
  const { page } = ctx;
  await cannedValues(ctx);
  // Every gap from the first surface to the last lens surface thinned to 0.1 mm.
  await cannedCommand(ctx, 'optimize', (body) => {
    const surfaces = body.surfaces.map((s, i) => ({ ...s, thick: i < 5 ? 0.1 : s.thick }));
    return { ...ZERO_ANSWER, success: true, message: 'DLS: done', iterations: 3, initial_merit: 2, final_merit: 1, surfaces, merit_history: [2, 1] };
  });
  await page.evaluate(() => { window.kestrum.surfaceData[1].radVar = { enabled: true, min: 5, max: 100 }; });
  const rows = await page.evaluate(() => window.kestrum.surfaceData.map((r) => ({ radius: r.radius, sd: r.sd })));
  // By sag, at the larger semi-diameter of each gap (rows 2→3 and 4→5).
  const gap = (a, b) => 0.1 + sag(Math.max(rows[a].sd, rows[b].sd), rows[b].radius) - sag(Math.max(rows[a].sd, rows[b].sd), rows[a].radius);
  assert.ok(gap(2, 3) < -0.5 && gap(4, 5) < -0.3, `air gaps ${gap(2, 3)}, ${gap(4, 5)} mm at the rim`);
  assert.ok(gap(3, 4) > 0, 'the biconcave L2 does not cross');

  const panel = await openPanel(ctx, 'opt-dls');
  await runAndWait(ctx, panel);
  await panel.locator('.opt-accept').click();
  await page.locator('#modal-backdrop').waitFor({ state: 'visible' });
  assert.match(await page.locator('#modal-body').textContent(),
    /Surfaces cross in L1, air gap L1–L2, air gap L2–L3, L3\./);
  await page.locator('#modal-cancel').click();
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});
