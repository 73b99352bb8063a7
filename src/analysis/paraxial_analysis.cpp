#include "analysis/paraxial_analysis.hpp"

#include <cmath>
#include <limits>

#include "analysis/analysis_inputs.hpp"
#include "lumic/paraxial.hpp"

namespace kestrum {

ParaxialResult paraxial_analysis(const std::vector<lumic::JsSurface>& surfaces, double wavelength) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  ParaxialResult result;

  // Total track: every gap before the image, counted by its length whatever
  // the direction of travel; infinite (object-like) gaps are left out.
  for (const auto& surface : surfaces) {
    if (surface.isImg) continue;
    const double gap = std::abs(surface.thick);
    if (std::isfinite(gap)) result.total_length += gap;
  }

  const double radius = stop_pupil_radius(surfaces);
  const lumic::ParaxialTraceResult trace = lumic::paraxial_trace(surfaces, wavelength);
  result.efl = trace.efl;
  result.bfl = trace.bfl;

  result.fno = std::isfinite(trace.efl) ? std::abs(trace.efl) / (radius + radius) : inf;
  if (!(radius > 0.0)) result.fno = inf;
  result.na = (std::isfinite(result.fno) && result.fno > 0.0) ? 1.0 / (2.0 * result.fno) : 0.0;

  result.entrance_pupil_radius = radius;
  result.entrance_pupil_diam = radius + radius;
  return result;
}

}  // namespace kestrum
