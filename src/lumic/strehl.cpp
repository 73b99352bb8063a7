#include "lumic/strehl.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <utility>
#include <vector>

#include "lumic/fft_lines.hpp"
#include "lumic/psf_mtf.hpp"

namespace lumic {
namespace {

constexpr double PI = 3.141592653589793;

// An image-plane shift, lambda F#.
struct ImageShift {
  double x = 0.0;
  double y = 0.0;
};

bool lit(std::span<const Complex> pupil, std::size_t index) {
  return index < pupil.size() && pupil[index] != Complex(0.0, 0.0);
}

// The pupil row by row: its values over each row's span from its first
// lit sample to its last (zero for the dark ones between), with the pupil
// coordinates of the grid.
struct LitPupil {
  std::vector<double> u, u2;       // pupil x of every grid column, and its square
  std::vector<double> v;           // pupil y of every grid row
  std::vector<std::size_t> first;  // row r's span: columns first[r] ... first[r] + count[r] - 1
  std::vector<std::size_t> count;
  std::vector<std::size_t> offset;  // where row r's span starts in re / im
  std::vector<double> re, im;
  std::size_t lit = 0;
};

LitPupil lit_pupil(std::span<const Complex> pupil, std::size_t n) {
  LitPupil p;
  p.u.resize(n);
  p.u2.resize(n);
  p.v.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    p.u[i] = p.v[i] = n < 2 ? 0.0 : 2.0 * static_cast<double>(i) / (static_cast<double>(n) - 1.0) - 1.0;
    p.u2[i] = p.u[i] * p.u[i];
  }
  p.first.assign(n, 0);
  p.count.assign(n, 0);
  p.offset.assign(n, 0);
  for (std::size_t r = 0; r < n; ++r) {
    std::size_t begin = n, end = 0;
    for (std::size_t c = 0; c < n; ++c)
      if (lit(pupil, r * n + c)) {
        begin = std::min(begin, c);
        end = c + 1;
      }
    p.offset[r] = p.re.size();
    if (begin >= end) continue;
    p.first[r] = begin;
    p.count[r] = end - begin;
    for (std::size_t c = begin; c < end; ++c) {
      const bool on = lit(pupil, r * n + c);
      const Complex value = on ? pupil[r * n + c] : Complex(0.0, 0.0);
      if (on) ++p.lit;
      p.re.push_back(value.real());
      p.im.push_back(value.imag());
    }
  }
  return p;
}

// |A|^2 at one shift, with its gradient and Hessian in the shift.
struct Peak {
  double value = 0.0;
  double gx = 0.0, gy = 0.0;
  double hxx = 0.0, hxy = 0.0, hyy = 0.0;
};

// A(x, y) = sum_r exp(-i pi y v_r) sum_c p_rc exp(-i pi x u_c): the column
// sums carry u and u^2 for the derivatives in x, the row weights v and v^2
// for those in y. Summed in grid order, in plain arithmetic (the loop that
// costs).
Peak evaluate(const LitPupil& p, ImageShift s) {
  const std::size_t n = p.u.size();
  std::vector<double> ex_re(n), ex_im(n);
  for (std::size_t c = 0; c < n; ++c) {
    ex_re[c] = std::cos(-PI * s.x * p.u[c]);
    ex_im[c] = std::sin(-PI * s.x * p.u[c]);
  }
  Complex a, ax, ay, axx, axy, ayy;
  for (std::size_t r = 0; r < n; ++r) {
    if (p.count[r] == 0) continue;
    double br = 0.0, bi = 0.0, b1r = 0.0, b1i = 0.0, b2r = 0.0, b2i = 0.0;
    const double* pr = p.re.data() + p.offset[r];
    const double* pi = p.im.data() + p.offset[r];
    const std::size_t c0 = p.first[r];
    for (std::size_t k = 0; k < p.count[r]; ++k) {
      const std::size_t c = c0 + k;
      const double tr = pr[k] * ex_re[c] - pi[k] * ex_im[c];
      const double ti = pr[k] * ex_im[c] + pi[k] * ex_re[c];
      br += tr;
      bi += ti;
      b1r += tr * p.u[c];
      b1i += ti * p.u[c];
      b2r += tr * p.u2[c];
      b2i += ti * p.u2[c];
    }
    const Complex b(br, bi), b1(b1r, b1i), b2(b2r, b2i);
    const double v = p.v[r];
    const Complex f = std::polar(1.0, -PI * s.y * v);
    a += f * b;
    ax += f * b1;
    ay += f * (v * b);
    axx += f * b2;
    axy += f * (v * b1);
    ayy += f * (v * v * b);
  }
  // d/dx brings -i pi u, d/dy -i pi v.
  const Complex first(0.0, -PI);
  const double second = -PI * PI;
  ax *= first;
  ay *= first;
  axx *= second;
  axy *= second;
  ayy *= second;
  const auto re = [](Complex z, Complex w) { return (std::conj(z) * w).real(); };
  Peak out;
  out.value = std::norm(a);
  out.gx = 2.0 * re(a, ax);
  out.gy = 2.0 * re(a, ay);
  out.hxx = 2.0 * (std::norm(ax) + re(a, axx));
  out.hyy = 2.0 * (std::norm(ay) + re(a, ayy));
  out.hxy = 2.0 * (re(ax, ay) + re(a, axy));
  return out;
}

// Steps are cut to this length (lambda F#): about one coarse sample.
constexpr double kLongestStep = 0.25;
constexpr int kMostSteps = 40;
// A step shorter than this (lambda F#) changes the value by parts in 1e12:
// the climb has arrived.
constexpr double kShortestStep = 1e-6;
constexpr int kMostHalvings = 12;

// The local maximum of |A|^2 uphill from `start`: Newton's step where the
// surface is concave, else along the gradient. Unbounded: the PSF repeats,
// so a climb out of one period finds a copy of a peak of it.
double climb(const LitPupil& pupil, ImageShift start) {
  ImageShift at = start;
  Peak here = evaluate(pupil, at);
  for (int i = 0; i < kMostSteps; ++i) {
    double dx = here.gx, dy = here.gy;
    const double det = here.hxx * here.hyy - here.hxy * here.hxy;
    const bool newton = here.hxx < 0.0 && det > 0.0;
    if (newton) {
      dx = -(here.hyy * here.gx - here.hxy * here.gy) / det;
      dy = -(here.hxx * here.gy - here.hxy * here.gx) / det;
    }
    double length = std::hypot(dx, dy);
    if (!(length > 0.0) || !std::isfinite(length)) break;
    // Uphill steps start a sample long; Newton's are no longer.
    if (!newton || length > kLongestStep) {
      dx *= kLongestStep / length;
      dy *= kLongestStep / length;
      length = kLongestStep;
    }
    // Halved until it climbs; a search that cannot climb, or whose step has
    // shrunk below kShortestStep, is done.
    bool climbed = false;
    for (int halving = 0; halving < kMostHalvings && length >= kShortestStep; ++halving) {
      const ImageShift next{at.x + dx, at.y + dy};
      const Peak there = evaluate(pupil, next);
      if (there.value > here.value) {
        at = next;
        here = there;
        climbed = true;
        break;
      }
      dx *= 0.5;
      dy *= 0.5;
      length *= 0.5;
    }
    if (!climbed) break;
  }
  return here.value;
}

// A number that orders phase angles in (-pi, pi] as the angles do, without
// an arctangent: the position of z on the diamond |x| + |y| = 1, from -2
// (angle -pi) through 0 (angle 0) to 2 (angle pi).
double diamond_angle(Complex z) {
  const double size = std::abs(z.real()) + std::abs(z.imag());
  if (!(size > 0.0)) return 0.0;
  const double along = z.real() / size;
  return z.imag() >= 0.0 ? 1.0 - along : along - 1.0;
}

// The angle (radians) of a diamond position.
double diamond_radians(double d) {
  const double along = 1.0 - std::abs(d);
  return std::atan2(std::copysign(1.0 - std::abs(along), d), along);
}

// Where the light lands: by stationary phase the ray through pupil point u
// meets the image at x = -2 dW/du (lambda F#), so a phase step
// arg(p_{c+1} conj(p_c)) between neighbouring samples, 2 / (N - 1) apart,
// puts it at step (N - 1) / (2 pi). The range of those points along each
// axis, widened by kReach for the diffraction spread about them, holds the
// PSF's peak; one period holds every value of it (of the samples searched).
constexpr double kReach = 2.0;

struct ShiftRange {
  double low = 0.0, high = 0.0;
};

// The phase steps q conj(p) between lit neighbours p, q, as diamond
// positions: their least and greatest, and every one where the median is
// wanted.
struct StepRange {
  double low = 3.0, high = -3.0;
  bool keep_all = false;
  std::vector<double> all;

  void add(double pr, double pi, double qr, double qi) {
    if ((pr == 0.0 && pi == 0.0) || (qr == 0.0 && qi == 0.0)) return;
    const double d = diamond_angle(Complex(qr * pr + qi * pi, qi * pr - qr * pi));
    low = std::min(low, d);
    high = std::max(high, d);
    if (keep_all) all.push_back(d);
  }

  // The shifts (lambda F#) where the steps land on a grid of N, widened by
  // kReach. A range wider than `period` is cut to a period about its middle,
  // or about the median step where they were kept: a period of a sparser
  // grid's PSF shows the light that lands in it as the whole grid's PSF does.
  ShiftRange landing(std::size_t n, double period) {
    const double scale = (static_cast<double>(n) - 1.0) / (2.0 * PI);
    // No neighbours: the PSF is flat along this axis.
    ShiftRange range{-kReach, kReach};
    if (low <= high) range = {diamond_radians(low) * scale - kReach, diamond_radians(high) * scale + kReach};
    if (range.high - range.low > period) {
      double middle = 0.5 * (range.low + range.high);
      if (!all.empty()) {
        const auto median = all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2);
        std::nth_element(all.begin(), median, all.end());
        middle = diamond_radians(*median) * scale;
      }
      range = {middle - 0.5 * period, middle + 0.5 * period};
    }
    return range;
  }
};

// The landing ranges along x (steps between row neighbours, on every q-th
// row) and y (between column neighbours, on every q-th column), each at most
// one period of every q-th sample wide, about the median step where q > 1.
std::pair<ShiftRange, ShiftRange> landing_ranges(const LitPupil& p, std::size_t q) {
  const std::size_t n = p.u.size();
  StepRange along_x, along_y;
  along_x.keep_all = along_y.keep_all = q > 1;
  for (std::size_t r = 0; r < n; ++r) {
    const double* re = p.re.data() + p.offset[r];
    const double* im = p.im.data() + p.offset[r];
    if (r % q == 0)
      for (std::size_t k = 0; k + 1 < p.count[r]; ++k) along_x.add(re[k], im[k], re[k + 1], im[k + 1]);
    if (r + 1 == n || p.count[r] == 0 || p.count[r + 1] == 0) continue;
    const std::size_t begin = (std::max(p.first[r], p.first[r + 1]) + q - 1) / q * q;
    const std::size_t end = std::min(p.first[r] + p.count[r], p.first[r + 1] + p.count[r + 1]);
    const double* next_re = p.re.data() + p.offset[r + 1];
    const double* next_im = p.im.data() + p.offset[r + 1];
    for (std::size_t c = begin; c < end; c += q) {
      const std::size_t here = c - p.first[r], below = c - p.first[r + 1];
      along_y.add(re[here], im[here], next_re[below], next_im[below]);
    }
  }
  const double period = (static_cast<double>(n) - 1.0) / static_cast<double>(q);
  return {along_x.landing(n, period), along_y.landing(n, period)};
}

// The coarse search reads every q-th row and column of a grid finer than
// this. The PSF of those samples repeats every (N - 1) / q lambda F#; over
// the period about the median landing point it is the whole grid's PSF
// wherever the light lands within it, and a grid so fine is traced only where
// the rim's phase is steep, so all but the rim's light does. The climbs then
// read every sample. The search costs what a grid of this side costs, however
// fine the traced one.
constexpr std::size_t kCoarseGrid = 128;

std::size_t coarse_step(std::size_t n) {
  return n <= kCoarseGrid ? 1 : (n - 1 + kCoarseGrid - 2) / (kCoarseGrid - 1);
}

// The PSF sampled over a rectangle of shifts: sample (i, j) (row-major, rows
// along y) lies at ((first_x + i) pitch, (first_y + j) pitch).
struct CoarseImage {
  std::vector<double> values;
  std::size_t columns = 0, rows = 0;
  long first_x = 0, first_y = 0;
  double pitch = 0.0;
};

// Pupil lines per transform task: fixed, so the result does not depend on the
// number of threads.
constexpr std::size_t kLinesPerTask = 16;

// |A|^2 of every q-th sample over the two ranges, by transforms of length
// M >= 4 (N - 1) / q: the sampled rows zero-padded to M and transformed give
// the sums over their columns at shifts x = k (N - 1) / (q M) (k mod M: the
// kernel exp(-2 pi i c k / M) is exp(-i pi x u_c) up to a factor common to
// the row); then the range's columns of those, transformed along the rows,
// give y. Samples at most lambda F# / 4 apart lie within an Airy core's basin
// of its peak wherever it falls between them.
CoarseImage coarse_image(std::span<const Complex> pupil, std::size_t n, std::size_t q, ShiftRange x,
                         ShiftRange y) {
  CoarseImage image;
  const std::size_t side = (n - 1) / q + 1;
  const double period = (static_cast<double>(n) - 1.0) / static_cast<double>(q);
  std::size_t m = 4;
  while (static_cast<double>(m) < 4.0 * period) m *= 2;
  image.pitch = period / static_cast<double>(m);
  const auto indices = [&](ShiftRange range, long& first) {
    first = static_cast<long>(std::floor(range.low / image.pitch));
    const auto last = static_cast<long>(std::ceil(range.high / image.pitch));
    return std::min(static_cast<std::size_t>(last - first + 1), m);
  };
  image.columns = indices(x, image.first_x);
  image.rows = indices(y, image.first_y);
  const auto wrapped = [&](long k) {
    const long size = static_cast<long>(m);
    return static_cast<std::size_t>(((k % size) + size) % size);
  };
  const std::size_t stride = line_stride(m);
  AlignedLines input_lines, row_lines, column_lines;
  Complex* input = input_lines.reserve(std::max(side, image.columns) * stride);
  Complex* g = row_lines.reserve(side * stride);
  Complex* h = column_lines.reserve(image.columns * stride);
  image.values.resize(image.columns * image.rows);
  for_chunks(side, kLinesPerTask, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      Complex* line = input + r * stride;
      for (std::size_t c = 0; c < side; ++c) {
        const std::size_t index = r * q * n + c * q;
        line[c] = lit(pupil, index) ? pupil[index] : Complex(0.0, 0.0);
      }
      std::fill(line + side, line + m, Complex(0.0, 0.0));
    }
    transform_lines(input + first * stride, g + first * stride, m, last - first, true);
  });
  for_chunks(image.columns, kLinesPerTask, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const std::size_t k = wrapped(image.first_x + static_cast<long>(i));
      Complex* line = input + i * stride;
      for (std::size_t r = 0; r < side; ++r) line[r] = g[r * stride + k];
      std::fill(line + side, line + m, Complex(0.0, 0.0));
    }
    transform_lines(input + first * stride, h + first * stride, m, last - first, true);
    for (std::size_t j = 0; j < image.rows; ++j) {
      const std::size_t k = wrapped(image.first_y + static_cast<long>(j));
      for (std::size_t i = first; i < last; ++i) image.values[j * image.columns + i] = std::norm(h[i * stride + k]);
    }
  });
  return image;
}

// A local maximum of the samples (none of its eight neighbours brighter) at
// least this share of the brightest may refine to the highest peak: at a
// pitch of lambda F# / 4 an Airy peak is at most about 8 % brighter than its
// best sample, and the margin leaves room for sharper features.
constexpr double kStartShare = 0.75;
constexpr std::size_t kMostStarts = 8;

// The samples where climbs start: local maxima of at least kStartShare of the
// brightest, brightest first (in row order among equals), at most kMostStarts.
std::vector<std::size_t> climb_starts(const std::vector<double>& v, std::size_t columns, std::size_t rows) {
  const double brightest = *std::max_element(v.begin(), v.end());
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < columns; ++j) {
      const double value = v[i * columns + j];
      if (!(value >= kStartShare * brightest)) continue;
      bool peak = true;
      for (std::size_t a = i > 0 ? i - 1 : 0; peak && a <= std::min(i + 1, rows - 1); ++a)
        for (std::size_t b = j > 0 ? j - 1 : 0; b <= std::min(j + 1, columns - 1); ++b)
          if (v[a * columns + b] > value) peak = false;
      if (peak) starts.push_back(i * columns + j);
    }
  std::stable_sort(starts.begin(), starts.end(), [&](std::size_t a, std::size_t b) { return v[a] > v[b]; });
  if (starts.size() > kMostStarts) starts.resize(kMostStarts);
  return starts;
}

}  // namespace

double peak_strehl(std::span<const Complex> pupil_function, std::size_t n) {
  const LitPupil pupil = lit_pupil(pupil_function, n);
  if (pupil.lit == 0) return 0.0;
  if (n < 2) return 1.0;  // one sample is its own perfect pupil
  const std::size_t q = coarse_step(n);
  const auto [along_x, along_y] = landing_ranges(pupil, q);
  const CoarseImage image = coarse_image(pupil_function, n, q, along_x, along_y);
  double peak = 0.0;
  for (const std::size_t s : climb_starts(image.values, image.columns, image.rows)) {
    const ImageShift start{static_cast<double>(image.first_x + static_cast<long>(s % image.columns)) * image.pitch,
                           static_cast<double>(image.first_y + static_cast<long>(s / image.columns)) * image.pitch};
    peak = std::max(peak, climb(pupil, start));
  }
  const double k = static_cast<double>(pupil.lit);
  return std::min(peak / (k * k), 1.0);
}

double opd_strehl(std::span<const double> opd, std::size_t n) {
  std::vector<Complex> pupil(n * n);
  fill_pupil_function(opd, n, n, pupil);
  return peak_strehl(pupil, n);
}

}  // namespace lumic
