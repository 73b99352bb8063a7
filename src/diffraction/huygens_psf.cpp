#include "diffraction/huygens_psf.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lumic/wavefront.hpp"

namespace kestrum {

std::size_t huygens_grid_size(std::uint64_t grid_size) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(grid_size, 8, kLargestMapGrid));
}

std::variant<lumic::HuygensPsf, std::string> huygens_psf(const std::vector<std::optional<double>>& opd_grid,
                                                         std::uint64_t grid_size, double f_number,
                                                         double efl_mm, double wavelength, RunControl* run) {
  const std::size_t n = huygens_grid_size(grid_size);
  if (opd_grid.size() != n * n) {
    // A map of another size, or a list cut short: its samples would land on
    // the wrong pupil points.
    const std::string side = std::to_string(n);
    const std::string used = n == grid_size ? "" : " (a grid of " + side + ")";
    return "opdGrid holds " + std::to_string(opd_grid.size()) + " values, but gridSize " +
           std::to_string(grid_size) + used + " needs " + std::to_string(n * n) + " (" + side + " x " +
           side + ")";
  }
  charge(run, lumic::huygens_work(n, n));  // also ends a request whose page has gone
  std::vector<double> opd(n * n, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = 0; i < opd.size(); ++i)
    if (opd_grid[i]) opd[i] = *opd_grid[i];
  const double efl = (std::isfinite(efl_mm) && efl_mm > 0.0) ? efl_mm : 50.0;
  const double lambda = (std::isfinite(wavelength) && wavelength > 0.0)
                            ? wavelength
                            : lumic::kStandInWavelength;
  lumic::HuygensPsf psf = lumic::huygens_psf_direct(opd, n, n, usable_f_number(f_number), efl, lambda);
  // The grid the page passes back may be too coarse for its phase (every k-th
  // sample of a finer traced one): the image then says so.
  psf.undersampled = lumic::phase_undersampled(opd, n);
  return psf;
}

}  // namespace kestrum
