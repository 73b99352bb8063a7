#include "diffraction/wavefront_map.hpp"

#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "diffraction/field_wavefront.hpp"
#include "lumic/psf_mtf.hpp"
#include "lumic/strehl.hpp"
#include "lumic/system.hpp"
#include "lumic/wavefront.hpp"
#include "lumic/zernike.hpp"

namespace kestrum {

double usable_f_number(double f_number) {
  return (std::isfinite(f_number) && f_number > 0.0) ? f_number : 8.0;
}

std::size_t wavefront_grid_size(std::uint64_t grid_size) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(grid_size, 16, lumic::kMaxPupilGrid));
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
                           const FieldMode& mode, RunControl* run) {
  const lumic::BuiltSystem built = lumic::build_system(surfaces, run);
  const std::size_t n = wavefront_grid_size(grid_size);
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

  // The transforms of the traced grid, and the answer's grids: OPD and pupil
  // coordinates of the map, the PSF window of the grid asked for.
  const auto map_side = static_cast<double>(w.grid_size);
  charge(run, lumic::psf_mtf_work(fine.grid_size, 4) +
                  kAnswerNumberWork * (3.0 * map_side * map_side + static_cast<double>(n * n)));

  // The Zernike fit reads the map, the PSF and the Strehl ratio the whole
  // traced grid: they run side by side, each into its own result. The MTF and
  // the PSF window keep the grid asked for, so that every field's curves
  // share one frequency axis.
  const std::size_t traced = fine.grid_size;
  std::vector<lumic::Complex> pupil(traced * traced);
  lumic::fill_pupil_function(fine.opd, traced, traced, pupil);
  lumic::PsfMtf p;
  tbb::parallel_invoke(
      [&] { map.zernike_coefficients = lumic::wavefront_zernike_fit(w); },
      [&] {
        p = lumic::psf_mtf_from_pupil(pupil, traced, 4, usable_f_number(f_number), fine.wavelength,
                                      lumic::PsfWindow::keep, n);
      },
      [&] { map.strehl = lumic::peak_strehl(pupil, traced); });
  map.opd_grid = std::move(w.opd);
  map.x_norm = std::move(w.x_norm);
  map.y_norm = std::move(w.y_norm);
  map.grid_size = w.grid_size;
  map.traced_grid_size = fine.grid_size;
  map.opd_rms = fine.rms;
  map.opd_pv = fine.pv;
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
