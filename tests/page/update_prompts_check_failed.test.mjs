// An update check that could not fetch the manifest: the start card and the
// Updates dialog say so, keeping the last answer, at both window sizes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowserForFile } from './harness.mjs';
import { startPageServer, openApp, makeBackend } from './bridge_helpers.mjs';
import { UPDATE, NO_UPDATE, text, style, waitForText, openDialog, dialogValues } from './update_helpers.mjs';

const file = serverAndBrowserForFile({ before, after }, startPageServer);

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
      const { page, context, errors } = await openApp(file.browser, file.server.url, { backend, keepSplash: true, viewport });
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
