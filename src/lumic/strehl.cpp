#include "lumic/strehl.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace lumic {
namespace {

constexpr double PI = 3.141592653589793;
using Complex = std::complex<double>;

// Image-plane shifts (lambda F#) and a rectangle of them.
struct ImageShift {
  double x = 0.0;
  double y = 0.0;
};

struct ShiftBox {
  double x_min = 0.0, x_max = 0.0;
  double y_min = 0.0, y_max = 0.0;
};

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
  const double step = 2.0 / std::max(static_cast<double>(n) - 1.0, 1.0);
  p.u.resize(n);
  p.u2.resize(n);
  p.v.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    p.u[i] = p.v[i] = n < 2 ? 0.0 : static_cast<double>(i) * step - 1.0;
    p.u2[i] = p.u[i] * p.u[i];
  }
  const auto lit = [&](std::size_t r, std::size_t c) {
    const std::size_t index = r * n + c;
    return index < pupil.size() && pupil[index] != Complex(0.0, 0.0);
  };
  p.first.assign(n, 0);
  p.count.assign(n, 0);
  p.offset.assign(n, 0);
  for (std::size_t r = 0; r < n; ++r) {
    std::size_t begin = n, end = 0;
    for (std::size_t c = 0; c < n; ++c)
      if (lit(r, c)) {
        begin = std::min(begin, c);
        end = c + 1;
      }
    p.offset[r] = p.re.size();
    if (begin >= end) continue;
    p.first[r] = begin;
    p.count[r] = end - begin;
    for (std::size_t c = begin; c < end; ++c) {
      const Complex value = lit(r, c) ? pupil[r * n + c] : Complex(0.0, 0.0);
      if (lit(r, c)) ++p.lit;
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

// Steps are cut to this length (lambda F#): about one PSF sample.
constexpr double kLongestStep = 0.25;
constexpr int kMostSteps = 40;
// A step shorter than this (lambda F#) changes the value by parts in 1e12:
// the climb has arrived.
constexpr double kShortestStep = 1e-6;
constexpr int kMostHalvings = 12;

// The local maximum of |A|^2 within the box uphill from `start`: Newton's
// step where the surface is concave, else along the gradient, with an axis
// held on the box's edge while the surface climbs out of it.
double climb(const LitPupil& pupil, ImageShift start, const ShiftBox& box) {
  const auto clamp = [&](ImageShift s) {
    return ImageShift{std::clamp(s.x, box.x_min, box.x_max), std::clamp(s.y, box.y_min, box.y_max)};
  };
  ImageShift at = clamp(start);
  Peak here = evaluate(pupil, at);
  for (int i = 0; i < kMostSteps; ++i) {
    const bool hold_x = (at.x <= box.x_min && here.gx < 0.0) || (at.x >= box.x_max && here.gx > 0.0);
    const bool hold_y = (at.y <= box.y_min && here.gy < 0.0) || (at.y >= box.y_max && here.gy > 0.0);
    if (hold_x && hold_y) break;
    double dx = hold_x ? 0.0 : here.gx, dy = hold_y ? 0.0 : here.gy;
    bool newton = false;
    if (hold_x && here.hyy < 0.0) {
      dy = -here.gy / here.hyy;
      newton = true;
    } else if (hold_y && here.hxx < 0.0) {
      dx = -here.gx / here.hxx;
      newton = true;
    } else if (!hold_x && !hold_y) {
      const double det = here.hxx * here.hyy - here.hxy * here.hxy;
      if (here.hxx < 0.0 && det > 0.0) {
        dx = -(here.hyy * here.gx - here.hxy * here.gy) / det;
        dy = -(here.hxx * here.gy - here.hxy * here.gx) / det;
        newton = true;
      }
    }
    const double length = std::hypot(dx, dy);
    if (!(length > 0.0) || !std::isfinite(length)) break;
    // Uphill steps start a sample long; Newton's are no longer.
    if (!newton || length > kLongestStep) {
      dx *= kLongestStep / length;
      dy *= kLongestStep / length;
    }
    // Halved until it climbs; a search that cannot climb is done.
    bool climbed = false;
    double moved = 0.0;
    for (int halving = 0; halving < kMostHalvings && !climbed; ++halving) {
      const ImageShift next = clamp({at.x + dx, at.y + dy});
      moved = std::hypot(next.x - at.x, next.y - at.y);
      if (moved < kShortestStep) break;
      const Peak there = evaluate(pupil, next);
      if (there.value > here.value) {
        at = next;
        here = there;
        climbed = true;
      }
      dx *= 0.5;
      dy *= 0.5;
    }
    if (!climbed || moved < kShortestStep) break;
  }
  return here.value;
}

// A local maximum of the samples (none of its eight neighbours brighter) at
// least this share of the brightest may refine to the highest peak: at a
// pitch of lambda F# / 4 an Airy peak is at most about 8 % brighter than its
// best sample, and the margin leaves room for sharper features.
constexpr double kStartShare = 0.75;
constexpr std::size_t kMostStarts = 8;

// The samples where climbs start: local maxima of at least kStartShare of the
// brightest, brightest first (in row order among equals), at most kMostStarts.
std::vector<std::size_t> climb_starts(const PsfSamples& image) {
  const std::size_t side = image.side;
  const std::span<const double> v = image.values;
  const double brightest = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(side * side));
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < side; ++i)
    for (std::size_t j = 0; j < side; ++j) {
      const double value = v[i * side + j];
      if (!(value >= kStartShare * brightest)) continue;
      bool peak = true;
      for (std::size_t a = i > 0 ? i - 1 : 0; peak && a <= std::min(i + 1, side - 1); ++a)
        for (std::size_t b = j > 0 ? j - 1 : 0; b <= std::min(j + 1, side - 1); ++b)
          if (v[a * side + b] > value) peak = false;
      if (peak) starts.push_back(i * side + j);
    }
  std::stable_sort(starts.begin(), starts.end(), [&](std::size_t a, std::size_t b) { return v[a] > v[b]; });
  if (starts.size() > kMostStarts) starts.resize(kMostStarts);
  return starts;
}

}  // namespace

double peak_strehl(std::span<const Complex> pupil_function, std::size_t n, const PsfSamples& image) {
  if (image.side == 0 || image.values.size() < image.side * image.side) return 0.0;
  const LitPupil pupil = lit_pupil(pupil_function, n);
  if (pupil.lit == 0) return 0.0;
  const double last = image.first + static_cast<double>(image.side - 1) * image.pitch;
  const double low = std::min(image.first, last), high = std::max(image.first, last);
  const ShiftBox box{low, high, low, high};
  double peak = 0.0;
  for (const std::size_t s : climb_starts(image)) {
    const ImageShift start{image.first + static_cast<double>(s % image.side) * image.pitch,
                           image.first + static_cast<double>(s / image.side) * image.pitch};
    peak = std::max(peak, climb(pupil, start, box));
  }
  const double k = static_cast<double>(pupil.lit);
  return std::min(peak / (k * k), 1.0);
}

}  // namespace lumic
