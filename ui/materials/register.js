// Plugs the material windows into the page shell: the six modes, their
// functions and the state other page modules read by name.
import { registerMode } from '../shell/modes.js';
import { registerFunctions, kestrum } from '../shell/registry.js';
import {
  materials, hiDpiCanvas, catalogColor, addRecentGlass, seedRecentFromProject, refreshGlassPickerPanels,
  refreshCoatingPickerPanels, CATALOG_COLORS,
} from './common.js';
import { renderGlassCatalogInEl, GC_COMMON } from './glass_catalog.js';
import { COATING_CATALOG } from './coating_data.js';
import { renderCoatingCatalogInEl } from './coating_catalog.js';
import { renderCustomCoatingInEl, editor } from './custom_coating.js';
import { renderGlassPickerInEl, renderCoatingPickerInEl, GLASS_CATALOG } from './pickers.js';
import {
  renderCustomGlassesInEl, getCustomGlasses, saveCustomGlasses, registerStoredCustomGlasses, fitOneTerm,
} from './custom_glasses.js';

const MODES = {
  'glass-catalog': renderGlassCatalogInEl,
  'custom-glasses': renderCustomGlassesInEl,
  'coating-catalog': renderCoatingCatalogInEl,
  'custom-coating': renderCustomCoatingInEl,
  'glass-picker': renderGlassPickerInEl,
  'coating-picker': renderCoatingPickerInEl,
};

for (const [mode, render] of Object.entries(MODES)) registerMode(mode, { render: (el) => render(el) });

registerFunctions({
  renderGlassCatalogInEl, renderCustomGlassesInEl, renderCoatingCatalogInEl, renderCustomCoatingInEl,
  renderGlassPickerInEl, renderCoatingPickerInEl, refreshGlassPickerPanels, refreshCoatingPickerPanels,
  hiDpiCanvas, catalogColor, addRecentGlass, seedRecentFromProject,
  getCustomGlasses, saveCustomGlasses, registerStoredCustomGlasses, _fitCustomGlass: fitOneTerm,
});

function expose(name, get, set) {
  Object.defineProperty(kestrum, name, { get, set: set ?? (() => {}), configurable: true, enumerable: true });
}

expose('_glassCatalogAllGlasses', () => materials.allGlasses,
  (v) => { materials.allGlasses = Array.isArray(v) ? v : null; });
expose('_recentGlasses', () => materials.recentGlasses,
  (v) => { materials.recentGlasses = Array.isArray(v) ? v.slice(0, 5) : []; });
expose('_customCoatingLayers', () => editor.layers, (v) => { editor.layers = Array.isArray(v) ? v : []; });
expose('_customCoatingName', () => editor.name, (v) => { editor.name = String(v ?? ''); });
expose('_availCoatingMats', () => editor.materials);
kestrum.COATING_CATALOG = COATING_CATALOG;
kestrum.GLASS_CATALOG = GLASS_CATALOG;
kestrum.GC_COMMON = GC_COMMON;
kestrum.CATALOG_COLORS = CATALOG_COLORS;
