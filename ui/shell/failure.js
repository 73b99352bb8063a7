// A panel drawn from an analysis that failed shows the failure (the native
// side's text) in place of its drawing; the page's refresh knows what failed.
import { kestrum } from './registry.js';
import { escapeHtml } from './util.js';
import { modeTitle } from './modes.js';

// The failure a panel of `mode` shows, or null.
export function failureOf(mode) {
  return typeof kestrum.analysisFailure === 'function' ? kestrum.analysisFailure(mode) ?? null : null;
}

export function failureHtml(mode, text) {
  return '<div class="panel-placeholder panel-failure"><div class="placeholder-icon">⚠</div>'
    + `<div class="placeholder-title">${escapeHtml(modeTitle(mode))}</div>`
    + `<div class="placeholder-msg" data-role="failure">${escapeHtml(text)}</div></div>`;
}
