// The start card shown over the window once start-up has finished.
import { VERSION, fileNameOf } from './model.js';
import { bridge, callShell } from './shell_link.js';
import { getRecentFiles, openFilePath } from './design_files.js';
import './update.js';

export const SPLASH_SAMPLES = Object.freeze([
  ['Cooke Triplet', 'cooke-triplet'], ['Tessar', 'tessar'], ['Double Gauss', 'double-gauss'],
  ['Petzval', 'petzval'], ['Triplet Telescope', 'triplet-telescope'], ['Heliar', 'heliar'],
]);

export const splash = { el: null, updateCheckStarted: false };

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function dismissSplash() {
  splash.el?.remove();
  splash.el = null;
}

export function makeSplashRow(icon, label, onClick) {
  const row = el('div', 'splash-action');
  if (icon) {
    // A name of the shipped icon set draws that icon; anything else is text.
    const svg = callShell('glyphSvg', icon, 12);
    const mark = el('span', 'splash-row-icon', svg ? undefined : icon);
    if (svg) mark.innerHTML = svg;
    row.appendChild(mark);
  }
  const name = el('span', 'splash-row-name', label);
  row.appendChild(name);
  row.addEventListener('click', (event) => {
    if (row.dataset.disabled === '1') return;
    event.stopPropagation();
    onClick();
  });
  return row;
}

function folderOf(path) {
  const parts = String(path).split(/[\\/]/);
  parts.pop();
  return parts.join('/');
}

function run(command, ...args) {
  Promise.resolve(callShell(command, ...args)).catch((err) => console.error(`[splash] ${command}:`, err));
}

export function buildSplashMain() {
  const page = el('div', 'splash-page');
  page.id = 'splash-page-main';
  const left = el('div', 'splash-col');
  left.appendChild(el('div', 'splash-col-head', 'New File'));
  for (const [label, key] of SPLASH_SAMPLES) {
    left.appendChild(makeSplashRow('○', label, () => { dismissSplash(); run('loadPreset', key); }));
  }
  left.appendChild(el('div', 'splash-rule'));
  left.appendChild(makeSplashRow('add_circle', 'New Empty System', () => { dismissSplash(); run('newSystem'); }));
  left.appendChild(makeSplashRow('folder_open', 'Open File…', () => { dismissSplash(); run('openProject'); }));
  left.appendChild(el('div', 'splash-spacer'));
  left.appendChild(el('div', 'splash-credit', 'Sample designs after classic published lens forms.'));

  const right = el('div', 'splash-col');
  right.appendChild(el('div', 'splash-col-head', 'Recent Files'));
  const recent = getRecentFiles();
  if (recent.length === 0) {
    right.appendChild(el('div', 'splash-empty', 'No recent files'));
  } else {
    for (const path of recent.slice(0, 6)) {
      const row = makeSplashRow(null, fileNameOf(path), () => { dismissSplash(); openFilePath(path); });
      row.classList.add('splash-recent');
      row.title = path;
      row.appendChild(el('span', 'splash-recent-dir', folderOf(path)));
      right.appendChild(row);
    }
  }
  page.append(left, el('div', 'splash-divider'), right);
  return page;
}

function buildUpdatePage(pages) {
  const page = el('div', 'splash-page splash-page-update');
  page.id = 'splash-page-update';
  const section = el('div');
  section.id = 'splash-update-section';
  page.appendChild(section);
  callShell('_populateUpdateSection', section);
  page.appendChild(el('div', 'splash-spacer'));
  const foot = el('div', 'splash-update-foot');
  const back = el('button', 'splash-back-btn', '← Back');
  back.type = 'button';
  back.addEventListener('click', () => showSplashPage('main', pages));
  foot.appendChild(back);
  page.appendChild(foot);
  return page;
}

export function showSplashPage(name, root = splash.el) {
  if (!root) return;
  for (const page of root.querySelectorAll('.splash-page')) {
    page.style.display = page.id === `splash-page-${name}` ? 'flex' : 'none';
  }
}

function loadImage(src) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(true);
    img.onerror = () => resolve(false);
    img.src = src;
  });
}

export function initSplash() {
  Promise.all([loadImage('splashimage.png'), loadImage('splashlogo.png')])
    .then(() => document.getElementById('initial-cover')?.remove());

  const overlay = el('div');
  overlay.id = 'splash-overlay';
  const card = el('div', 'splash-card');
  const hero = el('div', 'splash-hero');
  const logo = el('img', 'splash-logo');
  logo.src = 'splashlogo.png';
  logo.alt = 'Kestrum';
  hero.appendChild(logo);
  hero.appendChild(el('div', 'splash-version', `v${VERSION}`));
  const pill = el('div', 'splash-pill');
  pill.id = 'splash-pill';
  const dot = el('span', '', '●');
  dot.id = 'splash-pill-dot';
  const pillText = el('span', '', 'Checking…');
  pillText.id = 'splash-pill-text';
  pill.append(dot, pillText);
  pill.addEventListener('click', () => showSplashPage('update', overlay));
  hero.appendChild(pill);

  const stack = el('div', 'splash-stack');
  stack.appendChild(buildSplashMain());
  stack.appendChild(buildUpdatePage(overlay));
  card.append(hero, stack);
  overlay.appendChild(card);
  // Nothing but a row closes the card: clicks beside it and keys do nothing.
  overlay.addEventListener('click', (event) => event.stopPropagation());
  document.body.appendChild(overlay);
  splash.el = overlay;
  showSplashPage('main', overlay);

  if (bridge() && !splash.updateCheckStarted) {
    splash.updateCheckStarted = true;
    callShell('_checkUpdateInBackground');
  }
}
