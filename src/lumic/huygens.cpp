#include "lumic/huygens.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <complex>

#include "lumic/psf_mtf.hpp"
#include "lumic/strehl.hpp"
#include "lumic/vector_clones.hpp"

namespace lumic {
namespace {

constexpr double TWO_PI = 6.283185307179586;

Complex unit_phasor(double phase) { return Complex(std::cos(phase), std::sin(phase)); }

// out[q] += a * b[q], written out so the loop vectorises (std::complex's
// operator* takes a slow path for infinities). Nearly all of a Huygens PSF's
// time is spent here.
LUMIC_VECTOR_CLONES void accumulate_scaled(Complex* out, Complex a, const Complex* b, std::size_t count) {
  const double ar = a.real(), ai = a.imag();
  auto* o = reinterpret_cast<double*>(out);
  const auto* in = reinterpret_cast<const double*>(b);
  for (std::size_t q = 0; q < count; ++q) {
    const double br = in[2 * q], bi = in[2 * q + 1];
    o[2 * q] += ar * br - ai * bi;
    o[2 * q + 1] += ar * bi + ai * br;
  }
}

}  // namespace

std::vector<double> huygens_row_phase(double k, double y, std::span<const double> beta) {
  std::vector<double> phase(beta.size());
  for (std::size_t j = 0; j < beta.size(); ++j) phase[j] = k * y * beta[j];
  return phase;
}

double huygens_work(std::size_t n, std::size_t image_side) {
  const double side = static_cast<double>(std::max(image_side, n));
  const double pupil = static_cast<double>(n);
  return 0.06 * (pupil * pupil * side + pupil * side * side);
}

HuygensPsf huygens_psf_direct(std::span<const double> opd, std::size_t n, std::size_t image_side,
                              double f_number, double efl_mm, double wavelength_um) {
  HuygensPsf result;
  const std::size_t side = std::max(image_side, n);
  const double wavelength_mm = wavelength_um * 0.001;
  const double semi_aperture =
      (f_number > 0.0 && efl_mm > 0.0) ? efl_mm / (2.0 * f_number) : 1.0;
  const double pixel = f_number * wavelength_mm * 0.25;
  result.psf_size = side;
  result.pixel_size_um = 1000.0 * pixel;
  result.psf.assign(side * side, 0.0);

  // Pupil: exp(-i 2 pi W) at every lit sample, lit by the FFT PSF's rule (so
  // the Strehl ratio reads the samples the wavefront map's reads); direction
  // cosines per column (alpha) and per row (beta).
  std::vector<Complex> pupil(n * n);
  fill_pupil_function(opd, n, n, pupil);
  std::vector<double> alpha(n), beta(n);
  std::vector<char> row_lit(n, 0);
  std::size_t points = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const double v = n < 2 ? 0.0 : 2.0 * static_cast<double>(r) / (static_cast<double>(n) - 1.0) - 1.0;
    beta[r] = v * semi_aperture / efl_mm;
    alpha[r] = beta[r];  // the grid is square: column r's coordinate is row r's
    for (std::size_t c = 0; c < n; ++c) {
      if (pupil[r * n + c] == Complex(0.0, 0.0)) continue;
      row_lit[r] = 1;
      ++points;
    }
  }
  if (points == 0) return result;

  std::vector<double> coordinate(side);
  for (std::size_t i = 0; i < side; ++i)
    coordinate[i] = (static_cast<double>(i) - static_cast<double>(side) * 0.5) * pixel;
  const double k = -TWO_PI / wavelength_mm;

  // Column phasors exp(i k x alpha_c), one row of `side` values per pupil column.
  std::vector<Complex> column_phasor(n * side);
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t q = 0; q < side; ++q)
      column_phasor[c * side + q] = unit_phasor(coordinate[q] * k * alpha[c]);

  // Partial sums over the columns of each pupil row: partial[r][q].
  std::vector<Complex> partial(n * side, Complex(0.0, 0.0));
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const auto& rows) {
    for (std::size_t r = rows.begin(); r != rows.end(); ++r) {
      if (!row_lit[r]) continue;
      Complex* out = &partial[r * side];
      for (std::size_t c = 0; c < n; ++c) {
        const Complex p = pupil[r * n + c];
        if (p == Complex(0.0, 0.0)) continue;
        accumulate_scaled(out, p, &column_phasor[c * side], side);
      }
    }
  });

  // Image rows: sum the pupil rows weighted by the row phasors exp(i k y beta_r).
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, side), [&](const auto& image_rows) {
    std::vector<Complex> amplitude(side);
    for (std::size_t row = image_rows.begin(); row != image_rows.end(); ++row) {
      const std::vector<double> phase = huygens_row_phase(k, coordinate[row], beta);
      std::fill(amplitude.begin(), amplitude.end(), Complex(0.0, 0.0));
      for (std::size_t r = 0; r < n; ++r) {
        if (!row_lit[r]) continue;
        const Complex y_phasor = unit_phasor(phase[r]);
        accumulate_scaled(amplitude.data(), y_phasor, &partial[r * side], side);
      }
      for (std::size_t q = 0; q < side; ++q) result.psf[row * side + q] = std::norm(amplitude[q]);
    }
  });

  result.strehl = peak_strehl(pupil, n);
  double total = 0.0;
  for (double value : result.psf) total += value;
  if (total > 0.0)
    for (double& value : result.psf) value /= total;
  return result;
}

}  // namespace lumic
