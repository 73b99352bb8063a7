// Runs page test files, each in its own `node --test` process, a few at a
// time; a file that fails is run once more at the end, and one that passes
// then is named as flaky. Prints each file's output as one block when it
// ends (whole for a failure, one line for a pass) and the slowest files.
//
//   node tests/page/run_files.mjs [--jobs N] [--flaky-file F] [file ...]
//
// Without files it runs every tests/page/*.test.mjs. Exit status 1 when a file
// failed both times.
import { spawn } from 'node:child_process';
import { readdirSync, statSync, appendFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');

// A test that runs longer than this is hung, and fails with its name (see
// test_limit.mjs); a file that runs longer than FILE_LIMIT_MS is ended with
// its browsers and programs, for a hang outside its tests (a hook, a process
// that never exits). Neither is a measure of speed: they only keep a hang
// from stalling the whole run. With four files at once on two cores beside
// six busy processes, the slowest test took about a third of its limit and
// a six-test file six minutes.
const TEST_LIMIT_MS = 300000;
const FILE_LIMIT_MS = 1800000;

function parseArgs(argv) {
  const opts = { jobs: 2, flakyFile: null, files: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--jobs') opts.jobs = Math.max(1, Number(argv[++i]) || 1);
    else if (a === '--flaky-file') opts.flakyFile = argv[++i];
    else opts.files.push(path.resolve(a));
  }
  if (opts.files.length === 0) {
    opts.files = readdirSync(here).filter((f) => f.endsWith('.test.mjs')).map((f) => path.join(here, f));
  }
  return opts;
}

// The longest files go first so that no long file starts last; a file's
// size is a fair guess of its length.
function longestFirst(files) {
  return [...files].sort((a, b) => statSync(b).size - statSync(a).size || a.localeCompare(b));
}

function runFile(file) {
  return new Promise((resolve) => {
    const started = performance.now();
    // Its own process group, so that a file past its limit is ended with
    // every browser and program it started.
    const child = spawn(process.execPath, ['--test', '--import', path.join(here, 'test_limit.mjs'), '--test-reporter=spec', file], {
      cwd: repoRoot, stdio: ['ignore', 'pipe', 'pipe'], detached: true,
      env: { ...process.env, KESTRUM_PAGE_TEST_LIMIT_MS: String(TEST_LIMIT_MS) },
    });
    let output = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { output += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => { output += d; });
    let overLimit = false;
    const guard = setTimeout(() => {
      overLimit = true;
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
    }, FILE_LIMIT_MS);
    child.on('close', (code, signal) => {
      clearTimeout(guard);
      if (overLimit) output += `\n# ended after ${FILE_LIMIT_MS / 60000} minutes: hung\n`;
      const tests = Number(/^ℹ tests (\d+)/m.exec(output)?.[1] ?? NaN);
      resolve({ file, ok: code === 0 && !overLimit, code: code ?? signal, seconds: (performance.now() - started) / 1000, tests, output });
    });
  });
}

async function pool(files, jobs, onDone) {
  const queue = [...files];
  const results = [];
  const worker = async () => {
    while (queue.length > 0) {
      const result = await runFile(queue.shift());
      results.push(result);
      onDone(result);
    }
  };
  await Promise.all(Array.from({ length: Math.min(jobs, files.length) }, worker));
  return results;
}

const rel = (file) => path.relative(repoRoot, file);

function report(result, attempt) {
  const head = `${result.ok ? 'ok' : 'FAILED'}${attempt > 1 ? ' (second run)' : ''} ${rel(result.file)}`
    + ` ${result.seconds.toFixed(1)} s${Number.isFinite(result.tests) ? `, ${result.tests} tests` : ''}`;
  if (result.ok) {
    console.log(head);
  } else {
    console.log(`---- ${head} (exit ${result.code})\n${result.output.trimEnd()}\n---- end of ${rel(result.file)}`);
  }
}

const opts = parseArgs(process.argv.slice(2));
const started = performance.now();
const first = await pool(longestFirst(opts.files), opts.jobs, (r) => report(r, 1));
const failed = first.filter((r) => !r.ok).map((r) => r.file);
// One more run of each failed file, after the others, so that a file that
// failed only under a moment's load does not fail the whole run; a real
// fault fails both.
const second = failed.length > 0 ? await pool(failed, opts.jobs, (r) => report(r, 2)) : [];
const flaky = second.filter((r) => r.ok).map((r) => rel(r.file));
const broken = second.filter((r) => !r.ok).map((r) => rel(r.file));

console.log(`\n# page tests: ${first.length} files in ${((performance.now() - started) / 60000).toFixed(1)} min with ${opts.jobs} at a time; slowest:`);
for (const r of [...first].sort((a, b) => b.seconds - a.seconds).slice(0, 10)) {
  console.log(`#   ${r.seconds.toFixed(1).padStart(6)} s  ${rel(r.file)}`);
}
// A file past a third of its limit is one load away from it: split it.
const near = first.filter((r) => r.seconds * 1000 > FILE_LIMIT_MS / 3).map((r) => rel(r.file));
if (near.length > 0) console.log(`# past a third of the ${FILE_LIMIT_MS / 1000} s file limit, to be split: ${near.join(', ')}`);
if (flaky.length > 0 && opts.flakyFile) appendFileSync(opts.flakyFile, flaky.map((f) => `  page: ${f}\n`).join(''));
if (flaky.length > 0) console.log(`# passed only on their second run: ${flaky.join(', ')}`);
if (broken.length > 0) console.log(`# failed: ${broken.join(', ')}`);
process.exitCode = broken.length > 0 ? 1 : 0;
