#pragma once
// MTF curves of every field of a design by one of four methods: FFT of the
// pupil function, FFT of the Huygens PSF, geometric line spread, and the
// equally weighted polychromatic sum.
#include <cstdint>
#include <span>
#include <vector>

#include "analysis/analysis_inputs.hpp"
#include "lumic/surface.hpp"
#include "lumic/run_control.hpp"

namespace lumic {
struct TracedSystem;
}

namespace kestrum {

struct MtfCurve {
  std::vector<double> freq_cycles_mm;  // ascending from 0
  std::vector<double> tan_mtf;         // along pupil-y frequencies
  std::vector<double> sag_mtf;         // along pupil-x frequencies
  std::vector<double> dl_mtf;          // diffraction limit at the same frequencies
  bool undersampled = false;           // a pupil grid behind the curve aliases its phase
  // Side of the pupil grid traced (the largest of several wavelengths'): 64,
  // or finer where 64 aliases the phase; 0 for the geometric method.
  std::size_t traced_grid_size = 0;

  friend bool operator==(const MtfCurve&, const MtfCurve&) = default;
};

enum class MtfMethod : std::uint64_t { fft = 0, huygens = 1, geometric = 2, polychromatic = 3 };
inline constexpr std::size_t kMtfMethodCount = 4;
inline constexpr std::size_t kMtfGrid = 64;      // pupil grid of the Fourier methods
inline constexpr std::size_t kMtfPadded = 256;   // transform side (grid x 4)
inline constexpr std::uint64_t kMtfGeometricRays = 512;  // requested of the polar pattern

// Four slots (fft, huygens, geometric, polychromatic); only the slot of
// `method` holds one curve per field. An empty answer when surfaces, fields
// or wavelengths are empty.
using MtfCurvesAnswer = std::vector<std::vector<MtfCurve>>;

// In object-height mode the fields are object heights and the diffraction
// scales come from the working F-number. Counts its work to `run`, which may
// end it (RunStopped).
MtfCurvesAnswer compute_mtf_curves_worker(const std::vector<lumic::JsSurface>& surfaces,
                                          const std::vector<double>& fields,
                                          const std::vector<double>& wavelengths,
                                          std::uint64_t primary_index, std::uint64_t method,
                                          const FieldMode& mode = {}, RunControl* run = nullptr);

// Per-field methods; `wavelength` in µm, `field` in degrees (an object height
// in mm in object-height mode). Each counts its work to the system's run.
MtfCurve mtf_fft_field(const lumic::TracedSystem& system, double pupil_radius, double wavelength,
                       double f_number, double field, const FieldMode& mode = {});
MtfCurve mtf_huygens_field(const lumic::TracedSystem& system, double pupil_radius,
                           double wavelength, double f_number, double efl_mm, double field,
                           const FieldMode& mode = {});
MtfCurve mtf_geometric_field(const lumic::TracedSystem& system, double pupil_radius,
                             double wavelength, std::span<const double> frequencies,
                             std::span<const double> diffraction_limit, double field,
                             const FieldMode& mode = {});
MtfCurve mtf_polychromatic_field(const lumic::TracedSystem& system, double pupil_radius,
                                 std::span<const double> wavelengths, double primary_wavelength,
                                 double f_number, double field, const FieldMode& mode = {});

// Modulus of the line-spread transform of the coordinates at each frequency
// (cycles/mm), from a 256-bin histogram; zeros without any finite coordinate.
std::vector<double> geometric_mtf(std::span<const double> frequencies,
                                  std::span<const double> coordinates);
std::vector<double> line_spread_dft(std::span<const double> frequencies,
                                    std::span<const double> histogram, double bin_width,
                                    double total);

}  // namespace kestrum
