// An independent Strehl ratio of an OPD grid, for checking the answers: the
// PSF by its defining sum over the lit pupil samples, and its peak over a
// rectangle of image shifts by exhaustive search, on a grid of at most λF#/8
// and then on ever finer grids about the best point found.
//
// A sample at pupil (u, v) (−1 … 1 across the grid, lit inside the unit disc
// when its OPD w is a number) sends a wavelet that reaches the image point
// (x, y), in units of λF# from the chief ray's image point, with the phase
// −2πw − π(xu + yv). The Strehl ratio there is |Σ e^{iφ}|² / K² over the K
// lit samples.

function litSamples(opd, n) {
  const u = [];
  const v = [];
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
      re.push(Math.cos(-2 * Math.PI * w));
      im.push(Math.sin(-2 * Math.PI * w));
    }
  }
  return { u, v, re, im, count: u.length };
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

// Largest Strehl ratio over [x0, x1] × [y0, y1] (λF#) of the n × n grid
// `opd` (row-major, rows along pupil y; null or non-numbers are dark).
export function bruteForcePeakStrehl(opd, n, [x0, x1], [y0, y1] = [x0, x1]) {
  const s = litSamples(opd, n);
  let best = { strehl: 0, x: 0, y: 0 };
  if (s.count === 0) return best;
  const consider = (x, y) => {
    if (x < x0 || x > x1 || y < y0 || y > y1) return;
    const value = strehlAt(s, x, y);
    if (value > best.strehl) best = { strehl: value, x, y };
  };
  // At most λF#/8 apart, the edges included.
  const columns = Math.max(1, Math.ceil((x1 - x0) / 0.125));
  const rows = Math.max(1, Math.ceil((y1 - y0) / 0.125));
  for (let j = 0; j <= rows; j++) {
    for (let i = 0; i <= columns; i++) consider(x0 + ((x1 - x0) * i) / columns, y0 + ((y1 - y0) * j) / rows);
  }
  for (let step = 0.0625; step > 1e-5; step /= 2) {
    const centre = best;
    for (let j = -2; j <= 2; j++) {
      for (let i = -2; i <= 2; i++) consider(centre.x + i * step, centre.y + j * step);
    }
  }
  return best;
}

// The shifts (λF#) the wavefront map's PSF window covers: `window` pixels of
// λF# (N − 1)/M about the chief ray's image point, N the traced grid and M
// the transform's side, 4N raised to the next length whose only prime
// factors are 2, 3, 5 and 7; the zero-offset pixel is window/2 (rounded
// down) from the first.
export function psfWindowShifts(tracedGrid, window) {
  let m = 4 * tracedGrid;
  const smooth = (k) => { for (const p of [2, 3, 5, 7]) while (k % p === 0) k /= p; return k === 1; };
  while (!smooth(m)) m++;
  const pitch = (tracedGrid - 1) / m;
  const first = -Math.floor(window / 2) * pitch;
  return [first, first + (window - 1) * pitch];
}
