// Two tabs of one program change the same stored lists: a tab opened before
// the other's change still keeps it when it makes its own, so after both are
// reloaded every addition and removal of either is there. The same with the
// browser's own storage, for a page served without a native side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { expectNoErrors, startStaticPage, dismissStartCard } from './harness.mjs';
import { materialsSuite, openApp, openWindow, settled, statusText } from './materials_helpers.mjs';

const suite = materialsSuite();
const { skip } = suite;

const glassNames = (win) => win.locator('.cg-row .cg-name').allTextContents();

async function addGlass(win, name) {
  await win.locator('.cg-add').click();
  const dialog = win.page().locator('.cg-dialog');
  await dialog.locator('.cg-name').fill(name);
  await dialog.locator('.cg-ok').click();
  await dialog.waitFor({ state: 'detached' });
}

async function removeGlass(win, name) {
  await win.locator('.cg-row', { has: win.page().locator('.cg-name', { hasText: name }) }).click();
  await win.locator('.cg-delete').click();
}

// Waits until every change the tab made has reached the program.
const flush = (app) => app.page.evaluate(() => window.nativeBridge.storage.flush());

async function reload(app) {
  await app.page.reload();
  await app.page.waitForFunction(() => !!window.kestrum?._splashEl);
  await app.page.evaluate(() => window.kestrum.dismissSplash());
  await settled(app);
}

async function saveCoating(app, name) {
  await app.page.evaluate(() => { window.kestrum._customCoatingLayers = [{ material: 'MgF2', thickness_nm: 100 }]; });
  const win = await openWindow(app, 'custom-coating');
  await win.locator('.ce-name').fill(name);
  await win.locator('.ce-save').click();
  assert.equal(await statusText(app), `Saved coating: ${name}`);
}
const addRecent = (app, name) => app.page.evaluate((p) => window.kestrum.addRecentFile(p), `/designs/${name}.kst`);
const stored = (app, key) => app.page.evaluate((k) => JSON.parse(window.nativeBridge.storage.getItem(k)), key);

// Each step: tab A changes a list, then tab B, which has not seen A's change
// (nor A B's before); a list's steps follow one another.
test('stored lists changed in two tabs keep every addition and removal of both', { skip }, async () => {
  const tabs = [await openApp(suite.browser, suite.servers, { preset: null }),
    await openApp(suite.browser, suite.servers, { preset: null })];
  const glassWins = [];
  for (const tab of tabs) glassWins.push(await openWindow(tab, 'custom-glasses'));
  const glass = (act, name) => ({
    what: `${act}s glass ${name}`,
    act: (i) => (act === 'add' ? addGlass : removeGlass)(glassWins[i], name),
  });
  const lists = [
    {
      key: 'customGlasses',
      names: (list) => list.map((g) => g.name),
      steps: [
        { a: glass('add', 'TABA'), b: glass('add', 'TABB'), listed: ['TABA', 'TABB'] },
        { a: glass('remove', 'TABA'), b: glass('add', 'TABC'), listed: ['TABB', 'TABC'] },
        { a: glass('add', 'TABD'), b: glass('remove', 'TABB'), listed: ['TABC', 'TABD'] },
      ],
    },
    {
      key: 'recentFiles',
      names: (list) => list,
      steps: [{
        a: { what: 'opens A.kst', act: (i) => addRecent(tabs[i], 'A') },
        b: { what: 'opens B.kst', act: (i) => addRecent(tabs[i], 'B') },
        listed: ['/designs/B.kst', '/designs/A.kst'],
      }],
    },
    {
      key: 'savedCoatings',
      names: (list) => list.map((c) => c.name),
      steps: [{
        a: { what: 'saves coating A', act: (i) => saveCoating(tabs[i], 'A') },
        b: { what: 'saves coating B', act: (i) => saveCoating(tabs[i], 'B') },
        listed: ['A', 'B'],
      }],
    },
  ];
  for (const { key, names, steps } of lists) {
    for (const { a, b, listed } of steps) {
      await a.act(0);
      await flush(tabs[0]);
      await b.act(1);
      await flush(tabs[1]);
      // B's copy is the list as stored, A's change included.
      assert.deepEqual(names(await stored(tabs[1], key)), listed, `A ${a.what}, then B ${b.what}`);
    }
  }
  // B's window followed its copy.
  assert.deepEqual(await glassNames(glassWins[1]), lists[0].steps.at(-1).listed);
  for (const [i, tab] of tabs.entries()) {
    await reload(tab);
    for (const { key, names, steps } of lists) {
      assert.deepEqual(names(await stored(tab, key)), steps.at(-1).listed, `${key} in tab ${'AB'[i]} after a reload`);
    }
    assert.deepEqual(await glassNames(await openWindow(tab, 'custom-glasses')), lists[0].steps.at(-1).listed);
    expectNoErrors(tab.errors);
    await tab.context.close();
  }
});

test('without a native side two tabs keep both glasses in the browser storage', { skip }, async () => {
  const site = await startStaticPage();
  try {
    const context = await suite.browser.newContext({ locale: 'en-US' });
    const tabs = [];
    for (let i = 0; i < 2; i += 1) {
      const page = await context.newPage();
      await page.goto(site.url);
      await dismissStartCard(page);
      tabs.push({ page });
    }
    const wins = [];
    for (const tab of tabs) wins.push(await openWindow(tab, 'custom-glasses'));
    await addGlass(wins[0], 'LOCALA');
    await addGlass(wins[1], 'LOCALB');
    const kept = await tabs[0].page.evaluate(
      () => JSON.parse(localStorage.getItem('customGlasses')).map((g) => g.name));
    assert.deepEqual(kept, ['LOCALA', 'LOCALB']);
    // Tab A heard B's change from the browser.
    assert.deepEqual(await glassNames(wins[0]), ['LOCALA', 'LOCALB']);
    await context.close();
  } finally {
    await site.close();
  }
});
