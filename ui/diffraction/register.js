// Plugs the diffraction panels into the page shell: the renderers of the
// wavefront, PSF and MTF modes, the Strehl table and the MTF method selector.
import { registerMode } from '../shell/modes.js';
import { registerFunctions } from '../shell/registry.js';
import { expose } from '../app/shell_link.js';
import { caches, firstWavefront } from './common.js';
import { list } from '../panels/draw.js';
import { renderWavefrontInEl, renderWavefront, showStrehlModal, wfState, opdRgb } from './wavefront.js';
import { renderPsf, switchPsfMode, renderThroughFocusPsfInEl, infernoColor, psfState } from './psf.js';
import {
  generateMtfData, initMtfChart, buildMtfLegend, resizeMtfChart, renderMtfInEl, syncMtfMethodBtns, resetMtfMethod,
  setMtfMethod, initMtfMethodSelect, getMtfChart,
} from './mtf.js';
import {
  renderThroughFocusMtfInEl, renderMtfAtFrequencyInEl, _renderMtfAtFreqSvg, throughFocusMtfTable,
} from './focus_mtf.js';

// The wavefront panel draws every field: one whose map failed says so.
registerMode('wavefront', { render: (el) => { if (list(caches.wavefront).some(Boolean)) renderWavefrontInEl(el); } });
registerMode('psf', { render: (el) => { const wf = firstWavefront(); if (wf) renderPsf(el, wf, 0); } });
registerMode('through-focus-psf', { render: (el) => renderThroughFocusPsfInEl(el) });
registerMode('mtf', { render: (el) => renderMtfInEl(el), drawsOwnFailure: true });
registerMode('through-focus-mtf', { render: (el) => renderThroughFocusMtfInEl(el) });
registerMode('mtf-at-frequency', { render: (el) => renderMtfAtFrequencyInEl(el) });

registerFunctions({
  renderWavefrontInEl, renderWavefront, showStrehlModal,
  renderPsf, switchPsfMode, renderThroughFocusPsfInEl, _infernoColor: infernoColor, _opdColor: opdRgb,
  generateMtfData, initMtfChart, buildMtfLegend, resizeMtfChart, renderMtfInEl,
  syncMtfMethodBtns, resetMtfMethod, setMtfMethod, initMtfMethodSelect,
  renderThroughFocusMtfInEl, renderMtfAtFrequencyInEl, _renderMtfAtFreqSvg,
  _throughFocusMtfTable: throughFocusMtfTable,
});

expose('_wfState', () => wfState, (v) => { if (v && typeof v === 'object') Object.assign(wfState, v); });
expose('_psfMode', () => psfState.mode, (v) => { psfState.mode = v === 'huygens' ? 'huygens' : 'fft'; });
expose('_psfLogScale', () => psfState.logScale, (v) => { psfState.logScale = !!v; });
expose('mtfChart', () => getMtfChart());
