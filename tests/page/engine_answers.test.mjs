// Every analysis command answers the sample designs as it did when the
// fixture was recorded (tests/fixtures/analysis_answers/record.mjs): the same
// keys and every number within 1e-12 (a few units in the last place for
// numbers too large for that). Speed work on the tracer and the commands must
// leave this test passing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { startKestrum, haveKestrum, repoRoot, kestrumExe } from './harness.mjs';

const FIXTURE = path.join(repoRoot, 'tests/fixtures/analysis_answers/requests.json');
const ABS = 1e-12;
const REL = 1e-14;
// Texts that carry a measured elapsed time.
const TIMED = /\b\d+(\.\d+)?\s*ms\b/;

function compare(actual, expected, where, problems) {
  if (problems.length > 20) return;
  if (typeof expected === 'number') {
    if (typeof actual !== 'number' || !(Math.abs(actual - expected) <= ABS + REL * Math.abs(expected))) {
      problems.push(`${where}: ${actual} vs ${expected}`);
    }
  } else if (expected === null) {
    if (actual !== null) problems.push(`${where}: ${actual} vs null`);
  } else if (Array.isArray(expected)) {
    if (!Array.isArray(actual) || actual.length !== expected.length) {
      problems.push(`${where}: length ${actual?.length} vs ${expected.length}`);
      return;
    }
    expected.forEach((e, i) => compare(actual[i], e, `${where}[${i}]`, problems));
  } else if (typeof expected === 'object') {
    if (actual === null || typeof actual !== 'object') {
      problems.push(`${where}: not an object`);
      return;
    }
    for (const key of Object.keys(expected)) compare(actual[key], expected[key], `${where}.${key}`, problems);
  } else if (typeof expected === 'string' && TIMED.test(expected)) {
    if (typeof actual !== 'string') problems.push(`${where}: not a text`);
  } else if (actual !== expected) {
    problems.push(`${where}: ${JSON.stringify(actual)} vs ${JSON.stringify(expected)}`);
  }
}

test('analysis answers of the sample designs are unchanged', { skip: !haveKestrum() && `${kestrumExe()} not built` }, async () => {
  const records = JSON.parse(await readFile(FIXTURE, 'utf8'));
  const server = await startKestrum();
  try {
    const problems = [];
    for (const [i, { sample, name, body, answer }] of records.entries()) {
      const res = await fetch(`${server.url}api/invoke/${name}`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      assert.equal(res.status, 200, `${sample} ${name}: ${await res.clone().text()}`);
      compare(await res.json(), answer, `${sample} ${name} #${i}`, problems);
    }
    assert.deepEqual(problems, []);
  } finally {
    await server.close();
  }
});
