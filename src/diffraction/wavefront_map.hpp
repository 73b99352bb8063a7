#pragma once
// The wavefront of one field: OPD map, statistics, Zernike fit, FFT PSF and MTF.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/analysis_inputs.hpp"
#include "lumic/surface.hpp"
#include "lumic/run_control.hpp"

namespace kestrum {

struct WavefrontMap {
  std::vector<double> opd_grid;  // waves, row-major N x N, rows along pupil y; NaN: no value
  std::vector<double> x_norm;
  std::vector<double> y_norm;
  std::size_t grid_size = 0;  // side of the OPD map
  // Side of the pupil grid traced: grid_size, or finer where the phase needed
  // it (the map then holds every k-th sample of it).
  std::size_t traced_grid_size = 0;
  double opd_rms = 0.0;
  double opd_pv = 0.0;
  // Strehl ratio of the traced samples: the peak of their PSF wherever it
  // lies, between pixels too (lumic/strehl.hpp), relative to the peak of a
  // perfect wavefront over the same samples. Not the PSF at the chief ray's
  // image point, nor the brightest pixel of the PSF window: coma moves the
  // peak off both. The Huygens PSF of the same samples gives the same figure.
  double strehl = 0.0;
  bool undersampled = false;  // the grid aliases the pupil phase
  double wavelength = 0.0;  // µm actually used
  std::vector<double> zernike_coefficients;
  std::vector<std::string> zernike_names;
  std::vector<double> sag_mtf;
  std::vector<double> tan_mtf;
  std::vector<double> dl_mtf;
  std::vector<double> freq_cycles_mm;
  double cutoff = 0.0;
  std::vector<double> psf;  // central N x N window of the FFT PSF
  std::size_t psf_size = 0;
};

// Grid side clamped to 16 ... 512, traced finer (up to 512) where its
// neighbouring samples differ by more than half a wave. The map shows the
// finer grid up to kLargestMapGrid samples on a side (every k-th sample of
// it); the MTF and the PSF window keep the grid asked for. An F-number that
// is not positive and finite becomes 8. An empty system answers empty lists
// with Strehl 0. `field` is in degrees, or an object height (mm) in
// object-height mode. Counts its work to `run`, which may end it (RunStopped).
WavefrontMap wavefront_map(const std::vector<lumic::JsSurface>& surfaces, double field,
                           double wavelength, std::uint64_t grid_size, double f_number,
                           const FieldMode& mode = {}, RunControl* run = nullptr);

inline constexpr std::size_t kLargestMapGrid = 128;

// Side of the pupil grid asked for: 16 ... 512.
std::size_t wavefront_grid_size(std::uint64_t grid_size);

// The F-number the diffraction commands use: `f_number` when positive and finite, else 8.
double usable_f_number(double f_number);

}  // namespace kestrum
