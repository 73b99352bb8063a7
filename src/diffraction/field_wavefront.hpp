#pragma once
// One field's wavefront in either field mode, and the F-number that scales
// its diffraction figures.
#include <cstddef>
#include <vector>

#include "analysis/analysis_inputs.hpp"
#include "lumic/surface.hpp"
#include "lumic/run_control.hpp"
#include "lumic/wavefront.hpp"

namespace lumic {
struct TracedSystem;
}

namespace kestrum {

// Angle mode: the field in degrees through the pupil of radius
// `pupil_radius`. Object-height mode: the field is the object height (mm) and
// the grid fills that object point's cone.
lumic::PupilWavefront field_wavefront(const lumic::TracedSystem& system, std::size_t n,
                                      double pupil_radius, const FieldMode& mode, double field,
                                      double wavelength,
                                      lumic::ZernikeFit fit = lumic::ZernikeFit::skip);

// The F-number of the diffraction figures when the request names none: the
// paraxial one of an object at infinity, the working one 1 / (2 NA′) of a
// finite object. NaN (which the commands replace by 8) when there is none.
double design_f_number(const std::vector<lumic::JsSurface>& surfaces, const FieldMode& mode,
                       double wavelength, RunControl* run = nullptr);

}  // namespace kestrum
