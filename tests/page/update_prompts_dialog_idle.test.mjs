// The Updates dialog without an update or without an answer: nothing to
// download, and Enter closes it like Close.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowserForFile } from './harness.mjs';
import { startPageServer, openApp, makeBackend, settle } from './bridge_helpers.mjs';
import { NO_UPDATE, text, openDialog, dialogValues } from './update_helpers.mjs';

const file = serverAndBrowserForFile({ before, after }, startPageServer);

test('the Updates dialog without an update, or without an answer', async () => {
  for (const [answer, values, failure] of [
    [() => ({ ...NO_UPDATE }), ['0.2.0', '0.2.0 (up to date)'], null],
    [() => { throw 'no server'; }, ['0.2.0', '—'], 'Could not check for updates: no server'],
  ]) {
    const backend = makeBackend({ answers: { update_check: answer } });
    const { page, context } = await openApp(file.browser, file.server.url, { backend });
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
