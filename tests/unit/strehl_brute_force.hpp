#pragma once
// An independent Strehl ratio for the tests: the PSF of a sampled pupil by
// its defining sum, one phasor per sample and image point, and its peak over
// a rectangle of image shifts by exhaustive search, first on a grid of at
// most lambda F# / 8 and then on ever finer grids about the best point found.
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

// Largest strehl_at over [x0, x1] x [y0, y1].
inline BruteForcePeak brute_force_peak(const std::vector<double>& opd, std::size_t n, double x0, double x1,
                                       double y0, double y1) {
  const std::vector<LitSample> samples = lit_samples(opd, n);
  BruteForcePeak best;
  if (samples.empty()) return best;
  const auto consider = [&](double x, double y) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return;
    const double s = strehl_at(samples, x, y);
    if (s > best.strehl) best = {s, x, y};
  };
  // At most lambda F# / 8 apart, the edges included.
  const int columns = std::max(1, static_cast<int>(std::ceil((x1 - x0) / 0.125)));
  const int rows = std::max(1, static_cast<int>(std::ceil((y1 - y0) / 0.125)));
  for (int j = 0; j <= rows; ++j)
    for (int i = 0; i <= columns; ++i) consider(x0 + (x1 - x0) * i / columns, y0 + (y1 - y0) * j / rows);
  for (double step = 0.0625; step > 1e-5; step /= 2) {
    const BruteForcePeak centre = best;
    for (int j = -2; j <= 2; ++j)
      for (int i = -2; i <= 2; ++i) consider(centre.x + i * step, centre.y + j * step);
  }
  return best;
}

}  // namespace fixtures
