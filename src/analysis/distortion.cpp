#include "analysis/distortion.hpp"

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

// One ray per (launch height, field angle) from (0, h, 0) along the field
// direction, apertures off, traced together.
std::vector<ProbeRay> probe(const lumic::TracedSystem& system, std::size_t stop,
                            std::span<const double> heights, std::span<const double> sin_t,
                            std::span<const double> cos_t, double wavelength) {
  const std::size_t count = heights.size();
  lumic::RayBundle rays;
  rays.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    rays.x[i] = 0.0;
    rays.y[i] = heights[i];
    rays.z[i] = 0.0;
    rays.dx[i] = 0.0;
    rays.dy[i] = sin_t[i];
    rays.dz[i] = cos_t[i];
    rays.wavelength[i] = wavelength;
    rays.weight[i] = 1.0;
    rays.valid[i] = 1;
  }
  lumic::TraceOptions options;
  options.apertures = false;
  const std::vector<lumic::SurfaceTrace> records = lumic::trace_bundle(system, rays, options);
  std::vector<ProbeRay> out(count);
  if (records.empty() || stop >= records.size()) return out;
  for (std::size_t i = 0; i < count; ++i) {
    ProbeRay& ray = out[i];
    ray.stop_y = records[stop].y[i];
    ray.image_y = records.back().y[i];
    ray.ok = records[stop].valid[i] == 1 && records.back().valid[i] == 1 &&
             std::isfinite(ray.stop_y) && std::isfinite(ray.image_y);
  }
  return out;
}

// Where one field's secant aim stands.
struct Aim {
  double sin_t = 0.0, cos_t = 0.0;
  double h0 = 0.0, h1 = 0.0, h = 0.0;
  ProbeRay r0, r1;
  int step = 0;
  bool second = false;  // the next probe is the second secant start
  bool done = false;
};

ChiefRay finish(const Aim& aim) {
  ChiefRay chief;
  if (!aim.r1.ok || !(std::abs(aim.r1.stop_y) <= kAcceptTolerance)) return chief;
  chief.ok = true;
  chief.launch_height = aim.h;
  chief.stop_height = aim.r1.stop_y;
  chief.image_height = aim.r1.image_y;
  return chief;
}

}  // namespace

std::vector<ChiefRay> aim_chief_rays(const lumic::TracedSystem& system,
                                     std::optional<std::size_t> stop,
                                     std::span<const double> fields_deg, double wavelength,
                                     double pupil_radius) {
  const std::size_t count = fields_deg.size();
  std::vector<ChiefRay> chiefs(count);
  if (system.size() == 0 || count == 0) return chiefs;
  std::vector<Aim> aims(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double theta = fields_deg[i] * lumic::kDegToRad;
    aims[i].sin_t = std::sin(theta);
    aims[i].cos_t = std::cos(theta);
  }
  std::vector<double> heights(count, 0.0), sines(count), cosines(count);
  for (std::size_t i = 0; i < count; ++i) sines[i] = aims[i].sin_t, cosines[i] = aims[i].cos_t;

  if (!stop) {
    const std::vector<ProbeRay> rays = probe(system, 0, heights, sines, cosines, wavelength);
    for (std::size_t i = 0; i < count; ++i) {
      chiefs[i].ok = rays[i].ok;
      chiefs[i].image_height = rays[i].image_y;
    }
    return chiefs;
  }

  // Secant iteration on the launch height until the ray crosses the stop on
  // the axis, every field still aiming probed in one bundle per step.
  const double start =
      pupil_radius > 0.0 && std::isfinite(pupil_radius) ? 0.01 * pupil_radius : 1.0;
  const std::vector<ProbeRay> first = probe(system, *stop, heights, sines, cosines, wavelength);
  std::vector<std::size_t> aiming;
  for (std::size_t i = 0; i < count; ++i) {
    Aim& aim = aims[i];
    aim.r0 = aim.r1 = first[i];
    aim.h1 = start;
    if (!aim.r0.ok) continue;  // lost: not aimed
    if (std::abs(aim.r0.stop_y) > kAimTolerance) {
      aim.second = true;
      aiming.push_back(i);
    } else {
      chiefs[i] = finish(aim);
    }
  }
  while (!aiming.empty()) {
    heights.clear();
    sines.clear();
    cosines.clear();
    for (std::size_t i : aiming) {
      heights.push_back(aims[i].h1);
      sines.push_back(aims[i].sin_t);
      cosines.push_back(aims[i].cos_t);
    }
    const std::vector<ProbeRay> rays = probe(system, *stop, heights, sines, cosines, wavelength);
    std::vector<std::size_t> next;
    for (std::size_t k = 0; k < aiming.size(); ++k) {
      Aim& aim = aims[aiming[k]];
      aim.r1 = rays[k];
      aim.h = aim.h1;
      if (aim.second) {
        aim.second = false;
      } else {
        ++aim.step;
      }
      bool more = aim.step < kAimSteps && aim.r1.ok && std::abs(aim.r1.stop_y) > kAimTolerance;
      if (more) {
        const double slope = (aim.r1.stop_y - aim.r0.stop_y) / (aim.h1 - aim.h0);
        const double h2 = aim.h1 - aim.r1.stop_y / slope;
        more = std::abs(slope) > 0.0 && std::isfinite(slope) && std::isfinite(h2);
        if (more) {
          aim.h0 = aim.h1;
          aim.r0 = aim.r1;
          aim.h1 = h2;
        }
      }
      if (more) {
        next.push_back(aiming[k]);
      } else {
        chiefs[aiming[k]] = finish(aim);
      }
    }
    aiming = std::move(next);
  }
  return chiefs;
}

ChiefRay aim_chief_ray(const lumic::TracedSystem& system, std::optional<std::size_t> stop,
                       double field_deg, double wavelength, double pupil_radius) {
  const double fields[] = {field_deg};
  return aim_chief_rays(system, stop, fields, wavelength, pupil_radius).front();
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

  result.field_angles_deg.resize(n);
  result.actual_heights_mm.assign(n, 0.0);
  result.ideal_heights_mm.assign(n, 0.0);
  result.distortion_pct.assign(n, 0.0);
  std::vector<double> off_axis;  // the angles with a chief ray to aim
  for (std::uint64_t i = 0; i < n; ++i) {
    const double angle = static_cast<double>(i) * largest / static_cast<double>(n - 1);
    result.field_angles_deg[i] = angle;
    if (angle != 0.0) off_axis.push_back(angle);
  }
  const std::vector<ChiefRay> chiefs =
      aim_chief_rays(built.system, stop, off_axis, wavelength, radius);
  std::size_t next = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const double angle = result.field_angles_deg[i];
    if (angle == 0.0) continue;
    const double ideal = f * std::tan(angle * lumic::kDegToRad);
    double actual = ideal;  // no surfaces: nothing distorts
    double percent = 0.0;
    if (built.system.size() > 0) {
      const ChiefRay& chief = chiefs[next];
      actual = chief.ok ? chief.image_height : nan;
      percent = chief.ok ? (actual - ideal) / std::abs(ideal) * 100.0 : nan;
    }
    ++next;
    result.actual_heights_mm[i] = actual;
    result.ideal_heights_mm[i] = ideal;
    result.distortion_pct[i] = percent;
  }
  return result;
}

}  // namespace kestrum
