#include "analysis/paraxial_analysis.hpp"

#include <cmath>
#include <limits>

#include "analysis/analysis_inputs.hpp"
#include "lumic/catalog.hpp"
#include "lumic/paraxial.hpp"
#include "lumic/system.hpp"

namespace kestrum {
namespace {

// Names that mean air on purpose: empty, "air" and mirrors (ASCII case ignored).
bool names_no_glass(std::string_view name) {
  if (name.empty() || lumic::is_mirror_name(name)) return true;
  if (name.size() != 3) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(name[0]) == 'a' && lower(name[1]) == 'i' && lower(name[2]) == 'r';
}

}  // namespace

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

  for (std::size_t i = 0; i < surfaces.size(); ++i) {
    const std::string& glass = surfaces[i].glass;
    if (!names_no_glass(glass) && !lumic::resolve_glass(glass)) result.unresolved_glasses.push_back(i);
  }
  return result;
}

}  // namespace kestrum
