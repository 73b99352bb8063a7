// Field texts of the panels, from the editor's one field-label rule.
import { fieldLabel } from '../editor/ops.js';
import { design } from '../app/model.js';
import { isNum, DASH } from './draw.js';

// "14.0°" (or "14.0 mm" in object-height mode); "0°" on axis.
export function fieldText(value) {
  return isNum(value) ? fieldLabel(value) : DASH;
}

// The same, with "On-axis" for the axis.
export function fieldTextOnAxis(value) {
  if (value === 0) return 'On-axis';
  return fieldText(value);
}

// Title of a field axis: object heights are in millimetres, angles in degrees.
export function fieldAxisTitle() {
  return design.systemState.fieldType === 'object_height' ? 'Field (mm)' : 'Field (deg)';
}
