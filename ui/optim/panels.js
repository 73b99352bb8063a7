// The four optimiser panels, one per method, each a run controller with the
// method's inputs and a description column.
import { esc, inputNumber, orDefault, refused, ENTRY_INPUT } from './common.js';
import { makeRunner, progressHtml, resultHtml } from './run.js';

export const OPT_CONFIGS = Object.freeze({
  'opt-dls': {
    label: 'DLS — Damped Least Squares', method: 'dls',
    inputs: [{ id: 'maxIters', label: 'Max Iterations', def: 50, integer: true }, { id: 'tolerance', label: 'Tolerance', def: 1e-8 }],
    summary: 'Gradient-based local optimizer. Computes the Jacobian of the merit function at each step and applies a damped Newton update. Fast convergence near a good starting point.',
    tags: ['Fast', 'Local', 'Smooth systems'],
    tips: ['Best when starting close to a good solution.', "Increase Max Iterations if the system hasn't converged.",
      'Reduce Tolerance for more precise results (slower).', 'May settle in a local minimum — try DE first on complex systems.'],
  },
  'opt-nelder-mead': {
    label: 'Nelder-Mead Simplex', method: 'nelder-mead',
    inputs: [{ id: 'maxIters', label: 'Max Iterations', def: 200, integer: true }, { id: 'tolerance', label: 'Tolerance', def: 1e-8 }],
    summary: 'Derivative-free simplex optimizer. Maintains a geometric simplex that contracts, reflects, and expands in parameter space without computing gradients.',
    tags: ['Robust', 'Local', 'No derivatives'],
    tips: ['Useful when the merit function is noisy or non-smooth.', 'Slower than DLS but more tolerant of discontinuities.',
      'Increase Max Iterations for systems with many variables.', 'Works well as a polish step after global search.'],
  },
  'opt-de': {
    label: 'Differential Evolution', method: 'de',
    inputs: [{ id: 'maxIters', label: 'Generations', def: 100, integer: true }, { id: 'popSize', label: 'Population (0 = auto)', def: 0, integer: true }],
    summary: 'Population-based global optimizer. Maintains a population of candidate solutions and iteratively improves them via differential mutation and crossover. Can escape local minima.',
    tags: ['Global', 'Slow', 'Thorough'],
    tips: ['Set Population to 0 for auto-sizing (10× variable count).', 'Larger population = more thorough but slower.',
      'Use when DLS gets stuck in a local minimum.', 'High generation counts improve exploration; 100–300 is typical.'],
  },
  'opt-hybrid': {
    label: 'Hybrid DE + DLS', method: 'hybrid',
    inputs: [{ id: 'maxIters', label: 'Total Iterations', def: 100, integer: true }, { id: 'popSize', label: 'DE Population (0=auto)', def: 0, integer: true }],
    summary: 'Two-phase optimizer. First half uses Differential Evolution to explore the parameter space globally; second half refines the best solution found with Damped Least Squares.',
    tags: ['Global + Local', 'Balanced', 'Best of both'],
    tips: ['Best overall choice for complex or poorly-conditioned systems.', 'Total Iterations is split evenly between DE and DLS phases.',
      'Increase Population for harder problems with many variables.', 'Accept if merit improves significantly; re-run if not.'],
  },
});

function panelHtml(cfg) {
  const inputs = cfg.inputs.map((inp) => `<label style="display:flex;flex-direction:column;font-size:10px;gap:2px">${esc(inp.label)}`
    + `<input ${ENTRY_INPUT} class="opt-input" data-id="${inp.id}" data-cell="${esc(inp.label)}" value="${inp.def}" style="width:90px"></label>`).join('');
  const tags = cfg.tags.map((t) => `<span class="opt-tag" style="display:inline-block;padding:1px 6px;margin:2px;border-radius:8px;background:#2A3A4A;font-size:10px">${esc(t)}</span>`).join('');
  const tips = cfg.tips.map((t) => `<li>${esc(t)}</li>`).join('');
  return `<div class="opt-panel" style="display:flex;min-height:100%;box-sizing:border-box;font-size:11px">
<div class="opt-main" style="flex:1;display:flex;flex-direction:column;padding:8px;min-width:0">
<div style="display:flex;gap:8px;align-items:center"><b class="opt-label">${esc(cfg.label.toUpperCase())}</b><span class="opt-badge" style="display:none;color:#66BB6A">● Running</span></div>
<div style="display:flex;gap:8px;align-items:flex-end;margin-top:6px;flex-wrap:wrap">${inputs}
<button type="button" class="opt-run">▶ Run</button><button type="button" class="opt-stop" disabled>■ Stop</button></div>
${progressHtml()}<div class="opt-chart" style="flex:1;min-height:40px;background:#111;position:relative;contain:size"></div>${resultHtml()}</div>
<div class="opt-side" style="width:200px;flex:none;padding:8px;border-left:1px solid var(--border,#3A3A3A);overflow:auto;contain:size">
<div class="opt-summary">${esc(cfg.summary)}</div><div style="margin:6px 0">${tags}</div><b>Tips</b><ul style="padding-left:16px;margin:4px 0">${tips}</ul></div></div>`;
}

export function renderOptimizerInEl(el, mode) {
  if (!el) return;
  el.style.padding = '0';
  // A window too short for the run's result scrolls to its Accept / Reject.
  el.style.overflow = 'auto';
  if (el._optRunner && el.querySelector('.opt-panel')) return;
  const cfg = OPT_CONFIGS[mode] ?? OPT_CONFIGS['opt-dls'];
  el.innerHTML = panelHtml(cfg);
  const root = el.querySelector('.opt-panel');
  const value = (id) => {
    const spec = cfg.inputs.find((i) => i.id === id);
    return inputNumber(root.querySelector(`.opt-input[data-id="${id}"]`), undefined, spec?.integer ? { integer: true, min: 0 } : {});
  };
  const has = (id) => cfg.inputs.some((i) => i.id === id);
  const maxDefault = cfg.inputs.find((i) => i.id === 'maxIters').def;
  el._optRunner = makeRunner(root, {
    noVarsText: 'No variables — open Variables panel first',
    chartFallback: [300, 150],
    readSettings: () => {
      const popSize = has('popSize') ? value('popSize') : 0;
      const maxIters = value('maxIters');
      const tolerance = has('tolerance') ? value('tolerance') : 1e-8;
      if (refused(popSize, maxIters, tolerance)) return null;
      return {
        method: cfg.method,
        maxIters: Math.round(orDefault(maxIters, maxDefault)),
        tolerance,
        popSize: popSize > 0 ? Math.round(popSize) : null,
      };
    },
  });
}
