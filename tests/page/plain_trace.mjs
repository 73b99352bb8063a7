// An independent sequential trace of the sample designs as the page sends
// them (spherical and flat surfaces, refracting), written for the tests: the
// glasses' Sellmeier coefficients read from the glass files themselves, the
// clear apertures applied as the engine's rule says (not at a stop, not at
// the last surface), optical paths summed along each ray.
import { readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { repoRoot } from './harness.mjs';

const MAKERS = ['schott', 'ohara', 'cdgm', 'hikari', 'hoya', 'sumita'];

// Sellmeier coefficients [B1, C1, B2, C2, B3, C3] of a catalogue glass (its
// first "formula 2" entry), in the catalogue's search order.
export function catalogueSellmeier(name) {
  for (const maker of MAKERS) {
    const file = path.join(repoRoot, 'lumic/database/glass', maker, `${name}.yml`);
    if (!existsSync(file)) continue;
    const m = /type: formula 2\s+wavelength_range:[^\n]*\n\s+coefficients:([^\n]+)/.exec(readFileSync(file, 'utf8'));
    if (!m) continue;
    const c = m[1].trim().split(/\s+/).map(Number);
    return c.slice(1, 7);
  }
  throw new Error(`no Sellmeier glass ${name}`);
}

export function sellmeierIndex([b1, c1, b2, c2, b3, c3], um) {
  const l2 = um * um;
  return Math.sqrt(1 + (b1 * l2) / (l2 - c1) + (b2 * l2) / (l2 - c2) + (b3 * l2) / (l2 - c3));
}

// `surfaces`: the JsSurface list of a request (image surface last, flat);
// `glasses`: name -> [B1, C1, B2, C2, B3, C3] for the names not in the
// catalogue. Answers trace(p, d) -> { point, dir, opl } on the last surface
// (frame of its vertex) or null when a surface loses the ray, and `image`,
// the index of the last surface.
export function plainSystem(surfaces, um, glasses = {}) {
  const index = (glass) => {
    if (!glass) return 1;
    return sellmeierIndex(glasses[glass] ?? catalogueSellmeier(glass), um);
  };
  const rows = surfaces.map((s) => ({
    c: Number.isFinite(s.radius) && s.radius !== 0 ? 1 / s.radius : 0,
    thick: s.thick,
    n: index(s.glass),
    sd: s.sd,
    stop: !!s.isSto,
  }));
  const last = rows.length - 1;
  const trace = (start, direction) => {
    let p = [...start];
    let d = [...direction];
    let n = 1;
    let opl = 0;
    for (let j = 0; j <= last; j++) {
      const { c, thick, sd, stop } = rows[j];
      // c (x² + y² + z²) − 2z = 0 along p + s d, the root nearest the vertex.
      const b = c * (p[0] * d[0] + p[1] * d[1] + p[2] * d[2]) - d[2];
      const cc = c * (p[0] ** 2 + p[1] ** 2 + p[2] ** 2) - 2 * p[2];
      const disc = b * b - c * cc;
      if (disc < 0) return null;
      const s = cc / (-b + Math.sqrt(disc));
      const q = [p[0] + s * d[0], p[1] + s * d[1], p[2] + s * d[2]];
      opl += n * s;
      if (!stop && j !== last && sd > 0 && Math.hypot(q[0], q[1]) > sd + 0.001) return null;
      if (j === last) return { point: q, dir: d, opl };
      let N = [-c * q[0], -c * q[1], 1 - c * q[2]];
      const len = Math.hypot(...N);
      N = N.map((v) => v / len);
      const mu = n / rows[j].n;
      const cosI = N[0] * d[0] + N[1] * d[1] + N[2] * d[2];
      const k = 1 - mu * mu * (1 - cosI * cosI);
      if (k < 0) return null;
      const g = Math.sqrt(k) - mu * cosI;
      d = [mu * d[0] + g * N[0], mu * d[1] + g * N[1], mu * d[2] + g * N[2]];
      n = rows[j].n;
      p = [q[0], q[1], q[2] - thick];
    }
    return null;
  };
  return { trace, rows };
}

// Entrance pupil, mm behind the first vertex: where the paraxial chief ray
// (through the stop's centre) crosses the axis in object space. Two
// paraxial rays from the first vertex, A at height 1 parallel to the axis
// and B from the vertex at unit slope, reach the stop at heights yA and yB;
// the chief ray is the blend of them with height 0 there.
export function entrancePupilZ(surfaces, um, glasses = {}) {
  const { rows } = plainSystem(surfaces, um, glasses);
  const stop = rows.findIndex((r) => r.stop);
  if (stop <= 0) return 0;
  const ray = (y, nu) => {
    let n = 1;
    for (let j = 0; j < stop; j++) {
      nu -= y * (rows[j].n - n) * rows[j].c;
      n = rows[j].n;
      y += (nu / n) * rows[j].thick;
    }
    return y;
  };
  return ray(0, 1) / ray(1, 0);
}

// Rays from the object point (0, h, −d) filling the cone of sine `na` about
// the line to the entrance pupil's centre: pupil point (u, v) gives the
// direction cosines (u NA, v NA) about that line. Answers [start in the
// first vertex plane, direction] per point.
export function objectCone(h, d, na, zPupil, points) {
  const length = Math.hypot(h, zPupil + d);
  const sinB = -h / length;
  const cosB = (zPupil + d) / length;
  return points.map(([u, v]) => {
    const l = u * na;
    const m = v * na;
    const n = Math.sqrt(1 - l * l - m * m);
    const dir = [l, m * cosB + n * sinB, n * cosB - m * sinB];
    return [[(dir[0] * d) / dir[2], h + (dir[1] * d) / dir[2], 0], dir];
  });
}

// Unit-disc points of an n x n square grid (u, v), rows along v.
export function discGrid(n) {
  const out = [];
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) {
      const u = (2 * c) / (n - 1) - 1;
      const v = (2 * r) / (n - 1) - 1;
      if (u * u + v * v <= 1) out.push([u, v]);
    }
  }
  return out;
}

// On-axis wavefront of an object at infinity on an n x n pupil grid of
// radius R: OPD against the sphere about the axial image point through the
// stop's vertex (the engine's rule for such objects), met back along the
// light. Answers RMS and P-V (waves) and the Strehl ratio of the samples,
// |mean exp(−i 2π W)|².
export function onAxisWavefront(surfaces, um, R, n, glasses = {}) {
  const { trace, rows } = plainSystem(surfaces, um, glasses);
  const stop = Math.max(0, rows.findIndex((r) => r.stop));
  const toStop = rows.slice(stop, rows.length - 1).reduce((a, r) => a + r.thick, 0);
  const closing = (ray) => {
    // The sphere about (0, 0, 0) of radius toStop, back along the ray.
    const [x, y, z] = ray.point;
    const [dx, dy, dz] = ray.dir;
    const h = dx * x + dy * y + dz * z;
    const cc = x * x + y * y + z * z - toStop * toStop;
    return -h - Math.sqrt(h * h - cc);
  };
  const image = rows.at(-2).n;  // the medium in front of the image
  const chief = trace([0, 0, 0], [0, 0, 1]);
  const reference = chief.opl + image * closing(chief);
  const values = [];
  for (const [u, v] of discGrid(n)) {
    const ray = trace([R * u, R * v, 0], [0, 0, 1]);
    if (ray) values.push((reference - (ray.opl + image * closing(ray))) / (um * 1e-3));
  }
  const mean = values.reduce((a, w) => a + w, 0) / values.length;
  const rms = Math.sqrt(values.reduce((a, w) => a + (w - mean) ** 2, 0) / values.length);
  let re = 0;
  let im = 0;
  for (const w of values) { re += Math.cos(2 * Math.PI * w); im -= Math.sin(2 * Math.PI * w); }
  return { rms, pv: Math.max(...values) - Math.min(...values), strehl: (re * re + im * im) / values.length ** 2 };
}
