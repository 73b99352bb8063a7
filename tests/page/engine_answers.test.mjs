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
import { bruteForcePeakStrehl, psfWindowShifts } from './strehl_peak.mjs';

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

// The recorded Strehl ratios are worked out again independently: the peak of
// the pupil sum of the grid each answer traced, over the shifts its PSF
// window covers. Where the map shows every k-th sample of a finer traced
// grid, that grid is asked for directly (the same rays, so the same OPD).
test('recorded Strehl ratios are the brute-force peaks of their pupil sums', { skip: !haveKestrum() && `${kestrumExe()} not built` }, async () => {
  const records = JSON.parse(await readFile(FIXTURE, 'utf8'));
  const server = await startKestrum();
  const post = async (name, body) => {
    const res = await fetch(`${server.url}api/invoke/${name}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    assert.equal(res.status, 200, `${name}: ${await res.clone().text()}`);
    return res.json();
  };
  // Every grid is fetched before any sum is worked out: a request never
  // waits on a connection left idle through a long computation.
  const grids = [];
  try {
    for (const { sample, name, body, answer } of records) {
      if (name === 'register_custom_glass') await post(name, body);
      if (name !== 'wavefront_map' || answer.opd_grid.length === 0) continue;
      let { opd_grid: opd, grid_size: n } = answer;
      if (answer.traced_grid_size !== n) {
        const fine = await post(name, { ...body, gridSize: answer.traced_grid_size });
        ({ opd_grid: opd, grid_size: n } = fine);
        assert.equal(n, answer.traced_grid_size, `${sample} ${body.fieldAngle}`);
        assert.equal(fine.traced_grid_size, n, `${sample} ${body.fieldAngle}`);
      }
      grids.push({ where: `${sample} ${body.fieldAngle}`, opd, n, answer });
    }
  } finally {
    await server.close();
  }
  const problems = [];
  for (const { where, opd, n, answer } of grids) {
    const { strehl } = bruteForcePeakStrehl(opd, n, psfWindowShifts(n, answer.psf_size));
    if (!(Math.abs(answer.strehl - strehl) <= 1e-6 * strehl + 1e-9)) {
      problems.push(`${where}: recorded ${answer.strehl}, brute force ${strehl}`);
    }
  }
  assert.deepEqual(problems, []);
  assert.ok(grids.length >= 40, `${grids.length} wavefront answers`);
});
