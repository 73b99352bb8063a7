// Several pages on one native side (browser tabs on `--serve`), more than it
// keeps command sockets for: the least used socket gives way after answering
// what it read, its page sends the rest again after a pause, and every
// command of every page is answered.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startKestrum, openPage, haveKestrum } from './harness.mjs';

let native;
let browser;
const opened = [];
before(async () => {
  if (!haveKestrum()) return;
  native = await startKestrum();
  browser = await launchBrowser();
  // One after another: many pages starting at once would only time the start-up.
  for (let i = 0; i < 12; i += 1) opened.push(await openPage(browser, native.url));
});
after(async () => {
  for (const { context } of opened) await context.close();
  await browser?.close();
  await native?.close();
});

const COMMANDS_PER_PAGE = 40;

for (const pages of [9, 12]) {
  test(`${pages} pages sharing the native side get every answer`, async (t) => {
    if (!native) { t.skip('kestrum is not built'); return; }
    const results = await Promise.all(opened.slice(0, pages).map(({ page }) => page.evaluate(async (count) => {
      const lost = [];
      for (let i = 0; i < count; i += 1) {
        try {
          const answer = await window.nativeBridge.invoke('list_coating_materials', {});
          if (!Array.isArray(answer)) lost.push(`not a list: ${JSON.stringify(answer)}`);
        } catch (err) {
          lost.push(String(err));
        }
        await new Promise((r) => setTimeout(r, 10 + Math.random() * 40));
      }
      return lost;
    }, COMMANDS_PER_PAGE)));
    const lost = results.flat();
    t.diagnostic(`${pages} pages: ${lost.length} of ${pages * COMMANDS_PER_PAGE} commands unanswered`);
    assert.deepEqual(lost, []);
    for (const { errors } of opened) assert.deepEqual(errors, []);
  });
}
