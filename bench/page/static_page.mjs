// Runs one page benchmark on the page served from ui/ (no native side), past
// the start card; a failure is printed and makes the process fail.
import { startStaticPage, launchBrowser, openPage, dismissStartCard } from '../../tests/page/harness.mjs';

export async function onStaticPage(name, run) {
  let server;
  let browser;
  try {
    server = await startStaticPage();
    browser = await launchBrowser();
    const { page } = await openPage(browser, server.url);
    await dismissStartCard(page);
    await run(page);
  } catch (err) {
    console.error(`${name} benchmark failed:`, err);
    process.exitCode = 1;
  } finally {
    await browser?.close();
    await server?.close();
  }
}
