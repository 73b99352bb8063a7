#pragma once
// An independent Strehl ratio for the tests: the PSF of a sampled pupil by
// its defining sum, one phasor per sample and image point, and its peak over
// a rectangle of image shifts, or over every shift, by exhaustive search on a
// grid lambda F# / 8 apart and then on ever finer grids about the best points
// found.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace fixtures {

struct LitSample {
  double u, v, w;  // pupil coordinates, OPD in waves
};

// The lit samples of an N x N OPD grid: inside the unit disc (the engine's
// 1e-6 allowance), finite.
inline std::vector<LitSample> lit_samples(const std::vector<double>& opd, std::size_t n) {
  std::vector<LitSample> out;
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) {
      const double u = 2.0 * static_cast<double>(c) / (static_cast<double>(n) - 1.0) - 1.0;
      const double v = 2.0 * static_cast<double>(r) / (static_cast<double>(n) - 1.0) - 1.0;
      const std::size_t i = r * n + c;
      if (u * u + v * v <= 1.000001 && i < opd.size() && std::isfinite(opd[i])) out.push_back({u, v, opd[i]});
    }
  return out;
}

// |sum exp(-i 2 pi w) exp(-i pi (x u + y v))|^2 / K^2 at shift (x, y) in
// lambda F#: the wavelet of pupil point u reaches image point x with the
// phase -2 pi x u / (2 F# lambda).
inline double strehl_at(const std::vector<LitSample>& samples, double x, double y) {
  std::complex<double> sum;
  for (const LitSample& s : samples) sum += std::polar(1.0, -2.0 * M_PI * s.w - M_PI * (x * s.u + y * s.v));
  const double k = static_cast<double>(samples.size());
  return std::norm(sum) / (k * k);
}

struct BruteForcePeak {
  double strehl = 0.0;
  double x = 0.0, y = 0.0;
};

// strehl_at over a grid of shifts, x0 + i / 8 (i < columns) by y0 + j / 8
// (j < rows), row-major: the same sum taken row by row (for each pupil row
// the sum over its samples at every x, then those row sums at every y).
inline std::vector<double> brute_force_image(const std::vector<LitSample>& samples, std::size_t n, double x0,
                                             std::size_t columns, double y0, std::size_t rows) {
  using Complex = std::complex<double>;
  const double period = static_cast<double>(n) - 1.0;
  std::vector<std::vector<Complex>> column(n, std::vector<Complex>(columns));
  for (std::size_t c = 0; c < n; ++c) {
    const double u = 2.0 * static_cast<double>(c) / period - 1.0;
    for (std::size_t i = 0; i < columns; ++i) column[c][i] = std::polar(1.0, -M_PI * (x0 + i / 8.0) * u);
  }
  std::vector<double> row_v;
  std::vector<std::vector<double>> row_re, row_im;
  for (const LitSample& s : samples) {
    if (row_v.empty() || s.v != row_v.back()) {
      row_v.push_back(s.v);
      row_re.emplace_back(columns);
      row_im.emplace_back(columns);
    }
    const Complex p = std::polar(1.0, -2.0 * M_PI * s.w);
    const Complex* e = column[static_cast<std::size_t>(std::lround((s.u + 1.0) * period / 2.0))].data();
    double* br = row_re.back().data();
    double* bi = row_im.back().data();
    for (std::size_t i = 0; i < columns; ++i) {
      br[i] += p.real() * e[i].real() - p.imag() * e[i].imag();
      bi[i] += p.real() * e[i].imag() + p.imag() * e[i].real();
    }
  }
  const double k2 = static_cast<double>(samples.size()) * static_cast<double>(samples.size());
  std::vector<double> image(columns * rows);
  std::vector<double> re(columns), im(columns);
  for (std::size_t j = 0; j < rows; ++j) {
    std::fill(re.begin(), re.end(), 0.0);
    std::fill(im.begin(), im.end(), 0.0);
    for (std::size_t g = 0; g < row_v.size(); ++g) {
      const Complex f = std::polar(1.0, -M_PI * (y0 + j / 8.0) * row_v[g]);
      const double fr = f.real(), fi = f.imag();
      const double* br = row_re[g].data();
      const double* bi = row_im[g].data();
      for (std::size_t i = 0; i < columns; ++i) {
        re[i] += fr * br[i] - fi * bi[i];
        im[i] += fr * bi[i] + fi * br[i];
      }
    }
    for (std::size_t i = 0; i < columns; ++i) image[j * columns + i] = (re[i] * re[i] + im[i] * im[i]) / k2;
  }
  return image;
}

// The largest strehl_at near the grid's brightest local maxima (the edges
// wrap where the grid is a whole period): each refined on grids 1/16 lambda
// F# apart and halving about the best point, down to 1e-5 lambda F#. 1/8
// lambda F# from an Airy peak the PSF is 2 % below it: a maximum under 90 %
// of the brightest sample cannot rise above that sample's peak.
inline BruteForcePeak refined_peak(const std::vector<LitSample>& samples, const std::vector<double>& image,
                                   double x0, std::size_t columns, double y0, std::size_t rows, bool wrap) {
  const double brightest = *std::max_element(image.begin(), image.end());
  std::vector<std::size_t> maxima;
  for (std::size_t j = 0; j < rows; ++j)
    for (std::size_t i = 0; i < columns; ++i) {
      const double value = image[j * columns + i];
      if (value < 0.9 * brightest) continue;
      bool peak = true;
      for (int b = -1; peak && b <= 1; ++b)
        for (int a = -1; a <= 1; ++a) {
          const long jj = static_cast<long>(j) + b, ii = static_cast<long>(i) + a;
          const long h = static_cast<long>(rows), w = static_cast<long>(columns);
          if (!wrap && (jj < 0 || jj >= h || ii < 0 || ii >= w)) continue;
          if (image[((jj + h) % h) * columns + (ii + w) % w] > value) peak = false;
        }
      if (peak) maxima.push_back(j * columns + i);
    }
  std::sort(maxima.begin(), maxima.end(), [&](std::size_t a, std::size_t b) { return image[a] > image[b]; });
  if (maxima.size() > 8) maxima.resize(8);
  BruteForcePeak best;
  for (const std::size_t m : maxima) {
    BruteForcePeak local{image[m], x0 + static_cast<double>(m % columns) / 8.0,
                         y0 + static_cast<double>(m / columns) / 8.0};
    for (double step = 0.0625; step > 1e-5; step /= 2) {
      const BruteForcePeak centre = local;
      for (int j = -2; j <= 2; ++j)
        for (int i = -2; i <= 2; ++i) {
          const double x = centre.x + i * step, y = centre.y + j * step;
          const double s = strehl_at(samples, x, y);
          if (s > local.strehl) local = {s, x, y};
        }
    }
    if (local.strehl > best.strehl) best = local;
  }
  return best;
}

// Largest strehl_at over [x0, x1] x [y0, y1].
inline BruteForcePeak brute_force_peak(const std::vector<double>& opd, std::size_t n, double x0, double x1,
                                       double y0, double y1) {
  const std::vector<LitSample> samples = lit_samples(opd, n);
  if (samples.empty()) return {};
  const auto columns = static_cast<std::size_t>(std::ceil((x1 - x0) * 8.0)) + 1;
  const auto rows = static_cast<std::size_t>(std::ceil((y1 - y0) * 8.0)) + 1;
  const auto image = brute_force_image(samples, n, x0, columns, y0, rows);
  return refined_peak(samples, image, x0, columns, y0, rows, false);
}

// Largest strehl_at over every shift. Samples 2 / (N - 1) apart give a PSF
// that repeats every N - 1 lambda F# along each axis, so the period about the
// chief ray's image point holds all its values.
inline BruteForcePeak brute_force_peak_anywhere(const std::vector<double>& opd, std::size_t n) {
  const std::vector<LitSample> samples = lit_samples(opd, n);
  if (samples.empty()) return {};
  const double period = static_cast<double>(n) - 1.0;
  const auto count = static_cast<std::size_t>(8.0 * period);
  const auto image = brute_force_image(samples, n, -0.5 * period, count, -0.5 * period, count);
  return refined_peak(samples, image, -0.5 * period, count, -0.5 * period, count, true);
}

}  // namespace fixtures
