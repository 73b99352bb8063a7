// The document loads under the script policy, and the ribbon holds every
// tab, group, button and served icon.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openPage, dismissStartCard, expectNoErrors,
} from './harness.mjs';

let server;
let browser;
before(async () => { server = await startPageServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

test('the page loads under script-src self with Chart.js and no violation', async () => {
  const { page, context, errors } = await openPage(browser, server.url, {
    init: () => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
    },
  });
  const response = await page.request.get(server.url);
  assert.equal(response.headers()['content-security-policy'], "script-src 'self'");
  await dismissStartCard(page);
  const state = await page.evaluate(() => ({
    title: document.title,
    chart: typeof window.Chart,
    violations: window.__violations,
    inlineHandlers: [...document.querySelectorAll('*')].filter((el) =>
      [...el.attributes].some((a) => a.name.startsWith('on'))).length,
    inlineScripts: [...document.scripts].filter((s) => !s.src).length,
  }));
  assert.equal(state.title, 'Kestrum — Optical Design');
  assert.equal(state.chart, 'function');
  assert.deepEqual(state.violations, []);
  assert.equal(state.inlineHandlers, 0);
  assert.equal(state.inlineScripts, 0);
  expectNoErrors(errors);
  await context.close();
});

test('ribbon inventory: tabs, groups, buttons and icons', async () => {
  const { page, context, errors } = await openPage(browser, server.url);
  await dismissStartCard(page);
  const inv = await page.evaluate(() => ({
    tabs: [...document.querySelectorAll('#ribbon-tabs .ribbon-tab')].map((t) => [t.textContent, t.dataset.tab]),
    active: [...document.querySelectorAll('.ribbon-tab.active')].map((t) => t.dataset.tab),
    contents: [...document.querySelectorAll('#ribbon-body .tab-content')].map((c) => c.id),
    groups: [...document.querySelectorAll('#ribbon-body .tab-content')].map((c) => c.querySelectorAll('.ribbon-group').length),
    buttons: [...document.querySelectorAll('#ribbon-body .tab-content')].map((c) =>
      c.querySelectorAll('.ribbon-btn-sm, .ribbon-btn-lg').length),
    quick: [...document.querySelectorAll('#ribbon-header button[title]')].map((b) => b.title),
    launchers: [...document.querySelectorAll('.ribbon-launcher')].map((l) => l.title),
    reportBug: document.querySelector('#btn-report-bug')?.textContent.trim(),
    mtf: document.getElementById('ribbon-btn-mtf')?.dataset.analysis,
    panels: [...document.querySelectorAll('.panel[data-panel-id]')].map((p) => p.dataset.panelId),
  }));
  assert.deepEqual(inv.tabs, [['Setup', 'setup'], ['Construction', 'construction'], ['Analysis', 'analysis'],
    ['Optimization', 'optimization'], ['Tolerancing', 'tolerancing'], ['View', 'view']]);
  assert.deepEqual(inv.active, ['setup']);
  assert.deepEqual(inv.contents, ['tab-setup', 'tab-construction', 'tab-analysis', 'tab-optimization',
    'tab-tolerancing', 'tab-view']);
  // Contents are in document order; counts follow the strip order.
  const byKey = Object.fromEntries(inv.contents.map((id, i) => [id, [inv.groups[i], inv.buttons[i]]]));
  const strip = ['setup', 'construction', 'analysis', 'optimization', 'tolerancing', 'view'].map((k) => byKey[`tab-${k}`]);
  assert.deepEqual(strip.map((x) => x[0]), [5, 5, 8, 5, 4, 4]);
  assert.deepEqual(strip.map((x) => x[1]), [25, 19, 19, 8, 11, 12]);
  assert.equal(inv.quick.length + strip.reduce((n, x) => n + x[1], 0) + 1, 100);
  assert.deepEqual(inv.quick, ['New', 'Open', 'Save', 'Undo', 'Redo']);
  assert.deepEqual(inv.launchers, ['Specification dialog', 'Import/Export dialog', 'Surfaces dialog',
    'Materials dialog', 'Coatings dialog']);
  assert.equal(inv.reportBug, 'Report Bug');
  assert.equal(inv.mtf, 'mtf');
  assert.deepEqual(inv.panels, ['sidebar', 'layout-panel', 'table-panel', 'right-panel']);

  const glyphs = ['note_add', 'folder_open', 'save', 'undo', 'redo', 'waves', 'scatter_plot', 'camera', 'straighten',
    'square_foot', 'category', 'download', 'grain', 'multiline_chart', 'vignette', 'bar_chart', 'table_chart', 'palette',
    'terrain', 'center_focus_strong', 'blur_on', 'show_chart', 'donut_large', 'flare', 'info', 'refresh', 'add_circle',
    'delete', 'content_copy', 'arrow_upward', 'arrow_downward', 'layers', 'radio_button_checked', 'diamond', 'menu_book',
    'gradient', 'tune', 'link', 'sync_alt', 'view_column', 'rocket_launch', 'functions', 'compress', 'polyline', 'speed',
    'merge_type', 'stop_circle', 'rule', 'analytics', 'shuffle', 'swap_vert', 'calculate', 'dashboard', 'account_tree',
    'fullscreen', 'close', 'keyboard', 'bug_report'];
  for (const name of glyphs) {
    const res = await page.request.get(new URL(`icons/${name}.svg`, server.url).href);
    assert.equal(res.status(), 200, `icons/${name}.svg`);
    assert.match(await res.text(), /<svg[^>]*viewBox="0 -960 960 960"/, `icons/${name}.svg`);
  }
  expectNoErrors(errors);
  await context.close();
});
