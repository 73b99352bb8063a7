#pragma once
// Longitudinal colour (paraxial focal shift over the visible band) and the
// lateral colour of every field.
#include <cstdint>
#include <vector>

#include "analysis/analysis_inputs.hpp"
#include "lumic/surface.hpp"
#include "lumic/run_control.hpp"

namespace kestrum {

struct ChromaticResult {
  std::vector<double> focal_shift_wavelengths;  // 40 wavelengths, 0.4 ... 0.7 um
  std::vector<double> focal_shift_mm;
  double focus_f_mm = 0.0;
  double focus_c_mm = 0.0;
  double axial_color_mm = 0.0;         // F - C
  double secondary_spectrum_mm = 0.0;  // (F + C) / 2
  std::vector<double> field_angles_deg;  // object heights in mm with object heights
  std::vector<double> lateral_color_um;
};

// Object heights (`mode`) put the object at its distance: the focal shift is
// that of the axial object point's image and the fields are heights in mm.
// Rays of each lateral-colour bundle: 30 ... 200 requested (the polar pattern).
std::uint64_t colour_ray_count(std::uint64_t n_rays);
// Wavelengths of the focal-shift curve (each a paraxial trace), besides the
// d, F and C lines.
inline constexpr int kFocalShiftPoints = 40;

ChromaticResult chromatic_aberration(const std::vector<lumic::JsSurface>& surfaces,
                                     const std::vector<double>& fields, std::uint64_t n_rays,
                                     const FieldMode& mode = {}, RunControl* run = nullptr);

}  // namespace kestrum
