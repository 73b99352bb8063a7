// One line per measured figure against its target, the same for every page
// benchmark; with KESTRUM_BENCH_OUT set, each figure is also appended to that
// file (one JSON object a line) for scripts/bench.sh to gather.
import { appendFileSync } from 'node:fs';

// op: '>=' when more is better, '<=' when less is; goal null for a figure
// that is only reported.
export function reportFigure(name, value, unit, op = null, goal = null) {
  const met = goal === null ? null : (op === '>=' ? value >= goal : value <= goal);
  const verdict = met === null ? 'reported' : (met ? 'met' : 'MISSED');
  const target = goal === null ? '' : `target ${op} ${goal} ${unit}`;
  console.log(`${name.padEnd(52)} ${Number(value).toFixed(2).padStart(12)} ${unit.padEnd(8)} ${target.padEnd(22)} ${verdict}`);
  if (process.env.KESTRUM_BENCH_OUT) {
    appendFileSync(process.env.KESTRUM_BENCH_OUT, `${JSON.stringify({ name, value, unit, op, goal, met })}\n`);
  }
  return met;
}

// Timings measured as medians in the page (entries named *_ms; results.fastest
// holds the fastest run of each): each against its upper bound in `targets`,
// the fastest run beside it. Other entries are printed as they are.
export function reportTimings(prefix, results, targets) {
  const { fastest = {}, ...figures } = results;
  for (const [name, value] of Object.entries(figures)) {
    if (!name.endsWith('_ms')) {
      console.log(`${prefix}: ${name} ${value}`);
      continue;
    }
    const goal = targets[name] ?? null;
    reportFigure(`${prefix}: ${name}, median`, value, 'ms', goal === null ? null : '<=', goal);
    if (fastest[name] !== undefined) reportFigure(`${prefix}: ${name}, fastest`, fastest[name], 'ms');
  }
}
