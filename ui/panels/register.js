// Plugs the analysis panels into the page shell: one renderer per mode, each
// drawn only when the answer it needs is cached, and Quick Focus.
import { registerMode } from '../shell/modes.js';
import { registerFunctions, kestrum } from '../shell/registry.js';
import { caches } from '../app/refresh.js';
import { design } from '../app/model.js';
import { renderSpotDiagram, renderSpotGrid } from './spot.js';
import { renderRayFan, initRayFanHover } from './rayfan.js';
import { renderChromatic } from './chromatic.js';
import { renderSeidel } from './seidel.js';
import { renderDistortion, renderVignetting, renderRelIllumination } from './field_plots.js';
import { renderEncircledEnergy, renderSummary } from './derived.js';
import { renderSystemPropertiesInEl, renderDepthOfFocusInEl } from './tables.js';
import { applyQuickFocus } from './quick_focus.js';
import { nice, ticks, formatNum } from './draw.js';

const fit = (el) => { if (typeof kestrum._fitPopupToContent === 'function') kestrum._fitPopupToContent(el); };

// mode -> draw(el); a renderer whose answer is not cached leaves the panel as it is.
const MODES = {
  'spot-diagram': (el) => caches.spot && renderSpotDiagram(el, caches.spot),
  'spot-grid': (el) => caches.spot && renderSpotGrid(el, caches.spot),
  'ray-fan': (el) => caches.rayFan && renderRayFan(el, caches.rayFan),
  chromatic: (el) => caches.chromatic && renderChromatic(el, caches.chromatic),
  seidel: (el) => caches.seidel && renderSeidel(el, caches.seidel),
  distortion: (el) => caches.distortion && renderDistortion(el, caches.distortion),
  vignetting: (el) => caches.vignetting && renderVignetting(el, caches.vignetting),
  'rel-illumination': (el) => caches.spot && renderRelIllumination(el, caches.spot),
  'encircled-energy': (el) => caches.spot && renderEncircledEnergy(el, caches.spot, caches.paraxial),
  summary: (el) => renderSummary(el, {
    spot: caches.spot, wavefront: caches.wavefront, paraxial: caches.paraxial, chromatic: caches.chromatic,
  }),
  'system-properties': (el) => renderSystemPropertiesInEl(el, caches.paraxial, design.systemState),
  'depth-of-focus': (el) => renderDepthOfFocusInEl(el, caches.paraxial, design.systemState, fit),
};

for (const [mode, draw] of Object.entries(MODES)) registerMode(mode, { render: (el) => { draw(el); } });

registerFunctions({
  applyQuickFocus,
  renderSpotDiagram, renderSpotGrid, renderRayFan, initRayFanHover, renderChromatic, renderSeidel,
  renderDistortion, renderVignetting, renderRelIllumination, renderEncircledEnergy,
  renderSummary: (el) => MODES.summary(el),
  renderSystemPropertiesInEl: (el) => renderSystemPropertiesInEl(el, caches.paraxial, design.systemState),
  renderDepthOfFocusInEl: (el) => renderDepthOfFocusInEl(el, caches.paraxial, design.systemState, fit),
  _nice: nice, _ticks: ticks, formatNum,
});
