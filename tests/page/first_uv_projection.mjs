// The UV projection sample's first prescription, corrected on axis only: its
// off-axis beams are partly lost inside the lens and hold hundreds of waves,
// undersampled at the page's grid; its focal length is negative and its exit
// pupil lies behind the image. The tests of those cases load it in place of
// today's sample, under the sample's own key.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { repoRoot } from './harness.mjs';

const FIXTURE = path.join(repoRoot, 'tests/fixtures/exit_pupil_behind_image.json');

// From now on the page's uv-projection preset loads the first prescription.
export async function useFirstUvProjection(page) {
  const { rows } = JSON.parse(await readFile(FIXTURE, 'utf8'));
  await page.evaluate(async (first) => {
    const presets = window.kestrum.PRESETS;
    if (!presets['uv-projection']) (await import('./editor/samples.js')).installSampleDesigns();
    const today = presets['uv-projection'];
    presets['uv-projection'] = () => {
      const design = today();
      first.forEach(([radius, thick, sd], i) => Object.assign(design.surfaces[i + 1], { radius, thick, sd }));
      return design;
    };
  }, rows);
}
