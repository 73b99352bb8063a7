// Helpers of the material-window tests: the real program behind the page (a
// HOME of the test's choosing, so page storage survives a restart), windows
// opened as pop-ups, and the optics the tests check the page against,
// computed here from the shipped tables: Sellmeier indices from the glass
// YAML files, a paraxial trace, and a characteristic-matrix thin-film
// calculation over the coating .npy tables.
import { before, after } from 'node:test';
import { readFile } from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { repoRoot, frames, haveKestrum, launchBrowser } from './harness.mjs';
import { startPageServer, startProgram, recordStatus } from './bridge_helpers.mjs';
import { openPanelsApp, settled, loadPreset } from './panels_helpers.mjs';

export { openPanelsApp, settled, loadPreset, frames };

// A native side (fresh HOME unless given: the page storage lives there) and
// a page server.
export async function startServers({ home = null } = {}) {
  const program = await startProgram({ home: home ?? undefined });
  const page = await startPageServer();
  const servers = { home: program.home, pageUrl: page.url, apiBase: new URL('api/', program.url).href };
  servers.close = async ({ keepHome = false } = {}) => {
    await page.close();
    await program.stop();
    if (!keepHome && !home) await program.removeHome();
  };
  return servers;
}

// Starts the servers and a browser once for a test file; answers the live
// context { servers, browser, skip }.
export function materialsSuite({ home = null } = {}) {
  const ctx = { servers: null, browser: null, skip: !haveKestrum() && 'kestrum is not built' };
  before(async () => {
    if (ctx.skip) return;
    ctx.servers = await startServers({ home: typeof home === 'function' ? await home() : home });
    ctx.browser = await launchBrowser();
  });
  after(async () => {
    await ctx.browser?.close();
    await ctx.servers?.close();
  });
  return ctx;
}

// The page with the Cooke Triplet loaded (unless `preset` is null: then the
// start-up design stays).
export async function openApp(browser, servers, { preset = 'cooke-triplet', fakes = {} } = {}) {
  const app = await openPanelsApp(browser, servers);
  Object.assign(app.state.fakes, fakes);
  if (preset) await loadPreset(app, preset);
  await recordStatus(app.page);
  app.invokesOf = (name) => app.state.invokes.filter((i) => i.name === name);
  return app;
}

// Opens a material window as a pop-up; answers its content locator.
export async function openWindow(app, mode) {
  await app.page.evaluate((m) => window.kestrum.createPopupPanel(m, 700, 450), mode);
  const content = app.page.locator(`.popup-panel[data-analysis-mode="${mode}"] > .popup-content`).last();
  await content.waitFor({ state: 'visible' });
  await settled(app);
  return content;
}

// A sectioned glass list as rows [section, ...cell texts]; other lines as
// ['', text].
export function sectionedRows(win, listClass, rowClass) {
  return win.evaluate((root, [list, row]) => {
    const out = [];
    let section = '';
    for (const node of root.querySelector(list).children) {
      if (node.classList.contains('mat-section')) section = node.textContent;
      else if (node.matches(row)) out.push([section, ...[...node.children].map((c) => c.textContent)]);
      else out.push(['', node.textContent]);
    }
    return out;
  }, [listClass, rowClass]);
}

// The message the last step put in the status bar: the newest one shown
// since the previous call, though it may already have fallen back to
// "Ready" (a flashed message stands 2 s, which a loaded machine can pass
// before the test reads it); else what the bar shows now.
export async function statusText(app) {
  const shown = await app.page.evaluate(() => {
    const messages = window.__statusLog.map((e) => e.text).filter((text) => text !== 'Ready');
    window.__statusLog.length = 0;
    return messages.at(-1);
  });
  return shown ?? app.page.locator('#status-ready-text').textContent();
}

export async function selectRow(app, index) {
  await app.page.evaluate((i) => window.kestrum.selectSurfaceRow(i), index);
  await frames(app.page, 2);
}

// ---- glasses ------------------------------------------------------------------------

const GLASS_DIR = path.join(repoRoot, 'lumic', 'database', 'glass');

// The six Sellmeier coefficients of a formula-2 catalogue glass.
export function catalogGlass(maker, name) {
  const text = readFileSync(path.join(GLASS_DIR, maker, `${name}.yml`), 'utf8');
  const m = /type:\s*formula 2[\s\S]*?coefficients:\s*([^\n]+)/.exec(text);
  if (!m) throw new Error(`${name}: not a formula-2 glass`);
  const c = m[1].trim().split(/\s+/).map(Number);
  return { b1: c[1], c1: c[2], b2: c[3], c2: c[4], b3: c[5], c3: c[6] };
}

export function sellmeier(g, wlUm) {
  const l2 = wlUm * wlUm;
  return Math.sqrt(1 + (g.b1 * l2) / (l2 - g.c1) + (g.b2 * l2) / (l2 - g.c2) + (g.b3 * l2) / (l2 - g.c3));
}

// Paraxial marginal-ray trace from infinity: rows [radius, thickness, index
// after]; answers the effective focal length.
export function paraxialEfl(rows) {
  let y = 1;
  let u = 0;
  let n = 1;
  for (let i = 0; i < rows.length; i++) {
    const [r, t, n2] = rows[i];
    const c = Number.isFinite(r) ? 1 / r : 0;
    const nu = n * u - y * (n2 - n) * c;
    u = nu / n2;
    n = n2;
    if (i < rows.length - 1) y += u * t;
  }
  return -1 / u;
}

// ---- coatings ----------------------------------------------------------------------

const COATING_DIR = path.join(repoRoot, 'lumic', 'database', 'coatings');

// A version-1 or -2 float32 .npy table of shape (3, N): { wl (µm), n, k }.
export async function readNpy(material) {
  const buf = await readFile(path.join(COATING_DIR, `${material}.npy`));
  const major = buf[6];
  const headerLen = major === 1 ? buf.readUInt16LE(8) : buf.readUInt32LE(8);
  const start = (major === 1 ? 10 : 12) + headerLen;
  const header = buf.subarray(major === 1 ? 10 : 12, start).toString('latin1');
  const cols = Number(/shape'?\s*:\s*\(\s*3\s*,\s*(\d+)/.exec(header)[1]);
  const col = (row) => Array.from({ length: cols }, (_, i) => buf.readFloatLE(start + 4 * (row * cols + i)));
  return { wl: col(0), n: col(1), k: col(2) };
}

function interp(x, xs, ys) {
  if (x <= xs[0]) return ys[0];
  if (x >= xs[xs.length - 1]) return ys[ys.length - 1];
  let i = 1;
  while (xs[i] <= x) i++;
  return ys[i - 1] + ((ys[i] - ys[i - 1]) * (x - xs[i - 1])) / (xs[i] - xs[i - 1]);
}

// Complex numbers as [re, im].
const cadd = (a, b) => [a[0] + b[0], a[1] + b[1]];
const csub = (a, b) => [a[0] - b[0], a[1] - b[1]];
const cmul = (a, b) => [a[0] * b[0] - a[1] * b[1], a[0] * b[1] + a[1] * b[0]];
const cdiv = (a, b) => { const d = b[0] * b[0] + b[1] * b[1]; return [(a[0] * b[0] + a[1] * b[1]) / d, (a[1] * b[0] - a[0] * b[1]) / d]; };
const ccos = ([a, b]) => [Math.cos(a) * Math.cosh(b), -Math.sin(a) * Math.sinh(b)];
const csin = ([a, b]) => [Math.sin(a) * Math.cosh(b), Math.cos(a) * Math.sinh(b)];

// R and T of a stack at normal incidence from air onto a substrate of real
// index ns; T carries the absorption of the layers (exp(−4πkd/λ)) when any
// layer absorbs.
export async function stackRT(layers, wlNm, ns = 1.52) {
  let m = [[[1, 0], [0, 0]], [[0, 0], [1, 0]]];
  let absorbing = false;
  let loss = 0;
  for (const { material, thickness_nm: d } of layers) {
    const t = await readNpy(material);
    const n = interp(wlNm / 1000, t.wl, t.n);
    const k = interp(wlNm / 1000, t.wl, t.k);
    if (Math.abs(k) > 1e-6) absorbing = true;
    loss += (4 * Math.PI * k * d) / wlNm;
    const N = [n, k];
    const phi = cmul(N, [(2 * Math.PI * d) / wlNm, 0]);
    const c = ccos(phi);
    const s = csin(phi);
    const L = [[c, cmul([0, -1], cdiv(s, N))], [cmul([0, -1], cmul(N, s)), c]];
    m = [[cadd(cmul(m[0][0], L[0][0]), cmul(m[0][1], L[1][0])), cadd(cmul(m[0][0], L[0][1]), cmul(m[0][1], L[1][1]))],
      [cadd(cmul(m[1][0], L[0][0]), cmul(m[1][1], L[1][0])), cadd(cmul(m[1][0], L[0][1]), cmul(m[1][1], L[1][1]))]];
  }
  const B = cadd(m[0][0], cmul(m[0][1], [ns, 0]));
  const C = cadd(m[1][0], cmul(m[1][1], [ns, 0]));
  const r = cdiv(csub(B, C), cadd(B, C));
  const R = Math.min(1, r[0] * r[0] + r[1] * r[1]);
  const T = absorbing ? (1 - R) * Math.exp(-loss) : 1 - R;
  return { R, T };
}

// The i-th (0-based) wavelength of an evenly spaced grid.
export const gridWl = (lo, hi, n, i) => lo + (i * (hi - lo)) / (n - 1);
