// Small DOM and number helpers of the design editor. Outside text (glass
// names, details, file-borne texts) only ever reaches the page as text nodes
// or attribute values set through these helpers, never as markup.

const SVG_NS = 'http://www.w3.org/2000/svg';

// An HTML element with attributes (style as an object or text) and children
// (strings become text nodes).
export function h(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  applyAttrs(node, attrs);
  appendAll(node, children);
  return node;
}

// An SVG element; attributes are set verbatim.
export function s(tag, attrs = {}, ...children) {
  const node = document.createElementNS(SVG_NS, tag);
  applyAttrs(node, attrs);
  appendAll(node, children);
  return node;
}

function applyAttrs(node, attrs) {
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'style' && typeof value === 'object') Object.assign(node.style, value);
    else if (key === 'text') node.textContent = String(value);
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
}

function appendAll(node, children) {
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

// Fixed-point text, or `fallback` for anything that is not a finite number.
export function fixed(v, digits, fallback = '—') {
  return isNum(v) ? v.toFixed(digits) : fallback;
}

// A number in the page's exponent form with three decimals: -1.000e+0.
export function expo(v) {
  return (isNum(v) ? v : 0).toExponential(3);
}

export function deepCopy(value) {
  if (Array.isArray(value)) return value.map(deepCopy);
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = deepCopy(v);
    return out;
  }
  return value;
}
