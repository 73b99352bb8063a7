#include "analysis/distortion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/analysis_inputs.hpp"
#include "analysis/paraxial_rays.hpp"
#include "lumic/paraxial.hpp"
#include "lumic/trace.hpp"

namespace kestrum {
namespace {

constexpr double kAimTolerance = 1e-9;     // mm at the stop
constexpr double kAcceptTolerance = 1e-6;  // mm: beyond this the ray is not the chief ray

// How a chief ray leaves: along a field angle from the plane of surface 0,
// or from an object point; either way it crosses that plane at the launch
// height being aimed.
struct Launch {
  bool from_object = false;
  double sin_t = 0.0, cos_t = 1.0;  // field angle
  double h = 0.0, d = 0.0;          // object point (0, h, -d)

  void direction(double launch_height, double& dy, double& dz) const {
    if (!from_object) {
      dy = sin_t;
      dz = cos_t;
      return;
    }
    const double rise = launch_height - h;
    const double length = std::hypot(rise, d);
    dy = rise / length;
    dz = d / length;
  }
};

struct ProbeRay {
  bool ok = false;
  double stop_y = 0.0;
  double image_y = 0.0;
};

// One ray per (launch height, launch) from (0, h, 0), apertures off, traced
// together.
std::vector<ProbeRay> probe(const lumic::TracedSystem& system, std::size_t stop,
                            std::span<const double> heights, std::span<const Launch* const> launches,
                            double wavelength) {
  const std::size_t count = heights.size();
  lumic::RayBundle rays;
  rays.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    rays.x[i] = 0.0;
    rays.y[i] = heights[i];
    rays.z[i] = 0.0;
    rays.dx[i] = 0.0;
    launches[i]->direction(heights[i], rays.dy[i], rays.dz[i]);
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
  Launch launch;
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

// First launch height of an object point's chief ray: where the line from
// the object point to the paraxial entrance-pupil centre crosses surface 0,
// the line the spot diagram centres its cone on.
double object_first_height(double h, double d, double pupil_z) {
  const double depth = d + pupil_z;
  if (!(depth > 0.0) || !std::isfinite(depth)) return h;
  return h * pupil_z / depth;
}

}  // namespace

std::vector<ChiefRay> aim_chief_rays(const lumic::TracedSystem& system,
                                     std::optional<std::size_t> stop,
                                     std::span<const double> fields, double wavelength,
                                     double pupil_radius, const FieldMode& mode) {
  const std::size_t count = fields.size();
  std::vector<ChiefRay> chiefs(count);
  if (system.size() == 0 || count == 0) return chiefs;
  std::vector<Aim> aims(count);
  const double pupil_z = mode.object_height && stop && *stop > 0
                             ? lumic::entrance_pupil_z(system, wavelength)
                             : 0.0;
  std::vector<double> heights(count, 0.0);
  std::vector<const Launch*> launches(count);
  for (std::size_t i = 0; i < count; ++i) {
    Launch& launch = aims[i].launch;
    if (mode.object_height) {
      launch.from_object = true;
      launch.h = fields[i];
      launch.d = mode.object.distance;
      heights[i] = stop && *stop == 0 ? 0.0 : object_first_height(launch.h, launch.d, pupil_z);
    } else {
      const double theta = fields[i] * lumic::kDegToRad;
      launch.sin_t = std::sin(theta);
      launch.cos_t = std::cos(theta);
    }
    launches[i] = &launch;
  }

  if (!stop) {
    const std::vector<ProbeRay> rays = probe(system, 0, heights, launches, wavelength);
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
  const std::vector<ProbeRay> first = probe(system, *stop, heights, launches, wavelength);
  std::vector<std::size_t> aiming;
  for (std::size_t i = 0; i < count; ++i) {
    Aim& aim = aims[i];
    aim.r0 = aim.r1 = first[i];
    aim.h0 = aim.h = heights[i];
    aim.h1 = heights[i] + start;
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
    launches.clear();
    for (std::size_t i : aiming) {
      heights.push_back(aims[i].h1);
      launches.push_back(&aims[i].launch);
    }
    const std::vector<ProbeRay> rays = probe(system, *stop, heights, launches, wavelength);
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
                       double field, double wavelength, double pupil_radius,
                       const FieldMode& mode) {
  const double fields[] = {field};
  return aim_chief_rays(system, stop, fields, wavelength, pupil_radius, mode).front();
}

std::uint64_t distortion_point_count(std::uint64_t n_points) { return std::clamp<std::uint64_t>(n_points, 5, 51); }

DistortionResult distortion_curve(const std::vector<lumic::JsSurface>& surfaces, double max_field,
                                  double wavelength, std::uint64_t n_points,
                                  const FieldMode& mode, RunControl* run) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  DistortionResult result;
  const lumic::BuiltSystem built = lumic::build_system(surfaces, run);

  const double efl = lumic::paraxial_trace(surfaces, wavelength, run).efl;
  const double f = (std::isfinite(efl) && std::abs(efl) > 1e-6) ? efl : 50.0;
  result.efl_mm = f;

  const std::uint64_t n = distortion_point_count(n_points);
  const double largest = max_field > 0.0 ? max_field : 1.0;
  const std::optional<std::size_t> stop = first_stop_index(surfaces);
  const double radius = stop_pupil_radius(surfaces);

  // The paraxial chief ray in the image plane, per unit of tan(field angle)
  // or of object height: paraxial heights are linear in either. It crosses
  // the stop's centre (without a stop, the vertex of surface 0, as the real
  // one does).
  double paraxial_per_unit = 0.0;
  if (!surfaces.empty()) {
    const ParaxialModel model(surfaces, wavelength, run);
    const std::size_t aim_at = stop.value_or(0);
    const ParaxialRayAt chief = mode.object_height
                                    ? model.chief_from_object(aim_at, 1.0, mode.object.distance)
                                    : model.chief_from_infinity(aim_at, 1.0);
    paraxial_per_unit = model.last_height(chief);
  }

  result.field_angles_deg.resize(n);
  result.actual_heights_mm.assign(n, 0.0);
  result.ideal_heights_mm.assign(n, 0.0);
  result.distortion_pct.assign(n, 0.0);
  std::vector<double> off_axis;  // the fields with a chief ray to aim
  for (std::uint64_t i = 0; i < n; ++i) {
    const double field = static_cast<double>(i) * largest / static_cast<double>(n - 1);
    result.field_angles_deg[i] = field;
    if (field != 0.0) off_axis.push_back(field);
  }
  const std::vector<ChiefRay> chiefs =
      aim_chief_rays(built.system, stop, off_axis, wavelength, radius, mode);
  std::size_t next = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const double field = result.field_angles_deg[i];
    if (field == 0.0) continue;
    const double unit = mode.object_height ? field : std::tan(field * lumic::kDegToRad);
    double ideal = paraxial_per_unit * unit;
    double actual = ideal;
    double percent = 0.0;
    if (built.system.size() > 0) {
      const ChiefRay& chief = chiefs[next];
      actual = chief.ok ? chief.image_height : nan;
      // Relative to the signed ideal height, so that an inverted image's
      // barrel is negative as an upright one's is.
      percent = chief.ok ? (actual - ideal) / ideal * 100.0 : nan;
    } else {
      // No surfaces: nothing distorts.
      ideal = actual = mode.object_height ? field : f * unit;
    }
    ++next;
    result.actual_heights_mm[i] = actual;
    result.ideal_heights_mm[i] = ideal;
    result.distortion_pct[i] = percent;
  }
  return result;
}

}  // namespace kestrum
