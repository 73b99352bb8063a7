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

std::size_t wavefront_grid_size(std::uint64_t grid_size) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(grid_size, 16, 64));
}

WavefrontMap wavefront_map(const std::vector<lumic::JsSurface>& surfaces, double field,
                           double wavelength, std::uint64_t grid_size, double f_number,
                           const FieldMode& mode, RunControl* run) {
  const lumic::BuiltSystem built = lumic::build_system(surfaces, run);
  const std::size_t n = wavefront_grid_size(grid_size);
  lumic::PupilWavefront w =
      field_wavefront(built.system, built.system.size() == 0 ? 0 : n,
                      lumic::wavefront_pupil_radius(surfaces), mode, field, wavelength);

  WavefrontMap map;
  map.wavelength = w.wavelength;
  map.zernike_names = std::move(w.zernike_names);
  if (built.system.size() == 0) {  // nothing to trace: no data, Strehl 0
    map.zernike_coefficients = std::move(w.zernike_coefficients);
    return map;
  }

  // The transforms, and the answer's grids of OPD, pupil coordinates and PSF.
  charge(run, lumic::psf_mtf_work(n, 4) + kAnswerNumberWork * 4.0 * static_cast<double>(n * n));
  // The Zernike fit and the PSF both read the finished OPD grid: they run side
  // by side, each into its own result.
  lumic::PsfMtf p;
  tbb::parallel_invoke(
      [&] { map.zernike_coefficients = lumic::wavefront_zernike_fit(w); },
      [&] {
        p = lumic::psf_mtf_from_opd(w.opd, w.grid_size, 4, usable_f_number(f_number),
                                    w.wavelength);
      });
  map.opd_grid = std::move(w.opd);
  map.x_norm = std::move(w.x_norm);
  map.y_norm = std::move(w.y_norm);
  map.grid_size = w.grid_size;
  map.opd_rms = w.rms;
  map.opd_pv = w.pv;
  map.strehl = p.strehl;
  map.undersampled = w.undersampled;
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
