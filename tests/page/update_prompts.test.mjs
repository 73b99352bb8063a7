// The update prompts: the start card's pill and update section, the
// automatic download and install button, and the Updates dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, writeFile, mkdtemp, rm, readFile, chmod } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startPageServer, launchBrowser, openApp, makeBackend, settle, statusText } from './bridge_helpers.mjs';
import { haveKestrum, startKestrum } from './harness.mjs';

let server;
let browser;
before(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
});
after(async () => { await browser?.close(); await server?.close(); });

const UPDATE = Object.freeze({
  has_update: true, latest_version: '1.0.0', release_date_unix: 1765000000, download_url: 'https://h/k.bin',
  is_forced: false, days_remaining: 6.2, notes: '', pre_downloaded: true,
});
const NO_UPDATE = Object.freeze({
  has_update: false, latest_version: '0.2.0', release_date_unix: 0, download_url: '', is_forced: false,
  days_remaining: 99, notes: '', pre_downloaded: false,
});

// A promise with its settling functions outside, to hold an answer back.
function deferred() {
  let resolve; let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

const text = (page, selector) => page.locator(selector).textContent();
const style = (page, selector, prop) => page.locator(selector).evaluate((e, p) => getComputedStyle(e)[p], prop);
const sectionText = (page) => page.locator('#splash-update-section').innerText();

async function waitForText(page, selector, expected) {
  await page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, expected]);
}

test('the pill and section count whole days left, rounded up', async () => {
  for (const [days, pill, line] of [
    [6.2, 'Update available · 7d left', '7 days remaining before update is required.'],
    [0.3, 'Update available · 1d left', '1 day remaining before update is required.'],
    [0, 'Update available · 0d left', '0 days remaining before update is required.'],
  ]) {
    const backend = makeBackend({ answers: { update_check: () => ({ ...UPDATE, days_remaining: days }) } });
    const { page, context, errors } = await openApp(browser, server.url, { backend, keepSplash: true });
    await waitForText(page, '#splash-pill-text', pill);
    assert.equal(await style(page, '#splash-pill-text', 'color'), 'rgb(255, 167, 38)');
    assert.equal(await style(page, '#splash-pill-dot', 'color'), 'rgb(255, 167, 38)');
    const section = await sectionText(page);
    assert.ok(section.includes('v1.0.0 available') && section.includes(line), section);
    assert.equal(await page.locator('#splash-install-btn').isEnabled(), true, 'pre-downloaded: install at once');
    assert.equal(await text(page, '#splash-install-btn'), 'Install Update');
    assert.equal(backend.invokesOf('update_download_only').length, 0);
    assert.equal(await page.locator('.splash-action[data-disabled="1"]').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('a required update disables the card and says so', async () => {
  const backend = makeBackend({ answers: { update_check: () => ({ ...UPDATE, is_forced: true, days_remaining: -999 }) } });
  const { page, context, errors } = await openApp(browser, server.url, { backend, keepSplash: true });
  await waitForText(page, '#splash-pill-text', 'Update required');
  assert.equal(await style(page, '#splash-pill-text', 'color'), 'rgb(239, 83, 80)');
  const rows = await page.locator('.splash-action').evaluateAll((els) => els.map((e) => [e.dataset.disabled, e.style.opacity]));
  assert.ok(rows.length >= 8);
  assert.ok(rows.every(([d, o]) => d === '1' && o === '0.35'), JSON.stringify(rows));
  const section = await sectionText(page);
  assert.ok(section.includes('v1.0.0 required'), section);
  assert.ok(section.includes('Grace period expired. Install the update to continue.'), section);
  await page.locator('.splash-row-name:text-is("Tessar")').click();
  assert.equal(await page.locator('#splash-overlay').count(), 1, 'a disabled row does nothing');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the automatic download, then install: opened, or back to ready', async () => {
  for (const installFails of [false, true]) {
    const download = deferred();
    const install = deferred();
    const backend = makeBackend({ answers: {
      update_check: () => ({ ...UPDATE, pre_downloaded: false }),
      update_download_only: () => download.promise,
      update_install_downloaded: () => install.promise,
    } });
    const { page, context, errors } = await openApp(browser, server.url, { backend, keepSplash: true });
    await waitForText(page, '#splash-install-btn', 'Downloading…');
    assert.equal(await page.locator('#splash-install-btn').isDisabled(), true);
    assert.deepEqual(backend.invokesOf('update_download_only').map((i) => i.args), [{ downloadUrl: 'https://h/k.bin' }]);
    assert.equal(await page.evaluate(() => window.kestrum._updateInstalling), true);
    download.resolve('/home/u/Downloads/k.bin');
    await waitForText(page, '#splash-install-btn', 'Install Update');
    assert.equal(await page.evaluate(() => [window.kestrum._updateInfo.pre_downloaded, window.kestrum._updateInstalling]).then(String), 'true,false');
    assert.equal(await style(page, '#splash-install-btn', 'backgroundColor'), 'rgb(255, 167, 38)');

    await page.click('#splash-pill');
    await page.click('#splash-install-btn');
    assert.equal(await text(page, '#splash-install-btn'), 'Opening installer…');
    assert.equal(await page.locator('#splash-install-btn').isDisabled(), true);
    if (installFails) {
      install.reject('Installer signature invalid');
      await waitForText(page, '#splash-install-btn', 'Install Update');
      assert.equal(await page.locator('#splash-install-btn').isEnabled(), true);
      assert.ok(!(await sectionText(page)).includes('signature'), 'the error text is not shown');
    } else {
      install.resolve(null);
      await waitForText(page, '#splash-install-btn', 'Installer opened — quit & install');
      assert.equal(await page.locator('#splash-install-btn').isDisabled(), true);
      assert.equal(await style(page, '#splash-install-btn', 'backgroundColor'), 'rgb(102, 187, 106)');
      assert.equal(await style(page, '#splash-install-btn', 'color'), 'rgb(255, 255, 255)');
    }
    assert.equal(backend.invokesOf('update_install_downloaded').length, 1);
    assert.deepEqual(errors.filter((e) => !e.includes('status of 400')), []);
    await context.close();
  }
});

test('a failed automatic download stays at Downloading… and never retries', async () => {
  const backend = makeBackend({ answers: {
    update_check: () => ({ ...UPDATE, pre_downloaded: false, download_url: '' }),
    update_download_only: () => { throw 'No download URL'; },
  } });
  const { page, context } = await openApp(browser, server.url, { backend, keepSplash: true });
  await page.waitForFunction(() => window.kestrum._updateInfo && !window.kestrum._updateInstalling);
  await settle(page);
  assert.equal(await text(page, '#splash-install-btn'), 'Downloading…');
  assert.equal(await page.locator('#splash-install-btn').isDisabled(), true);
  assert.equal(backend.invokesOf('update_download_only').length, 1);
  assert.equal(backend.invokesOf('update_check').length, 1);
  await context.close();
});

test('up to date, and a check that is refused', async () => {
  const upToDate = makeBackend({ answers: { update_check: () => ({ ...NO_UPDATE }) } });
  let { page, context } = await openApp(browser, server.url, { backend: upToDate, keepSplash: true });
  await page.waitForFunction(() => window.kestrum._updateInfo !== null);
  const section = await sectionText(page);
  assert.ok(section.includes('Up to date  ·  v0.2.0'), JSON.stringify(section));
  assert.ok(!section.includes('Could not check'), section);
  const button = page.locator('#splash-update-section button');
  assert.equal(await button.textContent(), 'Install Update');
  assert.equal(await button.isDisabled(), true);
  await waitForText(page, '#splash-pill-text', 'Up to date');
  assert.equal(await style(page, '#splash-pill-text', 'color'), 'rgb(102, 187, 106)');
  assert.equal(await page.locator('#splash-pill').getAttribute('title'), '');
  await context.close();

  // A refused call is a check that could not run: it says so, with the
  // refusal as the reason, and never claims to be up to date.
  const rejected = makeBackend({ answers: { update_check: () => { throw 'boom'; } } });
  ({ page, context } = await openApp(browser, server.url, { backend: rejected, keepSplash: true }));
  await waitForText(page, '#splash-pill-text', 'Could not check for updates');
  assert.equal(rejected.invokesOf('update_check').length, 1);
  assert.equal(await page.locator('#splash-pill').getAttribute('title'), 'Could not check for updates: boom');
  const refused = await sectionText(page);
  assert.ok(refused.includes('Could not check for updates') && !refused.includes('Up to date'), refused);
  assert.equal(await page.locator('#splash-update-section .update-check-failed').getAttribute('title'),
    'Could not check for updates: boom');
  assert.equal(await page.evaluate(() => window.kestrum._updateInfo), null);
  await context.close();
});

// A check whose manifest could not be fetched, at the two window sizes the
// page is made for: without an earlier answer, with an earlier "up to date",
// and with an earlier update (which stays actionable).
const UNREACHABLE = 'The update server could not be reached: curl: (6) Could not resolve host: updates.example';
const LAST_CHECK = Date.UTC(2026, 0, 5, 12, 0) / 1000;
const CHECK_FAILURE_CASES = [
  {
    what: 'never checked',
    answer: { ...NO_UPDATE, check_error: UNREACHABLE, last_checked: 0 },
    pill: 'Could not check for updates', pillColor: 'rgb(158, 158, 158)',
    sectionHas: ['Could not check for updates'], sectionLacks: ['Up to date', 'last checked'],
    dialog: ['0.2.0', '—'],
  },
  {
    what: 'last check up to date',
    answer: { ...NO_UPDATE, check_error: UNREACHABLE, last_checked: LAST_CHECK },
    pill: 'Could not check for updates', pillColor: 'rgb(158, 158, 158)',
    sectionHas: ['Could not check for updates', 'Up to date  ·  v0.2.0', 'last checked'], sectionLacks: [],
    dialog: ['0.2.0', '0.2.0 (up to date)'],
  },
  {
    what: 'last check found an update',
    answer: { ...UPDATE, check_error: UNREACHABLE, last_checked: LAST_CHECK },
    pill: 'Update available · 7d left', pillColor: 'rgb(255, 167, 38)',
    sectionHas: ['Could not check for updates', 'v1.0.0 available'], sectionLacks: ['Up to date'],
    dialog: ['(installed)', '1.0.0 ✓'],
  },
];

test('a check that could not fetch the manifest says so, keeping the last answer', async () => {
  for (const viewport of [{ width: 1280, height: 720 }, { width: 1400, height: 900 }]) {
    for (const c of CHECK_FAILURE_CASES) {
      const label = `${c.what} at ${viewport.width}x${viewport.height}`;
      const backend = makeBackend({ answers: { update_check: () => ({ ...c.answer }) } });
      const { page, context, errors } = await openApp(browser, server.url, { backend, keepSplash: true, viewport });
      await waitForText(page, '#splash-pill-text', c.pill);
      assert.equal(await style(page, '#splash-pill-text', 'color'), c.pillColor, label);
      // The reason, and which answer stands in for the check, in a tooltip.
      const localTime = await page.evaluate((s) => {
        const d = new Date(s * 1000);
        const two = (n) => String(n).padStart(2, '0');
        return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
      }, LAST_CHECK);
      const tooltip = `Could not check for updates: ${UNREACHABLE}`
        + (c.answer.last_checked ? `\nShowing the last successful check, ${localTime}.` : '');
      assert.equal(await page.locator('#splash-pill').getAttribute('title'), tooltip, label);
      await page.click('#splash-pill');
      const section = await text(page, '#splash-update-section');
      for (const t of c.sectionHas) assert.ok(section.includes(t), `${label}: ${JSON.stringify(section)} lacks ${t}`);
      for (const t of c.sectionLacks) assert.ok(!section.includes(t), `${label}: ${JSON.stringify(section)} has ${t}`);
      const failed = page.locator('#splash-update-section .update-check-failed');
      assert.equal(await failed.getAttribute('title'), tooltip, label);
      const box = await failed.boundingBox();
      assert.ok(box && box.y >= 0 && box.y + box.height <= viewport.height, `${label}: the line is on screen`);
      if (c.answer.last_checked) assert.ok(section.includes(localTime), `${label}: ${section}`);

      await page.evaluate(() => window.kestrum.dismissSplash());
      await openDialog(page);
      const shown = await dialogValues(page);
      assert.deepEqual([shown[1], shown[3]], c.dialog, label);
      const line = page.locator('#modal-body .update-check-failed');
      assert.equal(await line.getAttribute('title'), tooltip, label);
      assert.ok((await line.textContent()).startsWith('Could not check for updates'), label);
      assert.ok(!(await page.locator('#modal-body').textContent()).includes('(up to date)') || c.answer.last_checked,
        `${label}: never "up to date" without a successful check`);
      assert.deepEqual(errors, [], label);
      await context.close();
    }
  }
});

async function openDialog(page) {
  await page.evaluate(() => { window.kestrum.showUpdatesDialog(); });
  await page.locator('#modal-backdrop').waitFor({ state: 'visible' });
}

const dialogValues = (page) => page.locator('.updates-dialog > div > span').evaluateAll((els) => els.map((e) => e.textContent));

test('the Updates dialog: versions, and Update downloads then installs', async () => {
  for (const failing of [null, 'update_download_only', 'update_install_downloaded']) {
    const backend = makeBackend({ answers: {
      update_check: () => ({ ...UPDATE }),
      update_download_only: () => { if (failing === 'update_download_only') throw 'Download failed: curl: (7) <refused>'; return '/d/k.bin'; },
      update_install_downloaded: () => { if (failing) throw 'Installer signature invalid'; return null; },
    } });
    const { page, context } = await openApp(browser, server.url, { backend });
    await page.click('.ribbon-tab[data-tab="view"]');
    await page.click('[data-action="show-updates"]');
    await page.locator('#modal-backdrop').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#modal-title'), 'Updates');
    assert.equal(await page.locator('#modal-dialog').evaluate((e) => e.style.width), '340px');
    assert.deepEqual(await dialogValues(page), ['Current version', '(installed)', 'Available version', '1.0.0 ✓']);
    const status = [];
    await page.exposeFunction('__status', (t) => status.push(t));
    await page.evaluate(() => {
      const el = document.getElementById('status-ready-text');
      new MutationObserver(() => window.__status(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
    });
    await page.click('#modal-footer button:text-is("Update")');
    await page.waitForFunction(() => document.getElementById('status-ready-text').textContent === 'Ready' || document.getElementById('modal-title').textContent === 'Update Error');
    await settle(page);
    assert.equal(status[0], 'Downloading update…');
    assert.equal(await statusText(page), 'Ready');
    assert.deepEqual(backend.invokes.filter((i) => i.name.startsWith('update_') && i.name !== 'update_check').map((i) => i.name),
      failing === 'update_download_only' ? ['update_download_only'] : ['update_download_only', 'update_install_downloaded']);
    if (failing) {
      assert.equal(await text(page, '#modal-title'), 'Update Error');
      const message = page.locator('#modal-body div');
      assert.equal(await message.textContent(), failing === 'update_download_only' ? 'Download failed: curl: (7) <refused>' : 'Installer signature invalid');
      assert.equal(await message.evaluate((e) => getComputedStyle(e).color), 'rgb(239, 83, 80)');
      assert.equal(await text(page, '#modal-ok'), 'Close');
    } else {
      assert.equal(await page.locator('#modal-backdrop').isVisible(), false);
    }
    await context.close();
  }
});

test('the Updates dialog shows the download\'s progress; Stop or closing the prompt stops it', async () => {
  for (const how of ['Stop', 'close']) {
    const download = deferred();
    const backend = makeBackend({ answers: {
      update_check: () => ({ ...UPDATE }),
      update_download_only: () => download.promise,
      update_stop: () => { download.reject('Download stopped'); return null; },
    } });
    backend.events = [{ event: 'update-progress', data: { received: 1048576, total: 4194304 } }];
    const { page, context, errors } = await openApp(browser, server.url, { backend });
    await page.click('.ribbon-tab[data-tab="view"]');
    await page.click('[data-action="show-updates"]');
    await page.locator('#modal-backdrop').waitFor({ state: 'visible' });
    await page.click('#modal-footer button:text-is("Update")');
    await waitForText(page, '#modal-title', 'Downloading Update');
    await waitForText(page, '.update-download-text', '1.0 of 4.0 MiB (25 %)');
    assert.equal(await page.locator('.update-download-bar').evaluate((e) => e.style.width), '25%');
    if (how === 'Stop') await page.click('#modal-footer button:text-is("Stop")');
    else await page.click('#modal-close-btn');
    await page.waitForFunction(() => document.getElementById('status-ready-text').textContent === 'Ready');
    await settle(page);
    assert.deepEqual(backend.invokes.filter((i) => i.name.startsWith('update_') && i.name !== 'update_check').map((i) => i.name),
      ['update_download_only', 'update_stop'], how);
    assert.equal(await page.locator('#modal-backdrop').isVisible(), false, 'no error follows a stop');
    assert.deepEqual(errors.filter((e) => !e.includes('status of 400')), []);
    await context.close();
  }
  assert.deepEqual(await openApp(browser, server.url).then(async ({ page, context }) => {
    const texts = await page.evaluate(() => [[0, 0], [5 * 1048576, 0], [3 * 1048576, 4 * 1048576], [9, 9]]
      .map(([r, t]) => window.kestrum._updateProgressText(r, t)));
    await context.close();
    return texts;
  }), ['0.0 MiB', '5.0 MiB', '3.0 of 4.0 MiB (75 %)', '0.0 of 0.0 MiB (100 %)']);
});

test('the Updates dialog without an update, or without an answer', async () => {
  for (const [answer, values, failure] of [
    [() => ({ ...NO_UPDATE }), ['0.2.0', '0.2.0 (up to date)'], null],
    [() => { throw 'no server'; }, ['0.2.0', '—'], 'Could not check for updates: no server'],
  ]) {
    const backend = makeBackend({ answers: { update_check: answer } });
    const { page, context } = await openApp(browser, server.url, { backend });
    await openDialog(page);
    const shown = await dialogValues(page);
    assert.deepEqual([shown[1], shown[3]], values);
    const line = page.locator('#modal-body .update-check-failed');
    assert.equal(await line.count(), failure ? 1 : 0);
    if (failure) assert.equal(await line.getAttribute('title'), failure);
    const update = page.locator('#modal-footer button:text-is("Update")');
    assert.deepEqual(await update.evaluate((e) => [getComputedStyle(e).opacity, getComputedStyle(e).pointerEvents, getComputedStyle(e).cursor]),
      ['0.35', 'none', 'default']);
    await update.click({ force: true });
    await page.keyboard.press('Enter');
    await page.locator('#modal-backdrop').waitFor({ state: 'hidden' });
    await settle(page);
    assert.equal(backend.invokesOf('update_download_only').length, 0, 'Enter closes like Close');
    await context.close();
  }
});

test('notes with markup appear as text in the section and the dialog', async () => {
  const notes = '<img src=x onerror="window.__x=1">';
  const backend = makeBackend({ answers: { update_check: () => ({ ...UPDATE, notes }) } });
  const { page, context } = await openApp(browser, server.url, { backend, keepSplash: true });
  await page.waitForFunction(() => window.kestrum._updateInfo !== null);
  assert.ok((await sectionText(page)).includes(notes));
  assert.equal(await page.locator('#splash-update-section img').count(), 0);
  await page.evaluate(() => window.kestrum.dismissSplash());
  await openDialog(page);
  assert.ok((await page.locator('#modal-body').textContent()).includes(notes));
  assert.equal(await page.locator('#modal-body img').count(), 0);
  await settle(page);
  assert.equal(await page.evaluate(() => window.__x), undefined);
  await context.close();
});

test('the program answers from a fresh cache without running curl', { skip: !haveKestrum() && 'kestrum is not built' }, async () => {
  const bin = await mkdtemp(path.join(tmpdir(), 'kestrum-update-bin-'));
  const log = path.join(bin, 'curl.log');
  await writeFile(path.join(bin, 'curl'), `#!/bin/sh\necho "$@" >> '${log}'\nexit 7\n`);
  await chmod(path.join(bin, 'curl'), 0o755);
  const saved = { PATH: process.env.PATH };
  process.env.PATH = `${bin}:${process.env.PATH}`;
  process.env.NO_PROXY = '127.0.0.1,localhost';
  for (const name of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'all_proxy']) delete process.env[name];
  const program = await startKestrum();
  process.env.PATH = saved.PATH;
  try {
    const now = Date.now() / 1000;
    const folder = path.join(program.home, '.config', 'ombrine');
    const installer = path.join(program.home, 'Downloads', 'k.bin');
    await mkdir(folder, { recursive: true });
    await mkdir(path.dirname(installer), { recursive: true });
    await writeFile(installer, 'installer');
    await writeFile(path.join(folder, 'update_cache.json'), JSON.stringify({
      latest_version: '9.9.9', release_date_unix: now - 86400, download_url: 'https://h/k.bin', notes: '',
      last_checked: now - 5, downloaded_path: installer,
    }, null, 2));
    const { page, context, errors } = await openApp(browser, program.url, { backend: 'real', keepSplash: true });
    await page.waitForFunction(() => document.getElementById('splash-pill-text')?.textContent.startsWith('Update available'));
    assert.equal(await text(page, '#splash-pill-text'), 'Update available · 6d left');
    assert.ok((await sectionText(page)).includes('v9.9.9 available'));
    assert.equal(await text(page, '#splash-install-btn'), 'Install Update', 'the recorded installer is there');
    await settle(page);
    assert.equal(existsSync(log), false, existsSync(log) ? await readFile(log, 'utf8') : '');
    assert.deepEqual(errors.filter((e) => !e.includes('status of 400')), []);
    await context.close();
  } finally {
    await program.close();
    await rm(bin, { recursive: true, force: true });
  }
});

test('the program with no update server says updates are not set up, not that a check failed', { skip: !haveKestrum() && 'kestrum is not built' }, async () => {
  // The build's manifest host is a placeholder: no check runs.
  const program = await startKestrum();
  try {
    const { page, context, errors } = await openApp(browser, program.url, { backend: 'real', keepSplash: true });
    await waitForText(page, '#splash-pill-text', 'Updates not set up');
    assert.equal(await page.locator('#splash-pill').getAttribute('title'),
      'Updates not set up: No update server is set for this build');
    const section = await text(page, '#splash-update-section');
    assert.ok(section.includes('Updates not set up') && !section.includes('Up to date') && !section.includes('Could not check'), section);
    await page.evaluate(() => window.kestrum.dismissSplash());
    await openDialog(page);
    const shown = await dialogValues(page);
    assert.deepEqual([shown[1], shown[3]], ['0.2.0', '—']);
    assert.equal(await page.locator('#modal-body .update-check-failed').textContent(), 'Updates not set up');
    assert.deepEqual(errors.filter((e) => !e.includes('status of 400')), []);
    await context.close();
  } finally {
    await program.close();
  }
});
