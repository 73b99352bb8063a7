#include "diffraction/wavefront_map.hpp"

#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "diffraction/field_wavefront.hpp"
#include "lumic/psf_mtf.hpp"
#include "lumic/system.hpp"
#include "lumic/wavefront.hpp"
#include "lumic/zernike.hpp"

namespace kestrum {

double usable_f_number(double f_number) {
  return (std::isfinite(f_number) && f_number > 0.0) ? f_number : 8.0;
}

namespace {

// Side of the map shown for a grid n traced as k (n - 1) + 1: the finest
// (k / j)(n - 1) + 1, j dividing k, within max(n, kLargestMapGrid).
std::size_t map_grid(std::size_t n, std::size_t traced) {
  if (n < 2 || traced <= n) return traced;
  const std::size_t k = (traced - 1) / (n - 1);
  const std::size_t largest = std::max(n, kLargestMapGrid);
  for (std::size_t j = 1; j <= k; ++j)
    if (k % j == 0 && (k / j) * (n - 1) + 1 <= largest) return (k / j) * (n - 1) + 1;
  return n;
}

}  // namespace

WavefrontMap wavefront_map(const std::vector<lumic::JsSurface>& surfaces, double field,
                           double wavelength, std::uint64_t grid_size, double f_number,
                           const FieldMode& mode) {
  const lumic::BuiltSystem built = lumic::build_system(surfaces);
  const std::size_t n = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(grid_size, 16, lumic::kMaxPupilGrid));
  const double pupil_radius = lumic::wavefront_pupil_radius(surfaces);
  const auto trace = [&](std::size_t grid) {
    return field_wavefront(built.system, grid, pupil_radius, mode, field, wavelength);
  };
  const lumic::PupilWavefront fine =
      built.system.size() == 0 ? trace(0) : lumic::resolved_wavefront(n, trace);

  WavefrontMap map;
  map.wavelength = fine.wavelength;
  map.zernike_names = fine.zernike_names;
  if (built.system.size() == 0) {  // nothing to trace: no data, Strehl 0
    map.zernike_coefficients = fine.zernike_coefficients;
    return map;
  }
  lumic::PupilWavefront w = lumic::subsampled(fine, map_grid(n, fine.grid_size));

  // The Zernike fit reads the map, the PSF the whole traced grid: they run
  // side by side, each into its own result. The MTF and the PSF window keep
  // the grid asked for, so that every field's curves share one frequency axis.
  lumic::PsfMtf p;
  tbb::parallel_invoke(
      [&] { map.zernike_coefficients = lumic::wavefront_zernike_fit(w); },
      [&] {
        p = lumic::psf_mtf_from_opd(fine.opd, fine.grid_size, 4, usable_f_number(f_number),
                                    fine.wavelength, lumic::PsfWindow::keep, n);
      });
  map.opd_grid = std::move(w.opd);
  map.x_norm = std::move(w.x_norm);
  map.y_norm = std::move(w.y_norm);
  map.grid_size = w.grid_size;
  map.traced_grid_size = fine.grid_size;
  map.opd_rms = fine.rms;
  map.opd_pv = fine.pv;
  map.strehl = p.strehl;
  map.undersampled = fine.undersampled;
  map.sag_mtf = std::move(p.mtf_x);
  map.tan_mtf = std::move(p.mtf_y);
  map.dl_mtf = std::move(p.dl_mtf);
  map.freq_cycles_mm = std::move(p.freq_cycles_mm);
  map.cutoff = p.cutoff;
  map.psf = std::move(p.psf);
  map.psf_size = p.psf_size;
  return map;
}

}  // namespace kestrum
