import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStaticPage, launchBrowser, openPage } from './harness.mjs';

let server;
let browser;
before(async () => { server = await startStaticPage(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

test('the page loads without console errors', async () => {
  const { page, context, errors } = await openPage(browser, server.url);
  await page.waitForLoadState('load');
  assert.equal(await page.title(), 'Kestrum — Optical Design');
  assert.deepEqual(errors, []);
  await context.close();
});
