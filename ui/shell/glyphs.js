// Inline SVG icons: served Material Symbols glyphs plus a few of our own.
import { GLYPH_PATHS } from './glyph_paths.js';

// Our own marks, drawn on the same 960-unit grid (y from -960 to 0).
const OWN_PATHS = {
  // A picture frame with a downward arrow: save the panel as an image.
  'own-save-png': 'M180-120q-24 0-42-18t-18-42v-600q0-24 18-42t42-18h300v60H180v600h600v-300h60v300q0 24-18 42t-42 18H180Zm60-140 120-160 90 120 120-160 150 200H240Zm480-340L580-740l42-42 68 67v-205h60v205l68-67 42 42-140 140Z',
  // A small grid with a downward arrow: save the panel's table.
  'own-save-csv': 'M160-160q-24 0-42-18t-18-42v-520q0-24 18-42t42-18h360v60H160v140h400v60H160v140h400v60H160v140h400v60H160Zm560 0L580-300l42-42 68 68v-326h60v326l68-68 42 42-140 140Z',
  // Two converging cones meeting at a short bar: the depth of focus.
  'own-depth-of-focus': 'M80-760h60l300 250v-250h80v250l300-250h60v60L540-480l340 220v60h-60L520-450v250h-80v-250L140-200H80v-60l340-220L80-700v-60Z',
  // A circle filled with a hexapolar pattern of dots: pupil sampling.
  'own-sampling': 'M480-80q-83 0-156-31.5T197-197q-54-54-85.5-127T80-480q0-83 31.5-156T197-763q54-54 127-85.5T480-880q83 0 156 31.5T763-763q54 54 85.5 127T880-480q0 83-31.5 156T763-197q-54 54-127 85.5T480-80Zm0-60q142 0 241-99t99-241q0-142-99-241t-241-99q-142 0-241 99t-99 241q0 142 99 241t241 99Zm0-300q17 0 28.5-11.5T520-480q0-17-11.5-28.5T480-520q-17 0-28.5 11.5T440-480q0 17 11.5 28.5T480-440Zm0-200q17 0 28.5-11.5T520-680q0-17-11.5-28.5T480-720q-17 0-28.5 11.5T440-680q0 17 11.5 28.5T480-640Zm0 400q17 0 28.5-11.5T520-280q0-17-11.5-28.5T480-320q-17 0-28.5 11.5T440-280q0 17 11.5 28.5T480-240ZM307-580q17 0 28.5-11.5T347-620q0-17-11.5-28.5T307-660q-17 0-28.5 11.5T267-620q0 17 11.5 28.5T307-580Zm346 0q17 0 28.5-11.5T693-620q0-17-11.5-28.5T653-660q-17 0-28.5 11.5T613-620q0 17 11.5 28.5T653-580ZM307-300q17 0 28.5-11.5T347-340q0-17-11.5-28.5T307-380q-17 0-28.5 11.5T267-340q0 17 11.5 28.5T307-300Zm346 0q17 0 28.5-11.5T693-340q0-17-11.5-28.5T653-380q-17 0-28.5 11.5T613-340q0 17 11.5 28.5T653-300Z',
};

// Every served glyph name (each answers under icons/<name>.svg).
export const SERVED_GLYPHS = Object.keys(GLYPH_PATHS);

// Markup of one icon at `size` px, drawn in the current text colour.
export function glyphSvg(name, size, className = 'glyph') {
  const d = GLYPH_PATHS[name] ?? OWN_PATHS[name];
  if (!d) return '';
  return `<svg class="${className}" width="${size}" height="${size}" viewBox="0 -960 960 960" aria-hidden="true"><path fill="currentColor" d="${d}"/></svg>`;
}

// Fills every element of the document that names a glyph in `data-glyph`.
export function fillGlyphPlaceholders(root = document, size = 14) {
  for (const el of root.querySelectorAll('[data-glyph]')) {
    if (!el.querySelector('svg')) el.insertAdjacentHTML('afterbegin', glyphSvg(el.dataset.glyph, size));
  }
}
