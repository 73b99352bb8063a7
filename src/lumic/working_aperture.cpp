/*
 * Measures the image-side cone of an axial object point by tracing one rim ray and taking the sine
 * of its angle to the z axis at the last surface. The F-number is derived from that result, so a
 * lost ray reaches both callers as NaN.
 */
#include "lumic/working_aperture.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "lumic/bundle.hpp"
#include "lumic/trace.hpp"

namespace lumic {

double image_space_na(const TracedSystem& system, double object_distance, double object_na,
                      double wavelength) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (system.size() == 0) return kNaN;
  const RayBundle rim =
      object_point_bundle(system, PupilPoints{{0.0}, {1.0}, {}}, 0.0, object_distance,
                          object_na, wavelength);
  std::vector<SurfaceTrace> traces = trace_bundle(system, rim);
  if (traces.empty()) return kNaN;
  // The same rim bundle is traced again, so the second pass differs only in ignoring apertures.
  if (!traces.back().valid[0]) {
    TraceOptions unclipped;
    unclipped.apertures = false;
    traces = trace_bundle(system, rim, unclipped);
  }
  const SurfaceTrace& last = traces.back();
  if (!last.valid[0]) return kNaN;
  // Dividing by the vector's full length gives the sine even if the direction is not unit length.
  const double sine = std::hypot(last.dx[0], last.dy[0]) /
                      std::hypot(last.dx[0], last.dy[0], last.dz[0]);
  // The medium the ray crosses to reach the last surface.
  const std::vector<double> index = medium_indices(system, wavelength);
  return std::abs(index[system.size() - 1]) * sine;
}

double working_f_number(const TracedSystem& system, double object_distance, double object_na,
                        double wavelength) {
  const double na = image_space_na(system, object_distance, object_na, wavelength);
  // An NA of 0.25 gives 2.0; zero is excluded because it would divide to infinity.
  return (std::isfinite(na) && na > 0.0) ? 1.0 / (2.0 * na)
                                         : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace lumic
