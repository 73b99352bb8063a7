// What the update-prompt tests share: the answers of an update check with
// and without an update, and readers of the start card and Updates dialog.

export const UPDATE = Object.freeze({
  has_update: true, latest_version: '1.0.0', release_date_unix: 1765000000, download_url: 'https://h/k.bin',
  is_forced: false, days_remaining: 6.2, notes: '', pre_downloaded: true,
});
export const NO_UPDATE = Object.freeze({
  has_update: false, latest_version: '0.2.0', release_date_unix: 0, download_url: '', is_forced: false,
  days_remaining: 99, notes: '', pre_downloaded: false,
});

// A promise with its settling functions outside, to hold an answer back.
export function deferred() {
  let resolve; let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

export const text = (page, selector) => page.locator(selector).textContent();
export const style = (page, selector, prop) => page.locator(selector).evaluate((e, p) => getComputedStyle(e)[p], prop);
export const sectionText = (page) => page.locator('#splash-update-section').innerText();

export async function waitForText(page, selector, expected) {
  await page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, expected]);
}

export async function openDialog(page) {
  await page.evaluate(() => { window.kestrum.showUpdatesDialog(); });
  await page.locator('#modal-backdrop').waitFor({ state: 'visible' });
}

export const dialogValues = (page) => page.locator('.updates-dialog > div > span').evaluateAll((els) => els.map((e) => e.textContent));
