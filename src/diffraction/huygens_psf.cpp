#include "diffraction/huygens_psf.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "diffraction/wavefront_map.hpp"
#include "lumic/wavefront.hpp"
#include "optim/stop_flag.hpp"

namespace kestrum {

lumic::HuygensPsf huygens_psf(const std::vector<std::optional<double>>& opd_grid,
                              std::uint64_t grid_size, double f_number, double efl_mm,
                              double wavelength) {
  throw_if_stopped(run_stop_flag());  // a request whose page has gone
  const std::size_t n =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(grid_size, 8, kLargestMapGrid));
  std::vector<double> opd(n * n, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = 0; i < opd.size() && i < opd_grid.size(); ++i)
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
