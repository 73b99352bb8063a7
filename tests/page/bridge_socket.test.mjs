// Commands from the page travel over one socket to the real program: the same
// answers and error texts as posted requests, large bodies whole, many at once
// each to its own caller, and no other origin may open the socket.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { haveKestrum, startKestrum, launchBrowser, openPage, dismissStartCard, expectNoErrors } from './harness.mjs';

// Runs `body` on a page of the real program (started with `env`), with the
// commands the page posted as requests in `posted`.
async function onServedPage(env, body) {
  const kestrum = await startKestrum({ env });
  const browser = await launchBrowser();
  try {
    const { page, errors } = await openPage(browser, kestrum.url);
    await dismissStartCard(page);
    const posted = [];
    page.on('request', (r) => { if (r.url().includes('/api/invoke/')) posted.push(r.url()); });
    await body({ page, kestrum, posted });
    expectNoErrors(errors.filter((e) => !e.startsWith('Failed to load resource')));
  } finally {
    await browser.close();
    await kestrum.close();
  }
}

test('invokes go over the command socket with the answers of posted requests', { skip: !haveKestrum() && 'kestrum not built' }, () => onServedPage({}, async ({ page, kestrum, posted }) => {
    const file = path.join(kestrum.home, 'note.txt');
    const content = 'ä€'.repeat(40000);  // a body over 64 KiB
    const got = await page.evaluate(async ({ file, content }) => {
      const b = window.nativeBridge;
      const post = async (name, args) => {
        const res = await fetch(`api/invoke/${name}`, { method: 'POST', body: JSON.stringify(args) });
        return res.ok ? res.json() : (await res.json()).error;
      };
      const args = { surfaces: window.kestrum.surfaceData.filter((r) => !r.isObj).map((r) => window.kestrum.serializeSurface(r, window.kestrum.systemState)), wavelength: 0.5876 };
      const viaSocket = await b.invoke('paraxial_analysis', args);
      const viaPost = await post('paraxial_analysis', args);
      const errorViaSocket = await b.invoke('no_such_command', {}).catch((e) => e);
      const errorViaPost = await post('no_such_command', {});
      const written = await b.invoke('write_file', { path: file, content });
      const readBack = await b.invoke('read_file', { path: file });
      // Many at once: each caller gets its own answer.
      const tags = Array.from({ length: 40 }, (_, i) => i);
      const together = await Promise.all(tags.map((i) => b.invoke('read_file', { path: i % 2 ? file : `${file}.missing` }).then((t) => t.length, (e) => typeof e)));
      return { same: JSON.stringify(viaSocket) === JSON.stringify(viaPost), errorViaSocket, errorViaPost, written, readBackLength: readBack.length, together };
    }, { file, content });
    assert.equal(got.same, true);
    assert.equal(got.errorViaSocket, got.errorViaPost);
    assert.equal(got.errorViaSocket, "command 'no_such_command' not found");
    assert.equal(got.written, file, 'write_file answers the path it wrote');
    assert.equal(got.readBackLength, content.length);
    assert.equal(await readFile(file, 'utf8'), content);
    assert.deepEqual(got.together, Array.from({ length: 40 }, (_, i) => (i % 2 ? content.length : 'string')));
    // Only the two posted on purpose went as requests.
    assert.equal(posted.length, 2, posted.join('\n'));
}));

test('a request too large for the native side to hold is refused alone: those around it are answered', { skip: !haveKestrum() && 'kestrum not built' },
  // Requests may hold 8 MiB here: a body over a third of seven eighths of it is too large.
  () => onServedPage({ KESTRUM_HELD_BODY_BYTES: String(8 << 20) }, async ({ page, kestrum, posted }) => {
    const dir = kestrum.home;
    const got = await page.evaluate(async (dir) => {
      const b = window.nativeBridge;
      const save = (name, size) => b.invoke('write_file', { path: `${dir}/${name}`, content: 'k'.repeat(size) })
        .then((p) => `saved ${p.slice(dir.length + 1)}`, (e) => `refused: ${e}`);
      const sent = [save('before.kst', 1000), save('huge.kst', 3 << 20), save('after.kst', 1000), save('after2.kst', 1 << 20)];
      return Promise.all(sent);
    }, dir);
    assert.deepEqual(got, [
      'saved before.kst',
      'refused: request too large: the native side cannot hold it with the arguments read from it',
      'saved after.kst',
      'saved after2.kst',
    ]);
    assert.equal((await readFile(path.join(dir, 'after2.kst'), 'utf8')).length, 1 << 20);
    await assert.rejects(readFile(path.join(dir, 'huge.kst')));
    assert.equal(posted.length, 0, posted.join('\n'));
}));
