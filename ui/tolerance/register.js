// Plugs the tolerancing panels into the page shell and publishes their
// functions and state by name.
import { registerMode } from '../shell/modes.js';
import { register, expose } from '../app/shell_link.js';
import { niceAxisTicks, tolCommonHeaderHTML, tolSpecTableHTML, buildSpecs, parseSpecFile } from './specs.js';
import { renderTolerancingStudioInEl, renderTolTableInEl, tolShared } from './studio.js';
import {
  renderTolSensitivityInEl, renderTolMonteCarloInEl, renderInvSensitivityInEl, renderBudgetInEl,
} from './results.js';

const RENDERERS = {
  'tol-studio': renderTolerancingStudioInEl,
  'tol-table': renderTolTableInEl,
  'tol-sensitivity': renderTolSensitivityInEl,
  'tol-monte-carlo': renderTolMonteCarloInEl,
  'inv-sensitivity': renderInvSensitivityInEl,
  'tol-budget': renderBudgetInEl,
};
for (const [mode, render] of Object.entries(RENDERERS)) registerMode(mode, { render: (el) => render(el, null) });

const FUNCTIONS = {
  niceAxisTicks, tolCommonHeaderHTML, tolSpecTableHTML, renderTolerancingStudioInEl, renderTolTableInEl,
  renderTolSensitivityInEl, renderTolMonteCarloInEl, renderInvSensitivityInEl, renderBudgetInEl,
  _buildTolSpecs: buildSpecs, _parseTolSpecFile: parseSpecFile,
};
for (const [name, fn] of Object.entries(FUNCTIONS)) register(name, fn);

expose('_tolSpecs', () => tolShared.specs, (v) => { if (Array.isArray(v)) tolShared.specs = v; });
