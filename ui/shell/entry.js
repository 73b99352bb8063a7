// The page's one rule for a typed number. Every numeric cell (surface table,
// dialogs, settings, operand and variable forms, tolerancing and materials
// fields) reads its text here: the whole text must be a finite decimal
// number, or the word the cell allows, or the cell keeps its value and the
// status bar says why, naming the cell. Numeric cells are plain text fields,
// so what the user typed reaches this rule as typed (a browser's number field
// silently turns "22,5" into 225).
import { showRefusal, clearRefusal } from './util.js';

// Attributes of a numeric cell, as markup and as an attribute object.
export const ENTRY_INPUT = 'type="text" inputmode="decimal" spellcheck="false" autocomplete="off"';
export const ENTRY_ATTRS = Object.freeze({ type: 'text', inputmode: 'decimal', spellcheck: 'false', autocomplete: 'off' });

const DECIMAL = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;

// A rule: `blank` is the value of an empty text (absent: refused);
// `infinity` lets the word "infinity" (any letter case, with a sign) stand for
// an infinite value; `integer` asks for a whole number; `min` / `max` bound it
// (inclusive), `above` bounds it from below, exclusive.
// Answers { ok: true, value } or { ok: false, problem }.
export function readNumber(text, rule = {}) {
  const t = String(text ?? '').trim().replace(/\u2212/g, '-');
  if (t === '') {
    return rule.blank !== undefined ? { ok: true, value: rule.blank } : { ok: false, problem: 'is empty' };
  }
  let value;
  const word = /^([+-]?)infinity$/i.exec(t);
  if (word && rule.infinity) value = word[1] === '-' ? -Infinity : Infinity;
  else if (!DECIMAL.test(t)) return { ok: false, problem: 'is not a number' };
  else {
    value = Number(t);
    if (!Number.isFinite(value)) return { ok: false, problem: 'is too large to be a number' };
  }
  if (rule.integer && Number.isFinite(value) && !Number.isInteger(value)) {
    return { ok: false, problem: 'is not a whole number' };
  }
  if (rule.min !== undefined && value < rule.min) {
    return { ok: false, problem: rule.min === 0 ? 'cannot be negative' : `must be at least ${rule.min}` };
  }
  if (rule.above !== undefined && !(value > rule.above)) {
    return { ok: false, problem: `must be above ${rule.above}` };
  }
  if (rule.max !== undefined && value > rule.max) return { ok: false, problem: `must be at most ${rule.max}` };
  return { ok: true, value };
}

// The status text of a refusal: the cell, what was typed, why, and what the
// cell keeps ("S1 Radius "22,5" is not a number: kept 22.0136").
export function refusalText(cell, text, problem, kept) {
  const keptText = kept === undefined || kept === null || kept === '' ? '' : `: kept ${kept}`;
  return `${cell} "${String(text ?? '').trim()}" ${problem}${keptText}`;
}

// Reads a numeric field. On a refusal the status bar names the cell, the
// field is marked and, with `restore`, shows `kept` again; answers undefined.
// On success the mark goes, a refusal of the same cell still shown leaves the
// status bar (unless the field only shows the value it kept, untyped since),
// and the value is answered. `entry` names the refusal's owner when it is
// more than the one cell (a form accepted as a whole).
export function readEntryInput(input, cell, rule = {}, { kept, restore = true, entry = cell } = {}) {
  if (!input) return undefined;
  const text = String(input.value ?? '');
  const read = readNumber(text, rule);
  if (read.ok) {
    markEntry(input, null);
    if (entry === cell && !input._showsKept) clearRefusal(entry);
    return read.value;
  }
  const message = refusalText(cell, text, read.problem, kept);
  showRefusal(entry, message);
  if (restore && kept !== undefined && kept !== null) {
    input.value = String(kept);
    // Read again as it stands (a form's button reads its fields), the kept
    // value is no new value: the refusal stays until the user types.
    input._showsKept = true;
    input.addEventListener('input', () => { input._showsKept = false; }, { once: true });
  }
  markEntry(input, message);
  return undefined;
}

// Marks a field refused (a message) or clears the mark (null).
export function markEntry(input, message) {
  if (!input?.classList) return;
  input.classList.toggle('entry-refused', !!message);
  if (message) {
    input.setAttribute('aria-invalid', 'true');
    input.title = message;
  } else if (input.hasAttribute('aria-invalid')) {
    input.removeAttribute('aria-invalid');
    input.removeAttribute('title');
  }
}

// ---- typed text across redraws ---------------------------------------------
// A window drawn from the design is drawn again whenever the analysis answers
// come in, which can be while the user is typing. What the user typed and has
// not applied must outlive such a redraw: each field remembers the text it was
// drawn with when it took the focus, and is marked once typed into.

const FIELDS = 'input, textarea, select';
const TEXT_TYPES = new Set(['text', 'search', '']);

if (typeof document !== 'undefined') {
  document.addEventListener('focusin', (event) => {
    const field = event.target;
    if (field?.matches?.(FIELDS) && !field._entryTyped) field._entryDrawn = field.value;
  }, true);
  const typed = (event) => {
    const field = event.target;
    if (!field?.matches?.(FIELDS) || field._entryTyped) return;
    if (field._entryDrawn === undefined) return;
    field._entryTyped = true;
  };
  document.addEventListener('input', typed, true);
  document.addEventListener('change', typed, true);
}

// A field's place in its window: tag, class, data attributes and its order
// among fields alike.
function fieldKeys(root) {
  const seen = new Map();
  return [...root.querySelectorAll(FIELDS)].map((field) => {
    const kind = `${field.tagName}|${field.className}|${JSON.stringify({ ...field.dataset })}`;
    const n = seen.get(kind) ?? 0;
    seen.set(kind, n + 1);
    return [`${kind}#${n}`, field];
  });
}

// Redraws `content` with `draw`. When the window shows the same subject as
// before (the `data-entry-subject` a window sets, such as its row and surface
// type), a field the user typed into and has not applied keeps its text, as
// does the focus and caret of the field being typed in, provided the design
// still holds what the field was drawn with. Otherwise the window starts
// fresh.
export function redrawKeepingEntries(content, draw) {
  if (!content) return draw();
  const subject = content.dataset?.entrySubject ?? '';
  const active = content.contains(document.activeElement) ? document.activeElement : null;
  const typed = new Map();
  let activeKey = null;
  for (const [key, field] of fieldKeys(content)) {
    if (field._entryTyped) typed.set(key, field);
    if (field === active) activeKey = key;
  }
  const result = draw();
  if ((!typed.size && !activeKey) || (content.dataset?.entrySubject ?? '') !== subject) return result;
  for (const [key, field] of fieldKeys(content)) {
    const old = typed.get(key) ?? (key === activeKey ? active : null);
    if (!old || (old._entryTyped && field.value !== old._entryDrawn)) continue;
    if (old._entryTyped) {
      field.value = old.value;
      field._entryDrawn = old._entryDrawn;
      field._entryTyped = true;
      markEntry(field, old.classList.contains('entry-refused') ? old.title : null);
    }
    if (key === activeKey) {
      field.focus({ preventScroll: true });
      if (field.tagName === 'TEXTAREA' || TEXT_TYPES.has(field.getAttribute('type') ?? '')) {
        try { field.setSelectionRange(old.selectionStart, old.selectionEnd, old.selectionDirection); } catch { /* no caret */ }
      }
    }
  }
  return result;
}
