#include "lumic/psf_mtf.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "lumic/fft_lines.hpp"

namespace lumic {
namespace {

constexpr double TWO_PI = 6.283185307179586;
constexpr double TWO_OVER_PI = 0.6366197723675814;

// exp(-i 2 pi W) of every lit sample (inside the unit disc, finite W) of rows
// [first, last) of an N x N OPD grid, the first `columns` of each, at
// out[r * stride + c]; zero for the dark ones.
void place_pupil(std::span<const double> opd, std::size_t n, std::size_t first, std::size_t last,
                 std::size_t columns, std::size_t stride, Complex* out) {
  const double step = 2.0 / std::max(static_cast<double>(n) - 1.0, 1.0);
  for (std::size_t r = first; r < last; ++r) {
    const double v = n < 2 ? 0.0 : static_cast<double>(r) * step - 1.0;
    for (std::size_t c = 0; c < columns; ++c) {
      const double u = n < 2 ? 0.0 : static_cast<double>(c) * step - 1.0;
      const std::size_t index = r * n + c;
      Complex value(0.0, 0.0);
      // Outside the disc, or past the end of a short grid: dark.
      if (u * u + v * v <= 1.000001 && index < opd.size() && std::isfinite(opd[index])) {
        const double phase = opd[index] * -TWO_PI;
        value = Complex(std::cos(phase), std::sin(phase));
      }
      out[r * stride + c] = value;
    }
  }
}

}  // namespace

double fft_work(std::size_t m) {
  const double side = static_cast<double>(m);
  return m < 2 ? 0.0 : 0.15 * side * side * std::log2(side);
}

double psf_mtf_work(std::size_t n, std::size_t padding) { return 2.0 * fft_work(n * padding); }

void fft2d(std::span<Complex> data, std::size_t m, bool forward) {
  if (m == 0 || data.size() < m * m) return;
  transform_square(data.data(), m, forward);
}

std::vector<double> fftshift(std::span<const double> grid, std::size_t n) {
  std::vector<double> out(n * n, 0.0);
  if (grid.size() < n * n) return out;
  const std::size_t half = n / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t row = ((half + i) % n) * n;
    for (std::size_t j = 0; j < n; ++j) out[row + (half + j) % n] = grid[i * n + j];
  }
  return out;
}

double diffraction_limited_mtf(double x) {
  if (std::isnan(x)) return x;
  if (x >= 1.0) return 0.0;
  return (std::acos(x) - std::sqrt(1.0 - x * x) * x) * TWO_OVER_PI;
}

std::vector<double> mtf_axis_samples(std::span<const Complex> otf, std::size_t m,
                                     double normaliser, MtfAxis axis, MtfClamp clamp,
                                     std::size_t first, std::size_t last, double index_scale) {
  std::vector<double> out;
  if (last <= first) return out;
  out.reserve(last - first);
  const std::size_t stride = axis == MtfAxis::row ? 1 : m;
  const auto modulus = [&](std::size_t index) {
    const std::size_t element = index * stride;
    if (index >= m || element >= otf.size()) return 0.0;
    return std::hypot(otf[element].real(), otf[element].imag());
  };
  for (std::size_t k = first; k < last; ++k) {
    const double position = static_cast<double>(k) * index_scale;
    const double below = std::floor(position);
    const double t = position - below;
    const auto i0 = static_cast<std::size_t>(below);
    double value = modulus(i0);
    if (t > 0.0) value = (1.0 - t) * value + t * modulus(i0 + 1);
    double ratio = value / normaliser;
    if (clamp == MtfClamp::unit) ratio = std::isnan(ratio) ? 1.0 : std::max(std::min(ratio, 1.0), 0.0);
    out.push_back(ratio);
  }
  return out;
}

void fill_pupil_function(std::span<const double> opd, std::size_t n, std::size_t m,
                         std::span<Complex> field) {
  std::fill(field.begin(), field.end(), Complex(0.0, 0.0));
  if (field.size() < m * m) return;
  const std::size_t rows = std::min(n, m);
  for_chunks(rows, 16, [&](std::size_t first, std::size_t last) {
    place_pupil(opd, n, first, last, rows, m, field.data());
  });
}

namespace {

// psf_mtf_from_opd, or psf_mtf_from_pupil where `given` holds the pupil.
PsfMtf psf_mtf(std::span<const double> opd, const Complex* given, std::size_t n, std::size_t padding,
               double f_number, double wavelength_um, PsfWindow window_wanted, std::size_t bins) {
  PsfMtf result;
  const double wavelength_mm = wavelength_um * 0.001;
  result.cutoff = 1.0 / (f_number * wavelength_mm);
  // The transform's side: N * padding for the PSF's pitch, 2N when only the
  // MTF is read (the pupil's autocorrelation needs no more room), raised to a
  // length with no prime factor above 7, which FFTW transforms fastest. The
  // MTF does not depend on it.
  const std::size_t m =
      fft_friendly(window_wanted == PsfWindow::keep ? n * padding : std::min(n * padding, 2 * n));
  if (m == 0) return result;
  if (bins == 0 || bins > n) bins = n;

  const double step = 1.0 / (f_number * (wavelength_mm * static_cast<double>(bins)));
  result.freq_cycles_mm.resize(bins + 1);
  result.dl_mtf.resize(bins + 1);
  for (std::size_t k = 0; k <= bins; ++k) {
    result.freq_cycles_mm[k] = static_cast<double>(k) * step;
    result.dl_mtf[k] = diffraction_limited_mtf(result.freq_cycles_mm[k] / result.cutoff);
  }

  // The pupil P (N x N) fills the corner of an M x M array. With
  // G = the transforms of P's rows, H = those of its columns, the PSF is
  // I = |F|^2, F the column transforms of G. Only the OTF's row 0 and
  // column 0 are read, which are the transforms of I's projections, and by
  // Parseval sum_ky I(ky, kx) = M sum_r |G(r, kx)|^2 and
  // sum_kx I(ky, kx) = M sum_c |H(ky, c)|^2: 2 N line transforms replace
  // the two M x M ones.
  constexpr std::size_t kLinesPerTask = 16;
  const std::size_t stride = line_stride(m);
  const std::size_t window = bins;  // PSF side (M = N * padding is never less)
  // Work arrays of this call; the pool's threads only fill and transform them
  // while the caller waits in isolation.
  AlignedLines pupil_lines, row_input, column_input, row_lines, column_lines, otf_lines;
  Complex* placed = given == nullptr ? pupil_lines.reserve(n * n) : nullptr;
  const Complex* pupil = given == nullptr ? placed : given;
  Complex* g_in = row_input.reserve(n * stride);
  Complex* h_in = column_input.reserve(n * stride);
  Complex* g = row_lines.reserve(n * stride);
  Complex* h = column_lines.reserve(n * stride);
  Complex* otf_x = otf_lines.reserve(2 * stride);
  Complex* otf_y = otf_x + stride;
  double total = 0.0;
  tbb::this_task_arena::isolate([&] {
    if (placed != nullptr) {
      for_chunks(n, kLinesPerTask, [&](std::size_t first, std::size_t last) {
        place_pupil(opd, n, first, last, n, n, placed);
      });
    }
    // G's lines and H's, each chunk filled and transformed by one task.
    tbb::parallel_invoke(
        [&] {
          for_chunks(n, kLinesPerTask, [&](std::size_t first, std::size_t last) {
            for (std::size_t r = first; r < last; ++r) {
              Complex* line = g_in + r * stride;
              std::copy(pupil + r * n, pupil + (r + 1) * n, line);
              std::fill(line + n, line + m, Complex(0.0, 0.0));
            }
            transform_lines(g_in + first * stride, g + first * stride, m, last - first, true);
          });
        },
        [&] {
          for_chunks(n, kLinesPerTask, [&](std::size_t first, std::size_t last) {
            for (std::size_t c = first; c < last; ++c) {
              Complex* line = h_in + c * stride;
              for (std::size_t r = 0; r < n; ++r) line[r] = pupil[r * n + c];
              std::fill(line + n, line + m, Complex(0.0, 0.0));
            }
            transform_lines(h_in + first * stride, h + first * stride, m, last - first, true);
          });
        });

    // Projections, each element summed over the lines in order (the common
    // factor M cancels in every ratio): the OTF's row 0 and column 0 once
    // transformed.
    for_chunks(m, 64, [&](std::size_t first, std::size_t last) {
      std::fill(otf_x + first, otf_x + last, Complex(0.0, 0.0));
      std::fill(otf_y + first, otf_y + last, Complex(0.0, 0.0));
      for (std::size_t r = 0; r < n; ++r) {
        const Complex* g_line = g + r * stride;
        const Complex* h_line = h + r * stride;
        for (std::size_t k = first; k < last; ++k) {
          otf_x[k] += std::norm(g_line[k]);
          otf_y[k] += std::norm(h_line[k]);
        }
      }
    });
    for (std::size_t k = 0; k < m; ++k) total += otf_x[k].real();
    total *= static_cast<double>(m);
    transform_lines(otf_x, otf_x, m, 2, false);
    if (window_wanted == PsfWindow::skip) return;

    // Central window of the shifted PSF, whose zero-offset sample sits at
    // (M/2, M/2): shifted (a, b) is unshifted ((a - M/2) mod M, (b - M/2) mod M).
    // Only the window's columns of F are transformed, into H's lines (the
    // projections have read H).
    const std::size_t start = m / 2 - window / 2;
    const std::size_t half = m / 2;
    const double psf_scale = total > 0.0 ? 1.0 / total : 1.0;
    const auto unshifted = [&](std::size_t i) { return (start + i + m - half) % m; };
    result.psf.resize(window * window);
    for_chunks(window, kLinesPerTask, [&](std::size_t first, std::size_t last) {
      for (std::size_t j = first; j < last; ++j) {
        const std::size_t column = unshifted(j);
        Complex* line = g_in + j * stride;
        for (std::size_t r = 0; r < n; ++r) line[r] = g[r * stride + column];
        std::fill(line + n, line + m, Complex(0.0, 0.0));
      }
      transform_lines(g_in + first * stride, h + first * stride, m, last - first, true);
      for (std::size_t i = 0; i < window; ++i) {
        const std::size_t row = unshifted(i);
        for (std::size_t j = first; j < last; ++j)
          result.psf[i * window + j] = std::norm(h[j * stride + row]) * psf_scale;
      }
    });
    result.psf_size = window;
  });

  // Frequency k * cutoff / B is a shear of k (N - 1) / B pupil samples.
  const double index_scale =
      n > 1 ? (static_cast<double>(n) - 1.0) / static_cast<double>(bins) : 1.0;
  const auto axis = [&](const Complex* line) {
    const std::span<const Complex> values(line, m);
    double normaliser = std::abs(values[0]);
    if (!(normaliser > 0.0)) normaliser = 1.0;
    return mtf_row_plain(values, m, normaliser, 0, bins + 1, index_scale);
  };
  result.mtf_x = axis(otf_x);
  result.mtf_y = axis(otf_y);
  const auto normalised = [&](const Complex* line) {
    const double zero = std::abs(line[0]);
    const double scale = zero > 0.0 ? 1.0 / zero : 1.0;
    std::vector<Complex> out(line, line + m);
    for (Complex& value : out) value *= scale;
    return out;
  };
  result.otf_row = normalised(otf_x);
  result.otf_column = normalised(otf_y);
  return result;
}

}  // namespace

PsfMtf psf_mtf_from_opd(std::span<const double> opd, std::size_t n, std::size_t padding,
                        double f_number, double wavelength_um, PsfWindow window_wanted,
                        std::size_t bins) {
  return psf_mtf(opd, nullptr, n, padding, f_number, wavelength_um, window_wanted, bins);
}

PsfMtf psf_mtf_from_pupil(std::span<const Complex> pupil, std::size_t n, std::size_t padding,
                          double f_number, double wavelength_um, PsfWindow window_wanted,
                          std::size_t bins) {
  if (pupil.size() < n * n) return {};
  return psf_mtf({}, pupil.data(), n, padding, f_number, wavelength_um, window_wanted, bins);
}

}  // namespace lumic
