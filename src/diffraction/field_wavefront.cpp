/*
 * Chooses between the angle and object-height forms of two computations, so that callers pass a
 * FieldMode and need no branch of their own.
 */
#include "diffraction/field_wavefront.hpp"

#include "analysis/paraxial_analysis.hpp"
#include "lumic/system.hpp"
#include "lumic/working_aperture.hpp"

namespace kestrum {

lumic::PupilWavefront field_wavefront(const lumic::TracedSystem& system, std::size_t n,
                                      double pupil_radius, const FieldMode& mode, double field,
                                      double wavelength, lumic::ZernikeFit fit) {
  if (mode.object_height) {
    // `field` is a height here and `pupil_radius` plays no part: the object's distance and NA
    // shape the beam.
    const lumic::ObjectCone cone{field, mode.object.distance, mode.object.na};
    return lumic::compute_wavefront(system, n, cone, wavelength, fit);
  }
  return lumic::compute_wavefront(system, n, pupil_radius, field, wavelength, fit);
}

double design_f_number(const std::vector<lumic::JsSurface>& surfaces, const FieldMode& mode,
                       double wavelength, RunControl* run) {
  // This branch builds a system of its own under `run`, even when the caller already holds one.
  if (mode.object_height)
    return lumic::working_f_number(lumic::build_system(surfaces, run).system, mode.object.distance,
                                   mode.object.na, wavelength);
  return paraxial_analysis(surfaces, wavelength, {}, run).fno;
}

}  // namespace kestrum
