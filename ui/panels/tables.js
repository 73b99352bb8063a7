// System Properties and Depth of Focus: first-order and diffraction figures
// from the paraxial answer at the design's primary wavelength.
import { isNum, htmlEl, DASH, TEXT, TEXT_SEC } from './draw.js';
import { primaryWavelengthNm } from '../app/model.js';
import { fieldModeArgs } from '../app/refresh.js';

// The quarter-wave (Rayleigh) depth of focus, ±2·n′·λ·F² (mm): the defocus at
// which the wavefront's edge lies a quarter wave from the reference sphere,
// with F = 1/(2 NA) and the image space of index n′ (1 in air).
// Every panel that shows a depth of focus uses this one.
export function rayleighDepthOfFocus(lambdaMm, F, imageIndex = 1) {
  const n = isNum(imageIndex) && imageIndex > 0 ? imageIndex : 1;
  return isNum(F) && F > 0 && isNum(lambdaMm) ? 2 * n * lambdaMm * F * F : null;
}

// Index of the image space from a paraxial answer (given only where it is not air).
export function imageIndexOf(paraxial) {
  return isNum(paraxial?.image_index) && paraxial.image_index > 0 ? paraxial.image_index : 1;
}

// The figures of both tables; null where a value is not defined.
export function diffractionFigures(paraxial, state) {
  const nm = primaryWavelengthNm(state);
  const lambda = nm * 1e-6;
  const F = isNum(paraxial?.fno) ? paraxial.fno : null;
  const NA = isNum(paraxial?.na) ? paraxial.na : null;
  const n = imageIndexOf(paraxial);
  const positive = (v) => (isNum(v) && v !== 0 ? v : null);
  return {
    nm,
    n,
    F,
    NA,
    airyDiam: F === null ? null : positive(2.44 * lambda * F),
    rayleighDof: positive(rayleighDepthOfFocus(lambda, F, n)),
    rayleighTotal: positive(2 * rayleighDepthOfFocus(lambda, F, n)),
    cutoff: F !== null && F > 0 ? positive(1 / (lambda * F)) : null,
    // The blur's half-width over the slope of the rim ray, sin θ′ = NA/n′.
    geometric: NA !== null && NA > 0 ? (0.0025 * n) / (2 * NA) : null,
  };
}

// The placeholder of a table without a paraxial answer.
function placeholder(el, title) {
  const box = htmlEl('div');
  box.className = 'panel-placeholder';
  const icon = htmlEl('div', null, '○');
  icon.className = 'placeholder-icon';
  const head = htmlEl('div', null, title);
  head.className = 'placeholder-title';
  const msg = htmlEl('div', null, 'Requires backend computation');
  msg.className = 'placeholder-msg';
  box.append(icon, head, msg);
  el.replaceChildren(box);
}

const mm4 = (v) => (isNum(v) ? `${v.toFixed(4)} mm` : DASH);

function table(el, kind, sections) {
  const t = htmlEl('table', { width: '100%', borderCollapse: 'collapse', fontSize: '12px', color: TEXT });
  t.setAttribute('data-panel', kind);
  for (const [title, rows] of sections) {
    const hr = htmlEl('tr');
    const th = htmlEl('th', {
      textAlign: 'left', padding: '8px 10px 4px', fontSize: '11px', fontWeight: '600', color: '#4FC3F7',
      borderBottom: '1px solid #333', textTransform: 'none',
    }, title);
    th.colSpan = 2;
    hr.appendChild(th);
    t.appendChild(hr);
    for (const r of rows) t.appendChild(r);
  }
  el.replaceChildren(t);
  return t;
}

function row(label, value, { dot = null, dotOpacity = 1, note = null } = {}) {
  const tr = htmlEl('tr');
  tr.setAttribute('data-row', label);
  const a = htmlEl('td', { padding: '3px 10px', color: TEXT_SEC, whiteSpace: 'pre' });
  if (dot) {
    a.appendChild(htmlEl('span', {
      display: 'inline-block', width: '7px', height: '7px', borderRadius: '50%', background: dot,
      opacity: String(dotOpacity), marginRight: '6px',
    }));
  }
  a.appendChild(document.createTextNode(label));
  if (note) a.appendChild(htmlEl('span', { color: '#707070', fontSize: '10px', marginLeft: '6px' }, note));
  const b = htmlEl('td', { padding: '3px 10px', textAlign: 'right', fontFamily: 'monospace', whiteSpace: 'nowrap' }, value);
  b.setAttribute('data-value', '');
  tr.append(a, b);
  return tr;
}

// The figures of an object at a finite distance, or null for one at
// infinity: its distance (mm) and NA as the analyses take them, and the
// paraxial magnification of the answer.
export function finiteObject(paraxial, state) {
  const m = paraxial?.magnification;
  if (!isNum(m)) return null;
  const keys = fieldModeArgs(state);
  return { distance: keys.objectDist, na: keys.objectNa, magnification: m };
}

export function renderSystemPropertiesInEl(el, paraxial, state) {
  if (!el) return;
  if (!paraxial) { placeholder(el, 'System Properties'); return; }
  const f = diffractionFigures(paraxial, state);
  // With a finite object the answer's F-number and NA are the working ones,
  // of the cone from the axial object point.
  const finite = finiteObject(paraxial, state);
  table(el, 'system-properties', [
    ['First-Order', [
      row('Effective Focal Length', mm4(paraxial.efl)),
      row('Back Focal Length', mm4(paraxial.bfl)),
      row(finite ? 'Working F-number' : 'F-number', f.F === null ? DASH : `f/${f.F.toFixed(2)}`),
      row(finite ? 'Image-Space NA' : 'Numerical Aperture (NA)', f.NA === null ? DASH : f.NA.toFixed(5)),
      row('Total Track Length', mm4(paraxial.total_length)),
    ]],
    ...(finite ? [['Finite Object', [
      row('Object Distance', mm4(finite.distance)),
      row('Object-Space NA', isNum(finite.na) ? finite.na.toFixed(5) : DASH),
      row('Magnification', `${finite.magnification.toFixed(4)}×`),
    ]]] : []),
    ['Pupil', [
      row('Entrance Pupil Diameter', mm4(paraxial.entrance_pupil_diam)),
      row('Primary Wavelength', `${f.nm.toFixed(1)} nm`),
    ]],
    ['Diffraction Limits', [
      row('Airy Disk Diameter', f.airyDiam === null ? DASH : `${(f.airyDiam * 1000).toFixed(2)} µm`),
      row('Rayleigh DOF  ±2λF²', f.rayleighDof === null ? DASH : `±${mm4(f.rayleighDof)}`),
      row('Incoherent Cutoff', f.cutoff === null ? DASH : `${Math.round(f.cutoff)} lp/mm`),
    ]],
  ]);
}

// A length in µm (2 decimals) below 0.01 mm, else in mm (4 decimals).
export function dofLength(v) {
  if (!isNum(v)) return DASH;
  return v < 0.01 ? `${(v * 1000).toFixed(2)} µm` : `${v.toFixed(4)} mm`;
}

export function renderDepthOfFocusInEl(el, paraxial, state, fit = null) {
  if (!el) return;
  if (!paraxial) { placeholder(el, 'Depth of Focus'); return; }
  const f = diffractionFigures(paraxial, state);
  const dof = [
    row('Rayleigh DOF  ±2λF²', f.rayleighDof === null ? DASH : `±${dofLength(f.rayleighDof)}`, { dot: '#4FC3F7', note: 'quarter wave, ± half-range' }),
    row('Rayleigh total  4λF²', dofLength(f.rayleighTotal), { dot: '#4FC3F7', dotOpacity: 0.6, note: 'total range' }),
  ];
  if (f.geometric !== null) dof.push(row('Geometric  ±2.5 µm blur', dofLength(f.geometric), { dot: '#FFA726', note: '± half-range' }));
  table(el, 'depth-of-focus', [
    ['Image-Space DOF', dof],
    ['Parameters', [
      row('F-number', f.F === null ? DASH : `f/${f.F.toFixed(2)}`),
      row('NA', f.NA === null ? DASH : f.NA.toFixed(5)),
      row('Wavelength', `${f.nm.toFixed(1)} nm`),
      // In a medium the depths scale with its index: ±2·n′·λ·F².
      ...(f.n === 1 ? [] : [row('Image-space index n′', f.n.toFixed(4))]),
    ]],
  ]);
  if (typeof fit === 'function') fit(el);
}
