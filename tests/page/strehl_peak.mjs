// An independent Strehl ratio of an OPD grid, for checking the answers: the
// PSF by its defining sum over the lit pupil samples, and its peak over every
// image shift by exhaustive search, on a grid λF#/8 apart and then on ever
// finer grids about the brightest points found.
//
// A sample at pupil (u, v) (−1 … 1 across the grid, lit inside the unit disc
// when its OPD w is a number) sends a wavelet that reaches the image point
// (x, y), in units of λF# from the chief ray's image point, with the phase
// −2πw − π(xu + yv). The Strehl ratio there is |Σ e^{iφ}|² / K² over the K
// lit samples. Samples 2/(n − 1) apart give a PSF that repeats every n − 1
// λF# along each axis, so one period about the chief ray's image point holds
// all its values.

function litSamples(opd, n) {
  const u = [];
  const v = [];
  const column = [];
  const re = [];
  const im = [];
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) {
      const x = (2 * c) / (n - 1) - 1;
      const y = (2 * r) / (n - 1) - 1;
      const w = opd[r * n + c];
      if (x * x + y * y > 1.000001 || typeof w !== 'number' || !Number.isFinite(w)) continue;
      u.push(x);
      v.push(y);
      column.push(c);
      re.push(Math.cos(-2 * Math.PI * w));
      im.push(Math.sin(-2 * Math.PI * w));
    }
  }
  return { u, v, column, re, im, count: u.length };
}

function strehlAt(s, x, y) {
  let sr = 0;
  let si = 0;
  for (let j = 0; j < s.count; j++) {
    const phase = -Math.PI * (x * s.u[j] + y * s.v[j]);
    const c = Math.cos(phase);
    const d = Math.sin(phase);
    sr += s.re[j] * c - s.im[j] * d;
    si += s.re[j] * d + s.im[j] * c;
  }
  return (sr * sr + si * si) / (s.count * s.count);
}

// The Strehl ratio at every shift (first + i/8, first + j/8), i, j < size,
// row-major: the same sum taken row by row (for each pupil row the sum over
// its samples at every x, then those row sums at every y).
function periodImage(s, n, first, size) {
  const ex = [];
  for (let c = 0; c < n; c++) {
    const u = (2 * c) / (n - 1) - 1;
    const re = new Float64Array(size);
    const im = new Float64Array(size);
    for (let i = 0; i < size; i++) {
      re[i] = Math.cos(-Math.PI * (first + i / 8) * u);
      im[i] = Math.sin(-Math.PI * (first + i / 8) * u);
    }
    ex.push({ re, im });
  }
  const rows = [];
  for (let j = 0; j < s.count; j++) {
    if (rows.length === 0 || rows[rows.length - 1].v !== s.v[j]) {
      rows.push({ v: s.v[j], re: new Float64Array(size), im: new Float64Array(size) });
    }
    const row = rows[rows.length - 1];
    const e = ex[s.column[j]];
    const pr = s.re[j];
    const pi = s.im[j];
    for (let i = 0; i < size; i++) {
      row.re[i] += pr * e.re[i] - pi * e.im[i];
      row.im[i] += pr * e.im[i] + pi * e.re[i];
    }
  }
  const image = new Float64Array(size * size);
  const re = new Float64Array(size);
  const im = new Float64Array(size);
  const k2 = s.count * s.count;
  for (let j = 0; j < size; j++) {
    re.fill(0);
    im.fill(0);
    for (const row of rows) {
      const fr = Math.cos(-Math.PI * (first + j / 8) * row.v);
      const fi = Math.sin(-Math.PI * (first + j / 8) * row.v);
      for (let i = 0; i < size; i++) {
        re[i] += fr * row.re[i] - fi * row.im[i];
        im[i] += fr * row.im[i] + fi * row.re[i];
      }
    }
    for (let i = 0; i < size; i++) image[j * size + i] = (re[i] * re[i] + im[i] * im[i]) / k2;
  }
  return image;
}

// Largest Strehl ratio over every shift (λF#) of the n × n grid `opd`
// (row-major, rows along pupil y; null or non-numbers are dark). The
// period's local maxima (its edges wrap) within 90 % of its brightest sample
// are refined — 1/8 λF# from an Airy peak the PSF is 2 % below it, so a
// fainter one cannot rise above that sample's peak — and the best is the peak.
export function bruteForcePeakStrehl(opd, n) {
  const s = litSamples(opd, n);
  if (s.count === 0) return { strehl: 0, x: 0, y: 0 };
  const size = 8 * (n - 1);
  const first = -(n - 1) / 2;
  const image = periodImage(s, n, first, size);
  let brightest = 0;
  for (const value of image) brightest = Math.max(brightest, value);
  const maxima = [];
  for (let j = 0; j < size; j++) {
    for (let i = 0; i < size; i++) {
      const value = image[j * size + i];
      if (value < 0.9 * brightest) continue;
      let peak = true;
      for (let b = -1; peak && b <= 1; b++) {
        for (let a = -1; a <= 1; a++) {
          if (image[((j + b + size) % size) * size + ((i + a + size) % size)] > value) peak = false;
        }
      }
      if (peak) maxima.push({ strehl: value, x: first + i / 8, y: first + j / 8 });
    }
  }
  maxima.sort((a, b) => b.strehl - a.strehl);
  let best = { strehl: 0, x: 0, y: 0 };
  for (const start of maxima.slice(0, 8)) {
    let local = start;
    for (let step = 0.0625; step > 1e-5; step /= 2) {
      const centre = local;
      for (let j = -2; j <= 2; j++) {
        for (let i = -2; i <= 2; i++) {
          const x = centre.x + i * step;
          const y = centre.y + j * step;
          const value = strehlAt(s, x, y);
          if (value > local.strehl) local = { strehl: value, x, y };
        }
      }
    }
    if (local.strehl > best.strehl) best = local;
  }
  return best;
}
