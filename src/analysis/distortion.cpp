#include "analysis/distortion.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/analysis_inputs.hpp"
#include "lumic/trace.hpp"

namespace kestrum {
namespace {

constexpr double kAimTolerance = 1e-9;     // mm at the stop
constexpr double kAcceptTolerance = 1e-6;  // mm: beyond this the ray is not the chief ray
constexpr int kAimSteps = 20;

struct ProbeRay {
  bool ok = false;
  double stop_y = 0.0;
  double image_y = 0.0;
};

// One ray from (0, h, 0) along the field direction, apertures off.
ProbeRay probe(const lumic::TracedSystem& system, std::size_t stop, double h, double sin_t,
               double cos_t, double wavelength) {
  lumic::RayBundle ray;
  ray.resize(1);
  ray.x[0] = 0.0;
  ray.y[0] = h;
  ray.z[0] = 0.0;
  ray.dx[0] = 0.0;
  ray.dy[0] = sin_t;
  ray.dz[0] = cos_t;
  ray.wavelength[0] = wavelength;
  ray.weight[0] = 1.0;
  ray.valid[0] = 1;
  lumic::TraceOptions options;
  options.apertures = false;
  const std::vector<lumic::SurfaceTrace> records = lumic::trace_bundle(system, ray, options);
  ProbeRay out;
  if (records.empty() || stop >= records.size()) return out;
  out.stop_y = records[stop].y[0];
  out.image_y = records.back().y[0];
  out.ok = records[stop].valid[0] == 1 && records.back().valid[0] == 1 &&
           std::isfinite(out.stop_y) && std::isfinite(out.image_y);
  return out;
}

}  // namespace

ChiefRay aim_chief_ray(const lumic::TracedSystem& system, std::optional<std::size_t> stop,
                       double field_deg, double wavelength, double pupil_radius) {
  ChiefRay chief;
  if (system.size() == 0) return chief;
  const double theta = field_deg * lumic::kDegToRad;
  const double sin_t = std::sin(theta);
  const double cos_t = std::cos(theta);

  if (!stop) {
    const ProbeRay ray = probe(system, 0, 0.0, sin_t, cos_t, wavelength);
    chief.ok = ray.ok;
    chief.image_height = ray.image_y;
    return chief;
  }

  // Secant iteration on the launch height until the ray crosses the stop on the axis.
  double h0 = 0.0;
  double h1 = pupil_radius > 0.0 && std::isfinite(pupil_radius) ? 0.01 * pupil_radius : 1.0;
  ProbeRay r0 = probe(system, *stop, h0, sin_t, cos_t, wavelength);
  if (!r0.ok) return chief;
  ProbeRay r1 = r0;
  double h = h0;
  if (std::abs(r0.stop_y) > kAimTolerance) {
    r1 = probe(system, *stop, h1, sin_t, cos_t, wavelength);
    h = h1;
    for (int step = 0; step < kAimSteps && r1.ok && std::abs(r1.stop_y) > kAimTolerance; ++step) {
      const double slope = (r1.stop_y - r0.stop_y) / (h1 - h0);
      if (!(std::abs(slope) > 0.0) || !std::isfinite(slope)) break;
      const double h2 = h1 - r1.stop_y / slope;
      if (!std::isfinite(h2)) break;
      h0 = h1;
      r0 = r1;
      h1 = h2;
      r1 = probe(system, *stop, h1, sin_t, cos_t, wavelength);
      h = h1;
    }
  }
  if (!r1.ok || !(std::abs(r1.stop_y) <= kAcceptTolerance)) return chief;
  chief.ok = true;
  chief.launch_height = h;
  chief.stop_height = r1.stop_y;
  chief.image_height = r1.image_y;
  return chief;
}

DistortionResult distortion_curve(const std::vector<lumic::JsSurface>& surfaces, double max_field,
                                  double wavelength, std::uint64_t n_points) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  DistortionResult result;
  const lumic::BuiltSystem built = lumic::build_system(surfaces);

  const double efl = lumic::paraxial_trace(surfaces, wavelength).efl;
  const double f = (std::isfinite(efl) && std::abs(efl) > 1e-6) ? efl : 50.0;
  result.efl_mm = f;

  const std::uint64_t n = std::clamp<std::uint64_t>(n_points, 5, 51);
  const double largest = max_field > 0.0 ? max_field : 1.0;
  const std::optional<std::size_t> stop = first_stop_index(surfaces);
  const double radius = stop_pupil_radius(surfaces);

  // The field points run in parallel, each into its own slot.
  result.field_angles_deg.resize(n);
  result.actual_heights_mm.resize(n);
  result.ideal_heights_mm.resize(n);
  result.distortion_pct.resize(n);
  tbb::parallel_for(std::uint64_t{0}, n, [&](std::uint64_t i) {
    const double angle = static_cast<double>(i) * largest / static_cast<double>(n - 1);
    result.field_angles_deg[i] = angle;
    if (angle == 0.0) {
      result.actual_heights_mm[i] = 0.0;
      result.ideal_heights_mm[i] = 0.0;
      result.distortion_pct[i] = 0.0;
      return;
    }
    const double ideal = f * std::tan(angle * lumic::kDegToRad);
    double actual = ideal;  // no surfaces: nothing distorts
    double percent = 0.0;
    if (built.system.size() > 0) {
      const ChiefRay chief = aim_chief_ray(built.system, stop, angle, wavelength, radius);
      actual = chief.ok ? chief.image_height : nan;
      percent = chief.ok ? (actual - ideal) / std::abs(ideal) * 100.0 : nan;
    }
    result.actual_heights_mm[i] = actual;
    result.ideal_heights_mm[i] = ideal;
    result.distortion_pct[i] = percent;
  });
  return result;
}

}  // namespace kestrum
