// A page of another origin on 127.0.0.1 (another port) must not reach the
// native side: its requests are refused before anything runs, and it cannot
// read any answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { haveKestrum, startKestrum, launchBrowser } from './harness.mjs';

async function startEvilPage() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' }).end('<!DOCTYPE html><title>other</title>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

test('a page from another 127.0.0.1 port is refused and reads nothing', { skip: !haveKestrum() && 'kestrum not built' }, async () => {
  const kestrum = await startKestrum();
  const evil = await startEvilPage();
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.goto(evil.url);
    const statuses = [];
    page.on('response', (response) => {
      if (response.url().startsWith(kestrum.url)) statuses.push(response.status());
    });
    const outcome = await page.evaluate(async (base) => {
      const results = {};
      // A CORS request with the right token: the answer must stay unreadable.
      try {
        const res = await fetch(`${base}api/invoke/stop_optimization`, { method: 'POST', body: '{}' });
        results.cors = `read ${res.status}: ${await res.text()}`;
      } catch (e) {
        results.cors = `refused: ${e.name}`;
      }
      // A "simple" no-cors request needs no preflight: it reaches the server,
      // which must refuse it before running anything.
      try {
        const res = await fetch(`${base}api/storage`, {
          method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' },
          body: JSON.stringify({ key: 'recentFiles', value: 'written by another origin' }),
        });
        results.noCors = `${res.type} ${res.status}`;
      } catch (e) {
        results.noCors = `refused: ${e.name}`;
      }
      // A WebSocket is not held back by the browser for another origin: the
      // server must refuse it.
      results.socket = await new Promise((resolve) => {
        const ws = new WebSocket(`${base.replace(/^http/, 'ws')}api/socket`);
        ws.onopen = () => { ws.close(); resolve('opened'); };
        ws.onclose = () => resolve('refused');
      });
      return results;
    }, kestrum.url);
    assert.equal(outcome.socket, 'refused');
    assert.equal(outcome.cors, 'refused: TypeError');
    assert.equal(outcome.noCors, 'opaque 0');
    assert.ok(statuses.length >= 1, "the server answered the foreign requests");
    // Refused before anything runs.
    for (const status of statuses) assert.equal(status, 403);

    // Nothing was stored: the page's own origin sees an empty storage.
    const own = await browser.newPage();
    await own.goto(`${kestrum.url}api/shell-info`);
    const stored = await own.evaluate(async (base) => (await fetch(`${base}api/storage`)).json(), kestrum.url);
    assert.deepEqual(stored, {});
  } finally {
    await browser.close();
    await evil.close();
    await kestrum.close();
  }
});
