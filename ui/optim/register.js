// Plugs the optimisation panels into the page shell and publishes their
// functions and state by name.
import { registerMode } from '../shell/modes.js';
import { register, expose } from '../app/shell_link.js';
import { collectOptVars, openVariableDialog, renderVariablesInEl } from './variables.js';
import {
  optState, OPERAND_DEFS, POWER_LABELS, renderMeritFunctionInEl, _operandFormHtml, _wireOperandForm, _readOperandForm,
} from './merit.js';
import { optRunState } from './run.js';
import { OPT_CONFIGS, renderOptimizerInEl } from './panels.js';
import { renderOptimizationStudioInEl, studioState } from './studio.js';

registerMode('variables', { render: (el) => renderVariablesInEl(el) });
registerMode('merit-function', { render: (el) => renderMeritFunctionInEl(el) });
for (const mode of Object.keys(OPT_CONFIGS)) registerMode(mode, { render: (el, m) => renderOptimizerInEl(el, m) });
registerMode('opt-studio', { render: (el) => renderOptimizationStudioInEl(el) });

const FUNCTIONS = {
  collectOptVars, openVariableDialog, renderVariablesInEl, renderMeritFunctionInEl, renderOptimizerInEl,
  renderOptimizationStudioInEl, _operandFormHtml, _wireOperandForm, _readOperandForm,
};
for (const [name, fn] of Object.entries(FUNCTIONS)) register(name, fn);

const k = window.kestrum ?? (window.kestrum = {});
k.OPERAND_DEFS = OPERAND_DEFS;
k.POWER_LABELS = POWER_LABELS;
k.OPT_CONFIGS = OPT_CONFIGS;
expose('optOperands', () => optState.operands, (v) => { if (Array.isArray(v)) optState.operands = v; });
expose('_isOptimizing', () => optRunState.isOptimizing);
expose('_lastMeritVals', () => studioState.lastMeritVals);
