// The answer of an update check on the start card: up to date, refused, and
// the program's own answers from a fresh cache and with no update server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, writeFile, mkdtemp, rm, readFile, chmod } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { haveKestrum, startKestrum, serverAndBrowserForFile } from './harness.mjs';
import { startPageServer, openApp, makeBackend, settle } from './bridge_helpers.mjs';
import { NO_UPDATE, text, style, sectionText, waitForText, openDialog, dialogValues } from './update_helpers.mjs';

const file = serverAndBrowserForFile({ before, after }, startPageServer);

test('up to date, and a check that is refused', async () => {
  const upToDate = makeBackend({ answers: { update_check: () => ({ ...NO_UPDATE }) } });
  let { page, context } = await openApp(file.browser, file.server.url, { backend: upToDate, keepSplash: true });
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
  ({ page, context } = await openApp(file.browser, file.server.url, { backend: rejected, keepSplash: true }));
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
    const { page, context, errors } = await openApp(file.browser, program.url, { backend: 'real', keepSplash: true });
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
    const { page, context, errors } = await openApp(file.browser, program.url, { backend: 'real', keepSplash: true });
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
