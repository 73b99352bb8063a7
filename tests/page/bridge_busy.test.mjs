// A long run the native side refuses as busy (every thread for long runs
// taken) is said so plainly and sent again once a run has ended: at the
// answer of one of the page's own long runs, else after a pause that
// doubles; never in a loop. Other refusals are answers as before. The long
// runs are those the native side names.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openApp, makeBackend, settle, until, pauseClock, resumeClock, LONG_COMMANDS,
} from './bridge_helpers.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const busy = (name) => `command '${name}' was not run: the program is busy (every thread for long runs is taken `
  + 'and too many requests wait for one); send it again when a run has ended';
const BUSY_STATUS = 'The program is busy with other long runs: the MTF curves will be sent again when one ends';

// One geometric MTF curve per field, as compute_mtf_curves answers (method 2).
const CURVE = { freq_cycles_mm: [0, 50, 100], tan_mtf: [1, 0.6, 0.3], sag_mtf: [1, 0.5, 0.2], dl_mtf: [1, 0.7, 0.4] };
const curves = (args) => [[], [], args.fields.map(() => ({ ...CURVE })), []];

// compute_mtf_curves refused as busy `times` times, then answered.
function busyThenCurves(times) {
  let refused = 0;
  return (args) => {
    if (refused < times) { refused += 1; throw busy('compute_mtf_curves'); }
    return curves(args);
  };
}

const status = (page) => page.locator('#status-ready-text').textContent();
const sendMtf = (page) => page.evaluate(() => {
  window.__mtf = window.nativeBridge.invoke('compute_mtf_curves', {
    surfaces: [], fields: [0], wavelengths: [0.55], primaryWlIdx: 0, methodIdx: 2,
  }).then((a) => ({ answer: a }), (e) => ({ error: String(e) }));
});

test('a busy refusal of the MTF curves says so, and the curves come once sent again', async () => {
  const backend = makeBackend({ answers: { compute_mtf_curves: busyThenCurves(1) } });
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  await settle(page);
  await page.evaluate(() => { window.__mtf = window.kestrum.setMtfMethod('geometric'); });
  await page.waitForFunction((text) => document.getElementById('status-ready-text').textContent === text, BUSY_STATUS);
  await page.evaluate(() => window.__mtf);
  assert.equal(backend.invokesOf('compute_mtf_curves').length, 2);
  assert.equal(await status(page), 'Ready');
  const labels = await page.evaluate(() => window.kestrum.mtfChart.data.datasets.map((d) => d.label));
  assert.deepEqual(labels.slice(0, 2), ['T 0°', 'S 0°']);
  // The browser's own line for each refused request is all the console shows.
  assert.deepEqual(errors.filter((e) => !e.includes('status of 400')), []);
  await context.close();
});

test('with a long run of its own under way, the page sends a refused run again when that run is answered', async () => {
  let releaseRun;
  const runHeld = new Promise((r) => { releaseRun = r; });
  const order = [];
  const refuseOnce = busyThenCurves(1);
  const backend = makeBackend({
    answers: {
      optimize: async () => { await runHeld; order.push('optimize answered'); return { merit: 1 }; },
      compute_mtf_curves: (args) => { order.push('compute_mtf_curves'); return refuseOnce(args); },
    },
  });
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  await settle(page);
  await page.evaluate(() => { window.__run = window.nativeBridge.invoke('optimize', {}); });
  await until(() => backend.invokesOf('optimize').length === 1, 'the run sent');
  // The page's clock stands: no pause ends, only the run's answer can
  // start the second send.
  await pauseClock(page);
  await sendMtf(page);
  await page.waitForFunction((text) => document.getElementById('status-ready-text').textContent === text, BUSY_STATUS);
  assert.deepEqual(order, ['compute_mtf_curves']);
  releaseRun();
  assert.deepEqual(await page.evaluate(() => window.__mtf), { answer: curves({ fields: [0] }) });
  assert.deepEqual(order, ['compute_mtf_curves', 'optimize answered', 'compute_mtf_curves']);
  await resumeClock(page);
  await page.evaluate(() => window.__run);
  // The browser's own line for each refused request is all the console shows.
  assert.deepEqual(errors.filter((e) => !e.includes('status of 400')), []);
  await context.close();
});

test('with no run of its own, a refused run goes again after pauses that double; other refusals are answers', async () => {
  const backend = makeBackend({ answers: { compute_mtf_curves: busyThenCurves(3) } });
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  await settle(page);
  await pauseClock(page);
  const start = await page.evaluate(() => Date.now());
  await sendMtf(page);
  // The n-th send comes when the page's clock reaches the sum of the pauses
  // before it: 0.5 s, then 1 s, then 2 s.
  const sentAt = [];
  for (const n of [2, 3, 4]) {
    await until(async () => {
      if (backend.invokesOf('compute_mtf_curves').length >= n) return true;
      await page.clock.runFor(50);
      return false;
    }, `send ${n}`);
    sentAt.push((await page.evaluate(() => Date.now())) - start);
  }
  const expected = [500, 1500, 3500];
  sentAt.forEach((t, i) => assert.ok(t >= expected[i] && t < expected[i] + 300, `send ${i + 2} at ${t} ms of the page's clock`));
  assert.deepEqual(await page.evaluate(() => window.__mtf), { answer: curves({ fields: [0] }) });
  await resumeClock(page);

  // A refusal for any other reason is the answer, at once.
  const tooMuch = "command 'compute_mtf_curves' asks for too much work; use fewer fields";
  backend.answers.compute_mtf_curves = () => { throw tooMuch; };
  await sendMtf(page);
  assert.deepEqual(await page.evaluate(() => window.__mtf), { error: tooMuch });
  assert.equal(backend.invokesOf('compute_mtf_curves').length, 5);
  assert.deepEqual(errors.filter((e) => !e.includes('status of 400')), []);
  await context.close();
});

// Every long run the native side names is sent again and answered: the
// through-focus run and the sensitivity table as well as the MTF curves;
// a command it does not name is answered with its refusal.
test('each long run the native side names is sent again when refused as busy', async () => {
  const answered = { through_focus_mtf: { curves: [] }, run_sensitivity: { rows: [] }, compute_mtf_curves: [[], [], [], []] };
  const refusedOnce = (name) => {
    let refused = false;
    return () => {
      if (!refused) { refused = true; throw busy(name); }
      return answered[name];
    };
  };
  const backend = makeBackend({
    answers: {
      ...Object.fromEntries(Object.keys(answered).map((name) => [name, refusedOnce(name)])),
      trace_test: () => { throw busy('trace_test'); },
    },
  });
  const { page, context } = await openApp(browser, server.url, { backend });
  await settle(page);
  for (const name of Object.keys(answered)) {
    assert.ok(LONG_COMMANDS.includes(name), name);
    const got = await page.evaluate((n) => window.nativeBridge.invoke(n, {}).then((a) => ({ answer: a }), (e) => ({ error: String(e) })), name);
    assert.deepEqual(got, { answer: answered[name] }, name);
    assert.equal(backend.invokesOf(name).length, 2, name);
  }
  const other = await page.evaluate(() => window.nativeBridge.invoke('trace_test', {}).catch((e) => String(e)));
  assert.equal(other, busy('trace_test'));
  assert.equal(backend.invokesOf('trace_test').length, 1);
  await context.close();
});
