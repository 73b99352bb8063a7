// Ribbon dropdown menus, the context menu with the surface table's menu, the
// themed dropdown control (`cdrop`) and the full-screen switch.
import { callCommand } from './registry.js';
import { escapeHtml, modKeyName, isMac } from './util.js';
import { menuPlacement } from './placement.js';

// ---- menu items ------------------------------------------------------------

// Fills a menu with its items: a rule (class `{kind}-sep`) for each
// { separator }, else a button (class `{kind}-item`, its face drawn by
// `face`) that closes the menu and runs the item's action unless disabled.
function fillMenu(menu, items, kind, close, face) {
  for (const item of items) {
    if (item?.separator) {
      const sep = document.createElement('div');
      sep.className = `${kind}-sep`;
      menu.appendChild(sep);
      continue;
    }
    const button = document.createElement('button');
    button.type = 'button';
    button.className = `${kind}-item`;
    button.disabled = item?.disabled === true;
    face(button, item);
    button.addEventListener('click', (e) => {
      e.stopPropagation();
      close();
      if (!button.disabled && typeof item.action === 'function') item.action();
    });
    menu.appendChild(button);
  }
}

// ---- ribbon dropdown -------------------------------------------------------

let activeDropdown = null;

// Places an open menu by its anchor's rect so that it stays inside the
// window (`scroll` for a menu placed in page coordinates).
function placeMenu(menu, anchorRect, scroll = { x: 0, y: 0 }) {
  menu.style.maxHeight = '';
  const size = menu.getBoundingClientRect();
  const cssMax = parseFloat(getComputedStyle(menu).maxHeight);
  const at = menuPlacement(anchorRect, size.width, size.height, window.innerWidth, window.innerHeight);
  menu.style.left = `${at.left + scroll.x}px`;
  menu.style.top = `${at.top + scroll.y}px`;
  if (at.maxHeight < size.height || (Number.isFinite(cssMax) && at.maxHeight < cssMax)) {
    menu.style.maxHeight = `${at.maxHeight}px`;
    menu.style.overflowY = 'auto';
  }
}

export function closeDropdown() {
  activeDropdown?.remove();
  activeDropdown = null;
}

export function showDropdown(anchor, items) {
  closeDropdown();
  if (!anchor || !Array.isArray(items)) return null;
  const menu = document.createElement('div');
  menu.className = 'dropdown-menu';
  fillMenu(menu, items, 'dropdown-menu', closeDropdown, (button, item) => { button.textContent = String(item?.label ?? ''); });
  document.body.appendChild(menu);
  placeMenu(menu, anchor.getBoundingClientRect(), { x: window.scrollX, y: window.scrollY });
  activeDropdown = menu;
  return menu;
}

// Installed when the module loads, before the ribbon's click dispatcher, so a
// click on a dropdown button first closes the open menu and then opens anew.
document.addEventListener('click', (e) => {
  if (activeDropdown && !(e.target instanceof Node && activeDropdown.contains(e.target))) closeDropdown();
});

// ---- context menu ----------------------------------------------------------

export function hideContextMenu() {
  const menu = document.getElementById('context-menu');
  if (menu) menu.style.display = 'none';
}

// Items: { label (page markup), action, shortcut?, disabled? } or { separator }.
export function showContextMenu(x, y, items) {
  const menu = document.getElementById('context-menu');
  if (!menu) return;
  menu.replaceChildren();
  menu.style.display = 'block';
  fillMenu(menu, Array.isArray(items) ? items : [], 'context-menu', hideContextMenu, (button, item) => {
    button.innerHTML = `<span class="context-menu-label">${item?.label ?? ''}</span>`
      + (item?.shortcut ? `<span class="context-menu-shortcut">${escapeHtml(item.shortcut)}</span>` : '');
  });
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const r = menu.getBoundingClientRect();
  const mw = r.width || 160;
  const mh = r.height || 200;
  menu.style.left = `${Math.max(0, Math.min(x, vw - mw - 4))}px`;
  menu.style.top = `${Math.max(0, Math.min(y, vh - mh - 4))}px`;
}

document.addEventListener('click', () => hideContextMenu());

// Escape folds away whatever menu is open.
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  hideContextMenu();
  closeDropdown();
  document.querySelectorAll('.cdrop-menu.cdrop-open').forEach((m) => m.classList.remove('cdrop-open'));
});

// The surface table's menu for the selected row.
export function tableMenuItems(selectedIndex, rowCount, isSpecialRow) {
  const key = modKeyName();
  const special = isSpecialRow;
  return [
    { label: 'Insert Surface After', action: () => callCommand('addSurface'), shortcut: isMac() ? `${key}+I` : 'Ins' },
    { separator: true },
    { label: 'Duplicate', action: () => callCommand('duplicateSurface'), disabled: special, shortcut: `${key}+D` },
    { label: 'Delete', action: () => callCommand('deleteSurface'), disabled: special, shortcut: 'Del' },
    { separator: true },
    { label: 'Move Up', action: () => callCommand('moveUp'), disabled: special || selectedIndex <= 1 },
    { label: 'Move Down', action: () => callCommand('moveDown'), disabled: special || selectedIndex >= rowCount - 2 },
    { separator: true },
    { label: 'Set as Stop', action: () => callCommand('setStop'), disabled: special },
    { label: 'Glass Picker', action: () => callCommand('showPlacementOverlay', 'glass-picker') },
  ];
}

let tableMenuInstalled = false;

export function initTableContextMenu() {
  const tbody = document.getElementById('surface-tbody');
  if (!tbody || tableMenuInstalled) return;
  tableMenuInstalled = true;
  tbody.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    const row = e.target instanceof Element ? e.target.closest('tr[data-row-index]') : null;
    if (row && tbody.contains(row)) {
      tbody.querySelectorAll('tr.selected').forEach((r) => r.classList.remove('selected'));
      row.classList.add('selected');
      callCommand('setSelectedRowIndex', Number(row.getAttribute('data-row-index')));
    }
    // A long table builds only the lines in view; it then names its row count.
    const rowCount = Number(tbody.dataset.rowCount) || tbody.querySelectorAll('tr[data-row-index]').length;
    const selected = tbody.querySelector('tr.selected[data-row-index]');
    const index = selected ? Number(selected.getAttribute('data-row-index')) : -1;
    const special = !selected || index <= 0 || index >= rowCount - 1
      || selected.classList.contains('row-obj') || selected.classList.contains('row-img');
    showContextMenu(e.clientX, e.clientY, tableMenuItems(index, rowCount, special));
    e.stopPropagation();
  });
}

// ---- themed dropdown -------------------------------------------------------

function labelFor(options, value) {
  const match = (options ?? []).find((o) => String(o.value) === String(value));
  return match ? String(match.label) : String(value ?? '');
}

export function _cdropHtml(id, options, currentValue) {
  const value = String(currentValue ?? '');
  const items = (options ?? []).map((o) => {
    const v = String(o.value);
    return `<div class="cdrop-item${v === value ? ' cdrop-active' : ''}" data-v="${escapeHtml(v)}">${escapeHtml(o.label)}</div>`;
  }).join('');
  return `<div class="cdrop" id="${escapeHtml(id)}" data-value="${escapeHtml(value)}" style="display:block;width:100%">`
    + `<button type="button" class="cdrop-btn">${escapeHtml(labelFor(options, value))}</button>`
    + `<div class="cdrop-menu">${items}</div></div>`;
}

function closeAllCdrops(except) {
  for (const open of document.querySelectorAll('.cdrop-menu.cdrop-open')) {
    if (open !== except) open.classList.remove('cdrop-open');
  }
}

// Wiring keeps its handlers on the element (so rewiring replaces them) and
// all outside clicks go through one document listener installed here once.
export function _wireCdrop(element, onChange) {
  const btn = element?.querySelector?.('.cdrop-btn');
  const menu = element?.querySelector?.('.cdrop-menu');
  if (!btn || !menu) return;
  element._cdropOnChange = typeof onChange === 'function' ? onChange : null;
  if (element._cdropWired) return;
  element._cdropWired = true;
  btn.addEventListener('click', (e) => {
    e.stopPropagation();
    closeAllCdrops(menu);
    const r = btn.getBoundingClientRect();
    Object.assign(menu.style, { position: 'fixed', width: `${r.width}px`, maxHeight: '' });
    menu.classList.toggle('cdrop-open');
    if (menu.classList.contains('cdrop-open')) placeMenu(menu, r);
  });
  menu.addEventListener('click', (e) => {
    const item = e.target instanceof Element ? e.target.closest('.cdrop-item') : null;
    if (!item || !menu.contains(item)) return;
    e.stopPropagation();
    const value = item.getAttribute('data-v') ?? '';
    element.setAttribute('data-value', value);
    btn.textContent = item.textContent;
    menu.querySelectorAll('.cdrop-item').forEach((i) => i.classList.toggle('cdrop-active', i === item));
    menu.classList.remove('cdrop-open');
    element._cdropOnChange?.(value);
  });
}

export function _setCdropValue(element, value, options) {
  const btn = element?.querySelector?.('.cdrop-btn');
  if (!element || !btn) return;
  const v = String(value ?? '');
  element.setAttribute('data-value', v);
  btn.textContent = labelFor(options, v);
  element.querySelectorAll('.cdrop-item').forEach((i) => i.classList.toggle('cdrop-active', i.getAttribute('data-v') === v));
}

// Any click outside a themed dropdown closes its menu, every time.
document.addEventListener('click', (e) => {
  for (const open of document.querySelectorAll('.cdrop-menu.cdrop-open')) {
    const control = open.closest('.cdrop');
    if (!(e.target instanceof Node && control?.contains(e.target))) open.classList.remove('cdrop-open');
  }
}, true);

// ---- full screen -----------------------------------------------------------

export async function toggleFullScreen() {
  const win = window.nativeBridge?.window ?? window.nativeBridge?.currentWindow;
  try {
    if (win && typeof win.isFullscreen === 'function' && typeof win.setFullscreen === 'function') {
      const full = await win.isFullscreen();
      await win.setFullscreen(!full);
      return;
    }
    if (!document.fullscreenElement) await document.documentElement.requestFullscreen?.();
    else await document.exitFullscreen?.();
  } catch {
    // A refused switch leaves the window as it was.
  }
}
