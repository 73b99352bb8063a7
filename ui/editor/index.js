// The design editor's entry: publishes its functions on window.kestrum (the
// ribbon, keys and menus look them up there) and registers its panel modes.
import { design } from '../app/model.js';
import { register, expose } from '../app/shell_link.js';
import { registerMode } from '../shell/modes.js';
import * as ops from './ops.js';
import {
  buildSurfaceTable, startCellEdit, updateSurfaceTableFigures, revealSurfaceRow, selectedTableRow, virtualiseTableCopy,
} from './table.js';
import { buildSystemTree, createTreeLeaf, resetSystemTreeListing } from './tree.js';
import {
  applyPickups, openSolveDialog, openPickupManager, openPickupDialog, _buildSolveWindow, _buildPickupWindow,
} from './solves.js';
import {
  _wlRgb, _wlCss, _renderWlSpectrum, _renderFieldsStyled, _renderAperturePanel, _aptSave, _aptDerived, _APT_LABELS,
  showUnitsDialog, showObjectDistanceDialog,
} from './settings.js';
import {
  showSamplingWindow, _samplingDiagramSvg, _samplingRayCount, _SAMPLING_OPTIONS, _SAMPLING_DESC,
} from './sampling.js';
import {
  openSurfaceProperties, _buildSurfPropsV2, _surfPropsParamsHtml, _attachSurfPropsHandlers, refreshSurfacePropsPanels,
  setSurfacePropertiesIndex, renderSurfacePropsInEl, _SP_ZERNIKE_NAMES, surfProps,
} from './surface_props.js';
import {
  drawLayout, applyLayoutTransform, frameBounds, frameSystem, frameAll, initLayoutZoomPan, renderLayoutInEl,
  resetLayoutWidth, resetLayoutView, view as layoutView,
} from './layout.js';
import { installSampleDesigns } from './samples.js';

const FUNCTIONS = {
  addSurface: ops.addSurface,
  deleteSurface: ops.deleteSurface,
  duplicateSurface: ops.duplicateSurface,
  moveUp: ops.moveUp,
  moveDown: ops.moveDown,
  setStop: ops.setStop,
  setSurfaceType: ops.setSurfaceType,
  fieldLabel: ops.fieldLabel,
  getGlassType: ops.getGlassType,
  getSurfaceTypeLabel: ops.getSurfaceTypeLabel,
  getSurfaceDetail: ops.getSurfaceDetail,
  selectSurfaceRow: ops.selectSurfaceRow,
  toggleTree: ops.toggleTree,
  // Selection changes from the keyboard and the context menu also refresh
  // the windows that follow the selected row.
  setSelectedRowIndex: (i) => {
    design.selectedRowIndex = Number.isInteger(i) ? i : -1;
    ops.afterSelectionChange();
  },
  buildSurfaceTable,
  updateSurfaceTableFigures,
  revealSurfaceRow,
  selectedTableRow,
  virtualiseTableCopy,
  startCellEdit,
  buildSystemTree,
  createTreeLeaf,
  resetSystemTreeListing,
  applyPickups,
  openSolveDialog,
  openPickupManager,
  openPickupDialog,
  _buildSolveWindow,
  _buildPickupWindow,
  _wlRgb,
  _wlCss,
  _renderWlSpectrum,
  _renderFieldsStyled,
  _renderAperturePanel,
  _aptSave,
  _aptDerived,
  showUnitsDialog,
  showObjectDistanceDialog,
  showSamplingWindow,
  _samplingDiagramSvg,
  _samplingRayCount,
  openSurfaceProperties,
  _buildSurfPropsV2,
  _surfPropsParamsHtml,
  _attachSurfPropsHandlers,
  refreshSurfacePropsPanels,
  setSurfacePropertiesIndex,
  drawLayout,
  applyLayoutTransform,
  frameBounds,
  frameSystem,
  frameAll,
  initLayoutZoomPan,
  renderLayoutInEl,
  resetLayoutWidth,
  resetLayoutView,
};

const MODES = {
  layout: { render: (el) => renderLayoutInEl(el) },
  'surface-properties': { render: (el) => renderSurfacePropsInEl(el) },
  // The two managers keep their choices between traces; they rebuild on edits.
  solves: { render: (el) => _buildSolveWindow(el, -1), refreshed: false },
  pickups: { render: (el) => _buildPickupWindow(el), refreshed: false },
  wavelengths: { render: (el) => _renderWlSpectrum(el) },
  fields: { render: (el) => _renderFieldsStyled(el) },
  aperture: { render: (el) => _renderAperturePanel(el), refreshed: true },
  'surface-table': { title: 'Surface Table' },
  'system-tree': { title: 'System Tree' },
};

function install() {
  for (const [name, fn] of Object.entries(FUNCTIONS)) register(name, fn);
  const k = window.kestrum;
  k._APT_LABELS = _APT_LABELS;
  k._SAMPLING_OPTIONS = _SAMPLING_OPTIONS;
  k._SAMPLING_DESC = _SAMPLING_DESC;
  k._SP_ZERNIKE_NAMES = _SP_ZERNIKE_NAMES;
  expose('_surfPropsIdx', () => surfProps.idx, (v) => setSurfacePropertiesIndex(v));
  expose('_layoutView', () => layoutView);
  for (const [mode, spec] of Object.entries(MODES)) registerMode(mode, spec);
  installSampleDesigns();
}

install();
