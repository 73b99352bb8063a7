// The page's single modal dialog. `showModal` answers a promise of "ok",
// "cancel" or an extra button's result, and never rejects.

// The call that owns the dialog now: its resolver and its listeners.
let current = null;

function el(id) {
  return document.getElementById(id);
}

function finish(answer) {
  const call = current;
  if (!call) return;
  current = null;
  const backdrop = el('modal-backdrop');
  const dialog = el('modal-dialog');
  if (backdrop) backdrop.style.display = 'none';
  if (dialog) dialog.style.width = '';
  call.detach();
  el('modal-footer')?.querySelectorAll('.modal-extra-btn').forEach((b) => b.remove());
  call.resolve(answer);
}

// Opens the dialog with page markup in `bodyHtml` (outside text must come in
// through escapeHtml). A dialog opened over another answers the earlier call
// "cancel" first, so no earlier caller acts on an answer meant for this one.
export function showModal(title, bodyHtml, options = {}) {
  const opts = options ?? {};
  if (current) finish('cancel');
  return new Promise((resolve) => {
    const backdrop = el('modal-backdrop');
    const titleEl = el('modal-title');
    const body = el('modal-body');
    const footer = el('modal-footer');
    const ok = el('modal-ok');
    const cancel = el('modal-cancel');
    const close = el('modal-close-btn');
    const dialog = el('modal-dialog');
    if (!backdrop || !body || !ok) { resolve('cancel'); return; }

    if (titleEl) titleEl.textContent = String(title ?? '');
    body.innerHTML = bodyHtml ?? '';
    backdrop.style.display = 'flex';
    if (opts.okOnly) {
      if (cancel) cancel.style.display = 'none';
      ok.textContent = 'Close';
    } else {
      if (cancel) { cancel.style.display = ''; cancel.textContent = opts.cancelLabel || 'Cancel'; }
      ok.textContent = opts.okLabel || 'OK';
    }
    if (footer) footer.style.display = opts.hideFooter ? 'none' : '';
    if (dialog) dialog.style.width = opts.width ? `${Number(opts.width)}px` : '';

    footer?.querySelectorAll('.modal-extra-btn').forEach((b) => b.remove());
    for (const extra of Array.isArray(opts.extraButtons) ? opts.extraButtons : []) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'dialog-add-btn modal-extra-btn';
      button.textContent = String(extra?.label ?? '');
      if (extra?.style) button.style.cssText = String(extra.style);
      const result = extra?.result;
      button.addEventListener('click', () => { if (current === call) finish(result); });
      footer?.insertBefore(button, ok);
    }

    const onOk = () => { if (current === call) finish('ok'); };
    const onCancel = () => { if (current === call) finish('cancel'); };
    const onKey = (e) => {
      if (current !== call) return;
      if (e.key === 'Escape') { e.preventDefault(); finish('cancel'); return; }
      if (e.key === 'Enter') {
        const t = e.target;
        if (t instanceof Element && (t.tagName === 'TEXTAREA' || t.tagName === 'SELECT')) return;
        e.preventDefault();
        finish('ok');
      }
    };
    const call = {
      resolve,
      detach() {
        ok.removeEventListener('click', onOk);
        cancel?.removeEventListener('click', onCancel);
        close?.removeEventListener('click', onCancel);
        document.removeEventListener('keydown', onKey);
      },
    };
    ok.addEventListener('click', onOk);
    cancel?.addEventListener('click', onCancel);
    close?.addEventListener('click', onCancel);
    document.addEventListener('keydown', onKey);
    current = call;
  });
}

export function isModalOpen() {
  return current !== null;
}
