// Gathers the benchmark results into one JSON file and prints one line per
// target: figure, target, met or missed.
//   node bench/summarize.mjs <out.json> <page-figures.jsonl> <google-benchmark.json>...
import { readFileSync, writeFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const [out, pageFile, ...files] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const { targets, page_targets: pageTargets = [] } = JSON.parse(readFileSync(path.join(here, 'targets.json'), 'utf8'));

const merged = { native: {}, page: [] };
const runs = [];
for (const f of files) {
  // A benchmark that stopped part way leaves its file unfinished: its targets
  // show as not run, the others are still summed up.
  let data;
  try {
    data = JSON.parse(readFileSync(f, 'utf8'));
  } catch (error) {
    console.error(`${f}: unreadable (${error.message}); its figures are left out`);
    continue;
  }
  merged.native[path.basename(f, '.json')] = data;
  for (const b of data.benchmarks ?? []) runs.push({ ...b, context: data.context });
}
if (pageFile && existsSync(pageFile)) {
  merged.page = readFileSync(pageFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// One target's line; a long name or unit pushes the verdict right, but it
// always stays a word of its own.
const line = (what, value, unit, op, goal, met) =>
  `${`${what.padEnd(52)} ${Number(value).toFixed(2).padStart(12)} ${unit.padEnd(18)} target ${op} ${goal}`.padEnd(99)} `
  + (met ? 'met' : 'MISSED');

const lines = [];
const one = (name, metric) => {
  const run = runs.find((b) => new RegExp(name).test(b.name) && b.run_type !== 'aggregate');
  return run ? { run, value: metric === 'real_time' ? run.real_time : run[metric] } : null;
};
for (const t of targets) {
  const found = one(t.benchmark, t.metric);
  if (!found || found.value === undefined) {
    lines.push(`${t.what.padEnd(52)} ${'—'.padStart(12)} (not run)`);
    continue;
  }
  const value = found.value * (t.scale ?? 1);
  const met = t.op === '>=' ? value >= t.goal : value <= t.goal;
  lines.push(line(t.what, value, t.unit, t.op, t.goal, met));
}
// The tracer's scaling: all cores against cores × one core.
const single = one('^BM_TraceOneCoreImageRecord/2000000', 'items_per_second');
const all = one('^BM_TraceAllCoresImageRecord', 'items_per_second');
if (single && all) {
  const cores = Number(all.run.threads ?? all.run.context?.cores ?? 1);
  const ratio = all.value / single.value;
  lines.push(line(`tracer, all ${cores} cores over one (x)`, ratio, 'x', '>=', +(0.85 * cores).toFixed(2), ratio >= 0.85 * cores));
}
for (const p of merged.page) {
  // A goal in targets.json holds over the one the page benchmark reports with.
  const t = pageTargets.find((target) => target.figure === p.name);
  const [op, goal] = t ? [t.op, t.goal] : [p.op, p.goal];
  if (goal === null || goal === undefined) continue;
  const met = op === '>=' ? p.value >= goal : p.value <= goal;
  lines.push(line(`page: ${p.name}`, p.value, p.unit, op, goal, met));
}
writeFileSync(out, JSON.stringify(merged, null, 2));
console.log('\nTargets');
for (const l of lines) console.log(l);
