// Update prompts: the start card's background check, pill and update
// section, and the Updates dialog of the ribbon. Every text that comes from
// an answer or an error goes into the page as text.
import { bridge, invoke, register, expose, callShell, escapeHtml, errorMessage } from './shell_link.js';
import { VERSION } from './model.js';

const FORCED_COLOR = '#EF5350';
const AVAILABLE_COLOR = '#FFA726';
const GOOD_COLOR = '#66bb6a';
const UNKNOWN_COLOR = '#9E9E9E';
const COULD_NOT_CHECK = 'Could not check for updates';
// The native side's reason when the build names no update server: no check
// runs at all, so nothing failed; the page says updates are not set up.
const NO_SERVER_REASON = 'No update server is set for this build';
const NOT_SET_UP = 'Updates not set up';

// The short line for a check that did not run, by its reason.
const failureLabel = (reason) => (reason === NO_SERVER_REASON ? NOT_SET_UP : COULD_NOT_CHECK);

// The background check's answer (null until it has answered), why the check
// could not run when its call was refused, and whether its automatic
// download is running.
export const updateState = { info: null, failure: null, installing: false, progress: '' };

// Why the check could not run just now ('' when it ran): the answer's own
// reason, or the refusal of the call when there is no answer.
function checkFailure(info, refusal) {
  if (!info) return refusal ?? '';
  return info.check_error ? String(info.check_error) : '';
}

// Whether the answer rests on an earlier successful check.
const hasLastAnswer = (info) => Number(info?.last_checked) > 0;

// A check's time as local "YYYY-MM-DD HH:MM".
function checkTime(seconds) {
  const d = new Date(Number(seconds) * 1000);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// The tooltip of a check that could not run: the reason, and which answer
// is shown instead.
function failureTooltip(info, reason) {
  const lines = [`${failureLabel(reason)}: ${reason}`];
  if (hasLastAnswer(info)) lines.push(`Showing the last successful check, ${checkTime(info.last_checked)}.`);
  return lines.join('\n');
}

function el(tag, text, css) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = String(text);
  if (css) node.style.cssText = css;
  return node;
}

const wholeDays = (days) => Math.ceil(Number(days));

// Follows a download's "update-progress" events; answers the function that
// ends the subscription.
function followDownload(onProgress) {
  const b = bridge();
  if (!b || typeof b.listen !== 'function') return () => {};
  const off = b.listen('update-progress', ({ payload }) => {
    const received = Number(payload?.received);
    const total = Number(payload?.total);
    if (Number.isFinite(received)) onProgress(received, Number.isFinite(total) ? total : 0);
  });
  return typeof off === 'function' ? off : () => {};
}

const mebibytes = (bytes) => (bytes / 1048576).toFixed(1);

// "12.3 of 48.0 MiB (25 %)", or "12.3 MiB" while the size is not known.
export function progressText(received, total) {
  if (!(total > 0)) return `${mebibytes(received)} MiB`;
  const percent = Math.min(100, Math.floor((received / total) * 100));
  return `${mebibytes(received)} of ${mebibytes(total)} MiB (${percent} %)`;
}

export function checkUpdateInBackground() {
  if (!bridge()) return;
  invoke('update_check', {}).then((info) => {
    updateState.info = info;
    markPill(info, checkFailure(info));
    if (info?.has_update && !info.pre_downloaded && !updateState.installing) startAutomaticDownload(info);
    refreshUpdateSection();
  }, (err) => {
    updateState.failure = errorMessage(err) || 'no answer';
    markPill(null, updateState.failure);
    refreshUpdateSection();
  });
}

function paintPill(dot, text, color, label) {
  dot.style.color = color;
  text.style.color = color;
  text.textContent = label;
}

// A known update shows even when it comes from the last successful check;
// otherwise a check that could not run says so, never "up to date".
function markPill(info, failure) {
  const pill = document.getElementById('splash-pill');
  const dot = document.getElementById('splash-pill-dot');
  const text = document.getElementById('splash-pill-text');
  if (!dot || !text) return;
  if (pill) pill.title = failure ? failureTooltip(info, failure) : '';
  if (!info?.has_update) {
    if (failure) paintPill(dot, text, UNKNOWN_COLOR, failureLabel(failure));
    else paintPill(dot, text, GOOD_COLOR, 'Up to date');
    return;
  }
  if (info.is_forced) {
    for (const row of document.querySelectorAll('.splash-action')) {
      row.dataset.disabled = '1';
      row.style.opacity = '0.35';
      row.style.cursor = 'default';
    }
    paintPill(dot, text, FORCED_COLOR, 'Update required');
  } else {
    paintPill(dot, text, AVAILABLE_COLOR, `Update available · ${wholeDays(info.days_remaining)}d left`);
  }
}

function startAutomaticDownload(info) {
  updateState.installing = true;
  updateState.progress = '';
  const off = followDownload((received, total) => {
    updateState.progress = progressText(received, total);
    const button = document.getElementById('splash-install-btn');
    if (button?.disabled && updateState.installing) button.textContent = `Downloading… ${updateState.progress}`;
  });
  invoke('update_download_only', { downloadUrl: info.download_url }).then(() => {
    off();
    updateState.info = { ...updateState.info, pre_downloaded: true };
    updateState.installing = false;
    refreshUpdateSection();
  }, () => {
    // Silent: the section keeps its disabled "Downloading…" and nothing retries.
    off();
    updateState.installing = false;
    refreshUpdateSection();
  });
}

export function refreshUpdateSection() {
  const section = document.getElementById('splash-update-section');
  if (section) populateUpdateSection(section);
}

const BUTTON_CSS = 'display:block;width:100%;height:36px;border:none;border-radius:4px;font-size:13px;font-weight:bold;';

function disabledButton(label) {
  const button = el('button', label, `${BUTTON_CSS}color:#444;background:#2A2A2A;cursor:default;`);
  button.type = 'button';
  button.disabled = true;
  return button;
}

function installButton(info, accent) {
  const button = el('button', '', BUTTON_CSS);
  button.type = 'button';
  button.id = 'splash-install-btn';
  const ready = () => {
    button.disabled = false;
    button.textContent = 'Install Update';
    button.style.color = '#1A1A1A';
    button.style.background = accent;
    button.style.cursor = 'pointer';
  };
  if (info.pre_downloaded) {
    ready();
    button.addEventListener('click', () => {
      if (button.disabled) return;
      button.disabled = true;
      button.textContent = 'Opening installer…';
      invoke('update_install_downloaded', {}).then(() => {
        button.textContent = 'Installer opened — quit & install';
        button.style.background = GOOD_COLOR;
        button.style.color = '#fff';
        button.style.cursor = 'default';
      }, ready);
    });
  } else {
    // Downloading, or a failed automatic download: nothing to install yet.
    button.disabled = true;
    button.textContent = updateState.installing && updateState.progress ? `Downloading… ${updateState.progress}` : 'Downloading…';
    button.style.cssText += 'color:#555;background:#2A2A2A;cursor:default;';
  }
  return button;
}

export function populateUpdateSection(sec) {
  if (!sec) return;
  sec.replaceChildren();
  sec.style.display = 'block';
  sec.appendChild(el('div', undefined, 'height:1px;background:#383838;margin:14px 0 12px;'));
  const info = updateState.info ?? null;
  const failure = checkFailure(info, updateState.failure);
  if (info === null && !failure) {
    sec.appendChild(el('div', 'Checking for updates…', 'font-size:11px;color:#555;'));
    return;
  }
  if (failure) sec.appendChild(failureLine(info, failure));
  if (!info?.has_update) {
    if (!failure || hasLastAnswer(info)) {
      const row = el('div', undefined, 'display:flex;gap:6px;margin-bottom:10px;');
      row.append(el('span', '●', `font-size:8px;color:${GOOD_COLOR};`),
        el('span', `Up to date  ·  v${info.latest_version}`, `font-size:12px;color:${GOOD_COLOR};`));
      sec.appendChild(row);
    }
    sec.appendChild(disabledButton('Install Update'));
    return;
  }
  const accent = info.is_forced ? FORCED_COLOR : AVAILABLE_COLOR;
  const head = el('div', undefined, 'display:flex;align-items:center;gap:8px;margin-bottom:6px;');
  head.append(el('span', '●', `font-size:8px;color:${accent};`),
    el('span', `v${info.latest_version} ${info.is_forced ? 'required' : 'available'}`,
      'font-size:13px;font-weight:600;color:#E0E0E0;'));
  sec.appendChild(head);
  if (info.is_forced) {
    sec.appendChild(el('div', 'Grace period expired. Install the update to continue.',
      `font-size:11px;color:${accent};margin-bottom:10px;`));
  } else {
    const n = wholeDays(info.days_remaining);
    sec.appendChild(el('div', `${n}${n === 1 ? ' day' : ' days'} remaining before update is required.`,
      'font-size:11px;color:#888;margin-bottom:10px;'));
  }
  if (info.notes) {
    sec.appendChild(el('div', info.notes, 'font-size:11px;color:#A0A0A0;font-style:italic;margin-bottom:10px;white-space:pre-wrap;'));
  }
  sec.appendChild(installButton(info, accent));
}

// "Could not check for updates" (or "Updates not set up") with its reason as
// the tooltip, and a note
// when the last successful check's answer is shown instead.
function failureLine(info, reason) {
  const line = el('div', undefined, 'display:flex;gap:6px;align-items:baseline;margin-bottom:10px;');
  line.className = 'update-check-failed';
  line.title = failureTooltip(info, reason);
  line.append(el('span', '●', `font-size:8px;color:${UNKNOWN_COLOR};`),
    el('span', failureLabel(reason), `font-size:12px;color:${UNKNOWN_COLOR};`));
  if (hasLastAnswer(info)) {
    line.appendChild(el('span', `· last checked ${checkTime(info.last_checked)}`, 'font-size:11px;color:#777;'));
  }
  return line;
}

function dialogRow(label, value, color) {
  return `<div style="display:flex;justify-content:space-between;align-items:baseline">`
    + `<span style="font-size:12px;color:#888">${escapeHtml(label)}</span>`
    + `<span style="font-size:12px;font-family:monospace;color:${color}">${escapeHtml(value)}</span></div>`;
}

// The dialog's line for a check that could not run (reason as tooltip).
function dialogFailureLine(info, reason) {
  const last = hasLastAnswer(info) ? ` · last checked ${checkTime(info.last_checked)}` : '';
  return `<div class="update-check-failed" title="${escapeHtml(failureTooltip(info, reason))}" `
    + `style="font-size:12px;color:${UNKNOWN_COLOR}">${escapeHtml(failureLabel(reason) + last)}</div>`;
}

export async function showUpdatesDialog() {
  let info = null;
  let refusal = null;
  try {
    info = await invoke('update_check', {});
  } catch (err) {
    info = null;
    refusal = errorMessage(err) || 'no answer';
  }
  const hasUpdate = !!info?.has_update;
  const failure = checkFailure(info, refusal);
  let rows;
  if (hasUpdate) {
    rows = dialogRow('Current version', '(installed)', '#aaa')
      + dialogRow('Available version', `${info.latest_version} ✓`, GOOD_COLOR);
  } else if (info && (!failure || hasLastAnswer(info))) {
    rows = dialogRow('Current version', info.latest_version, '#aaa')
      + dialogRow('Available version', `${info.latest_version} (up to date)`, GOOD_COLOR);
  } else {
    // No check has ever answered: the installed version is all that is known.
    rows = dialogRow('Current version', info ? info.latest_version : VERSION, '#aaa')
      + dialogRow('Available version', '—', UNKNOWN_COLOR);
  }
  if (failure) rows += dialogFailureLine(info, failure);
  const notes = info?.notes
    ? `<div style="border-top:1px solid #2a2a2a;padding-top:10px;font-size:11px;color:#666;white-space:pre-wrap">${escapeHtml(info.notes)}</div>`
    : '';
  const body = `<div class="updates-dialog" style="display:flex;flex-direction:column;gap:10px;padding:4px 0">${rows}${notes}</div>`;
  const inert = 'opacity:0.35;cursor:default;pointer-events:none';
  const answered = callShell('showModal', 'Updates', body, {
    okOnly: true, width: 340, extraButtons: [{ label: 'Update', result: 'update', style: hasUpdate ? '' : inert }],
  });
  if (!hasUpdate) {
    for (const button of document.querySelectorAll('#modal-footer .modal-extra-btn')) {
      button.disabled = true;
      button.tabIndex = -1;
    }
  }
  const answer = await answered;
  if (answer !== 'update' || !hasUpdate || !info.download_url) return;
  callShell('setStatus', 'Downloading update…');
  try {
    if (await downloadWithProgress(info.download_url)) await invoke('update_install_downloaded', {});
  } catch (err) {
    callShell('showModal', 'Update Error',
      `<div style="font-size:13px;color:#ef5350;white-space:pre-wrap">${escapeHtml(errorMessage(err))}</div>`, { okOnly: true });
  }
  callShell('setStatus', 'Ready');
}

// Downloads the installer under a prompt that shows its progress; Stop or
// closing the prompt stops the download. Answers true once downloaded,
// false when stopped; a failed download rejects with its reason.
async function downloadWithProgress(url) {
  const body = '<div class="update-download" style="display:flex;flex-direction:column;gap:8px;padding:4px 0">'
    + '<div style="height:6px;background:#2A2A2A;border-radius:3px;overflow:hidden">'
    + `<div class="update-download-bar" style="height:100%;width:0%;background:${AVAILABLE_COLOR}"></div></div>`
    + '<div class="update-download-text" style="font-size:12px;color:#aaa">Starting…</div></div>';
  let finished = false;
  const prompt = callShell('showModal', 'Downloading Update', body, {
    okOnly: true, width: 340, extraButtons: [{ label: 'Stop', result: 'stop' }],
  });
  const off = followDownload((received, total) => {
    const bar = document.querySelector('.update-download-bar');
    const text = document.querySelector('.update-download-text');
    if (bar && total > 0) bar.style.width = `${Math.min(100, (received / total) * 100).toFixed(1)}%`;
    if (text) text.textContent = progressText(received, total);
  });
  let stopped = false;
  Promise.resolve(prompt).then(() => {
    if (finished) return;
    stopped = true;
    invoke('update_stop', {}).catch(() => {});
  });
  try {
    await invoke('update_download_only', { downloadUrl: url });
    return !stopped;
  } catch (err) {
    if (stopped) return false;
    throw err;
  } finally {
    finished = true;
    off();
    // The prompt is still ours while it shows the download: close it.
    if (!stopped && document.querySelector('.update-download')) document.getElementById('modal-ok')?.click();
  }
}

register('_checkUpdateInBackground', checkUpdateInBackground);
register('_refreshUpdateSection', refreshUpdateSection);
register('_populateUpdateSection', populateUpdateSection);
register('showUpdatesDialog', showUpdatesDialog);
expose('_updateInfo', () => updateState.info);
expose('_updateInstalling', () => updateState.installing);
register('_updateProgressText', progressText);
