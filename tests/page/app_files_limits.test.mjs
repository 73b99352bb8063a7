// Design files beyond what the engine takes (more than 10,000 surfaces,
// 1,000 fields or wavelengths, 1,000 coefficients on a surface, or a text
// larger than the program ever saves) are refused at once, naming the limit,
// and the design on screen stays. The page reads no more of such a file than
// its structure up to the first list past its limit: it parses none of it
// and builds nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openApp, makeBackend, typePath, recordStatus, settle,
} from './bridge_helpers.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const row = (i, extra = {}) => ({
  type: 'Standard', radius: i % 2 ? -200 : 200, thick: 0.5, glass: i % 2 ? '' : 'N-BK7', sd: 5, detail: '', ...extra,
});
// A design file's text as the page writes it: object row, `n` surfaces, image row.
function designText(n, system = {}, extraRow = {}) {
  const surfaces = [{ ...row(0), radius: '__INF__', thick: '__INF__', glass: '', isObj: true }];
  for (let i = 0; i < n; i++) surfaces.push(row(i, i === 0 ? { isSto: true, ...extraRow } : {}));
  surfaces.push({ ...row(0), radius: '__INF__', thick: 0, glass: '', isImg: true });
  return JSON.stringify({ version: '0.2.0', surfaces, system: { fields: [0, 5], ...system } }, null, 2);
}

const REFUSED_SURFACES = 'Open error: the design has more than 10000 surfaces; at most 10000 are allowed';

// Records, in the page, every JSON.parse of a text of at least `min`
// characters (its first character and when it ended) and every table build.
function spyOnWork(min) {
  const parse = JSON.parse;
  window.__parsed = [];
  JSON.parse = function spiedParse(text, ...rest) {
    const value = parse.call(this, text, ...rest);
    if (typeof text === 'string' && text.length >= min) window.__parsed.push({ first: text[0], end: performance.now() });
    return value;
  };
  window.__tableBuilds = 0;
  const build = window.kestrum.buildSurfaceTable;
  window.kestrum.buildSurfaceTable = (...args) => { window.__tableBuilds += 1; return build(...args); };
}

async function openTyped(page, path) {
  await page.evaluate(() => { window.__done = window.kestrum.openProject(); });
  await typePath(page, path);
  await page.evaluate(() => window.__done);
}

test('a 50,000-surface file is refused within a second of reaching the page; nothing of it is parsed or built', async (t) => {
  const backend = makeBackend();
  const text = designText(50000);
  backend.files.set('/tmp/huge.kst', text);
  const { page, context, errors } = await openApp(browser, server.url, { backend, viewport: { width: 1280, height: 720 } });
  await settle(page);
  await recordStatus(page);
  const before = await page.evaluate(() => window.kestrum.serializeProject());
  const rowsBefore = await page.locator('#surface-tbody tr').count();
  await page.evaluate(spyOnWork, 1000000);
  await openTyped(page, '/tmp/huge.kst');
  const shown = await page.evaluate(() => window.__statusLog.map((e) => ({ text: e.text, t: e.t })));
  assert.equal(shown[0]?.text, REFUSED_SURFACES);
  // The only large parse is the transport's (the file's text as one JSON
  // string, '"'): the design's own text ('{') is never parsed.
  const parsed = await page.evaluate(() => window.__parsed);
  assert.deepEqual(parsed.map((p) => p.first), ['"']);
  // From the file's text being in the page's hands to the message: the
  // bound the page is held to (the refusal scans ~3 MB of structure; tens
  // of milliseconds, ten times that on a loaded machine).
  const ms = Math.round(shown[0].t - parsed[0].end);
  t.diagnostic(`refused ${ms} ms after the file arrived`);
  assert.ok(ms < 1000, `refused ${ms} ms after the file arrived`);
  // Nothing is built and the design stays whole.
  assert.equal(await page.evaluate(() => window.__tableBuilds), 0);
  assert.equal(await page.locator('#surface-tbody tr').count(), rowsBefore);
  assert.equal(await page.evaluate(() => window.kestrum.serializeProject()), before);
  assert.equal(await page.evaluate(() => window.kestrum.currentFilePath), null);
  assert.deepEqual(await page.evaluate(() => window.kestrum.getRecentFiles()), []);
  assert.deepEqual(errors.filter((e) => !e.includes('openProject error:')), []);
  await context.close();
});

// [what, file text, the status, whether the design is taken]
const FILE_CASES = [
  ['1,000 fields', designText(4, { fields: Array(1000).fill(1) }), /^Opened: x\.kst$/, true],
  ['1,001 fields', designText(4, { fields: Array(1001).fill(1) }),
    'Open error: the design has more than 1000 fields; at most 1000 are allowed', false],
  ['1,001 wavelengths', designText(4, { wavelengths: Array(1001).fill(550) }),
    'Open error: the design has more than 1000 wavelengths; at most 1000 are allowed', false],
  ['1,001 aspheric coefficients on a surface', designText(4, {}, { type: 'Conic', asphereCoeffs: Array(1001).fill(0) }),
    'Open error: the design has more than 1000 aspheric coefficients on one surface; at most 1000 are allowed', false],
  ['10,001 surfaces', designText(10001), REFUSED_SURFACES, false],
];

test('designs past a list limit are refused naming it; the design stays (table)', async () => {
  const backend = makeBackend();
  const { page, context, errors } = await openApp(browser, server.url, { backend });
  await settle(page);
  await recordStatus(page);
  for (const [what, text, status, taken] of FILE_CASES) {
    backend.files.set('/tmp/x.kst', text);
    const before = await page.evaluate(() => { window.__statusLog.length = 0; return window.kestrum.serializeProject(); });
    await openTyped(page, '/tmp/x.kst');
    const shown = await page.evaluate(() => window.__statusLog[0]?.text);
    if (status instanceof RegExp) assert.match(shown, status, what); else assert.equal(shown, status, what);
    assert.equal((await page.evaluate(() => window.kestrum.serializeProject())) !== before, taken, what);
    await settle(page);
  }
  assert.deepEqual(errors.filter((e) => !e.includes('openProject error:')), []);
  await context.close();
});

// The structure scan itself: [what, text, answer] (null: within the limits).
const rows = (n) => `[${Array.from({ length: n }, () => '{"sd":1}').join(',')}]`;
const SCAN_CASES = [
  ['object row and 10,000 surfaces', `{"surfaces":${rows(10001)}}`, null],
  ['object row and 10,001 surfaces', `{"surfaces":${rows(10002)}}`, 'the design has more than 10000 surfaces; at most 10000 are allowed'],
  ['a list named surfaces deeper down', `{"system":{"surfaces":${rows(20000)}}}`, null],
  ['the word in a text, with escaped quotes', `{"detail":"\\"surfaces\\": [${','.repeat(20000)}]","surfaces":[]}`, null],
  ['fields under system only', `{"fields":[${Array(1001).fill(0)}],"system":{"fields":[1]}}`, null],
  ['empty lists', '{"surfaces":[],"system":{"fields":[],"wavelengths":[]}}', null],
  ['not JSON', '{"surfaces": [1, 2', null],
];

test('the structure scan counts the design\'s own lists only (table)', async () => {
  const { page, context } = await openApp(browser, server.url, { backend: makeBackend() });
  const answers = await page.evaluate(async (cases) => {
    const { designTextOverLimit, MAX_DESIGN_TEXT } = await import(new URL('app/design_limits.js', document.baseURI).href);
    const scanned = cases.map(([, text]) => designTextOverLimit(text));
    // A text larger than any the program saves is refused on its length.
    scanned.push(designTextOverLimit('x'.repeat(MAX_DESIGN_TEXT + 1)));
    return scanned;
  }, SCAN_CASES);
  SCAN_CASES.forEach(([what, , expected], i) => assert.equal(answers[i], expected, what));
  assert.equal(answers.at(-1), 'the file holds 67108865 characters; a design file holds at most 67108864 (64 MiB)');
  await context.close();
});
