#include "lumic/psf_mtf.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

namespace lumic {
namespace {

constexpr double TWO_PI = 6.283185307179586;
constexpr double TWO_OVER_PI = 0.6366197723675814;

// FFTW's planner is not thread-safe; plans are made once per (size, direction)
// under this lock and executed concurrently with the new-array interface.
class PlanCache {
 public:
  fftw_plan get(std::size_t m, bool forward) {
    std::lock_guard lock(mutex_);
    auto key = std::make_pair(m, forward);
    auto it = plans_.find(key);
    if (it != plans_.end()) return it->second;
    const int side = static_cast<int>(m);
    auto* scratch = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * m * m));
    // UNALIGNED: the plan runs on std::vector storage of any alignment.
    fftw_plan plan = fftw_plan_dft_2d(side, side, scratch, scratch,
                                      forward ? FFTW_FORWARD : FFTW_BACKWARD,
                                      FFTW_ESTIMATE | FFTW_UNALIGNED);
    fftw_free(scratch);
    plans_.emplace(key, plan);
    return plan;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::size_t, bool>, fftw_plan> plans_;
};

PlanCache& plan_cache() {
  // Plans live until the process ends; never destroyed, so no thread still
  // running an FFT at exit meets a destroyed plan.
  static PlanCache& cache = *new PlanCache;
  return cache;
}

}  // namespace

void fft2d(std::span<Complex> data, std::size_t m, bool forward) {
  if (m == 0 || data.size() < m * m) return;
  fftw_plan plan = plan_cache().get(m, forward);
  auto* buffer = reinterpret_cast<fftw_complex*>(data.data());
  fftw_execute_dft(plan, buffer, buffer);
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
  const double step = 2.0 / std::max(static_cast<double>(n) - 1.0, 1.0);
  for (std::size_t r = 0; r < n && r < m; ++r) {
    const double v = n < 2 ? 0.0 : static_cast<double>(r) * step - 1.0;
    for (std::size_t c = 0; c < n && c < m; ++c) {
      const double u = n < 2 ? 0.0 : static_cast<double>(c) * step - 1.0;
      if (u * u + v * v > 1.000001) continue;
      const std::size_t index = r * n + c;
      if (index >= opd.size()) continue;  // a short grid leaves the rest dark
      const double w = opd[index];
      if (!std::isfinite(w)) continue;
      const double phase = w * -TWO_PI;
      field[r * m + c] = Complex(std::cos(phase), std::sin(phase));
    }
  }
}

PsfMtf psf_mtf_from_opd(std::span<const double> opd, std::size_t n, std::size_t padding,
                        double f_number, double wavelength_um) {
  PsfMtf result;
  const double wavelength_mm = wavelength_um * 0.001;
  result.cutoff = 1.0 / (f_number * wavelength_mm);
  const std::size_t m = n * padding;
  if (m == 0) return result;

  // Per-thread work arrays: fresh megabyte-sized buffers on every call cost
  // more in page faults than the transforms themselves.
  thread_local std::vector<Complex> field;
  thread_local std::vector<double> intensity;
  field.resize(m * m);
  intensity.resize(m * m);
  fill_pupil_function(opd, n, m, field);
  fft2d(field, m, true);

  double total = 0.0;
  for (std::size_t k = 0; k < m * m; ++k) {
    intensity[k] = std::norm(field[k]);
    total += intensity[k];
  }
  const double psf_scale = total > 0.0 ? 1.0 / total : 1.0;

  // The OTF is the inverse transform of the (unshifted) intensity.
  for (std::size_t k = 0; k < m * m; ++k) field[k] = Complex(intensity[k], 0.0);
  fft2d(field, m, false);
  const double scale = 1.0 / static_cast<double>(m * m);
  double normaliser = std::abs(field[0] * scale);
  if (!(normaliser > 0.0)) normaliser = 1.0;
  normaliser /= scale;  // sample the unscaled OTF with the same ratio

  // Frequency k * cutoff / N is a shear of k (N - 1) / N pupil samples.
  const double index_scale =
      n > 1 ? (static_cast<double>(n) - 1.0) / static_cast<double>(n) : 1.0;
  result.mtf_x = mtf_row_plain(field, m, normaliser, 0, n + 1, index_scale);
  result.mtf_y = mtf_column_plain(field, m, normaliser, 0, n + 1, index_scale);

  const double step = 1.0 / (f_number * (wavelength_mm * static_cast<double>(n)));
  result.freq_cycles_mm.resize(n + 1);
  result.dl_mtf.resize(n + 1);
  for (std::size_t k = 0; k <= n; ++k) {
    result.freq_cycles_mm[k] = static_cast<double>(k) * step;
    result.dl_mtf[k] = diffraction_limited_mtf(result.freq_cycles_mm[k] / result.cutoff);
  }

  // Central window of the shifted PSF, whose zero-offset sample sits at
  // (M/2, M/2): shifted (a, b) is unshifted ((a - M/2) mod M, (b - M/2) mod M).
  const std::size_t window = std::min(m, n);
  const std::size_t start = m / 2 - window / 2;
  const std::size_t half = m / 2;
  result.psf.resize(window * window);
  for (std::size_t i = 0; i < window; ++i) {
    const std::size_t row = (start + i + m - half) % m;
    for (std::size_t j = 0; j < window; ++j) {
      const std::size_t column = (start + j + m - half) % m;
      result.psf[i * window + j] = intensity[row * m + column] * psf_scale;
    }
  }
  result.psf_size = window;
  return result;
}

}  // namespace lumic
