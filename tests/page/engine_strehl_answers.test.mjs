// The Strehl ratios recorded with the sample designs' analysis answers
// (tests/fixtures/analysis_answers) are worked out again independently.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { startKestrum, haveKestrum, repoRoot, kestrumExe } from './harness.mjs';
import { bruteForcePeakStrehl } from './strehl_peak.mjs';

const FIXTURE = path.join(repoRoot, 'tests/fixtures/analysis_answers/requests.json');

// The recorded Strehl ratios are worked out again independently: the peak of
// the pupil sum of the grid each answer traced, over every image shift (a
// whole period of the sampled PSF, searched exhaustively). Where the map shows
// every k-th sample of a finer traced grid, that grid is asked for directly
// (the same rays, so the same OPD). Grids traced finer than 128 a side are
// left to the unit tests: a whole period of theirs is millions of shifts.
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
      if (answer.traced_grid_size > 128) continue;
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
    const { strehl } = bruteForcePeakStrehl(opd, n);
    if (!(Math.abs(answer.strehl - strehl) <= 1e-6 * strehl + 1e-9)) {
      problems.push(`${where}: recorded ${answer.strehl}, brute force ${strehl}`);
    }
  }
  assert.deepEqual(problems, []);
  assert.ok(grids.length >= 38, `${grids.length} wavefront answers`);
});
