#include "analysis/prescription_trace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/analysis_inputs.hpp"
#include "analysis/paraxial_rays.hpp"
#include "analysis/timing_text.hpp"
#include "lumic/bundle.hpp"
#include "lumic/system.hpp"
#include "lumic/trace.hpp"

namespace kestrum {
namespace {

// Largest semi-diameter that is finite and below 1e6, at least 1.0.
double fallback_pupil_radius(const std::vector<lumic::JsSurface>& surfaces) {
  double radius = 1.0;
  for (const auto& surface : surfaces) {
    if (std::isfinite(surface.sd) && surface.sd < 1e6) radius = std::max(radius, surface.sd);
  }
  return radius;
}

bool usable_pupil_radius(double radius) {
  return std::isfinite(radius) && radius > 0.0 && radius < 1e6;
}

// Fan of n rays across the entrance pupil in the tangential plane, parallel
// at the field angle and aimed so that the central ray passes the centre of
// the entrance pupil (pupil plane `pupil_z` behind the first vertex).
lumic::RayBundle angle_fan(std::uint64_t n, double radius, double field_deg, double wavelength,
                           double pupil_z, std::vector<double>& pupil_u) {
  const double theta = field_deg * lumic::kDegToRad;
  const double sin_t = std::sin(theta);
  const double cos_t = std::cos(theta);
  const double aim_shift = -pupil_z * sin_t / cos_t;
  lumic::RayBundle bundle;
  bundle.resize(n);
  pupil_u.resize(n);
  for (std::size_t l = 0; l < n; ++l) {
    const double u = 2.0 * static_cast<double>(l) / static_cast<double>(n - 1) - 1.0;
    pupil_u[l] = u;
    lumic::set_collimated_ray(bundle, l, 0.0, radius * u + (pupil_z == 0.0 ? 0.0 : aim_shift),
                              sin_t, cos_t, wavelength);
  }
  return bundle;
}

// True when ray l's recorded point lies on surface i: the ray met it there,
// inside its aperture or not.
bool met_surface(const lumic::TracedSystem& system, const lumic::SurfaceTrace& record,
                 std::size_t i, std::size_t l) {
  const double x = record.x[l], y = record.y[l], z = record.z[l];
  if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z))) return false;
  const lumic::Shape& shape = *system.shapes[i];
  return shape.reaches(x, y) && std::abs(z - shape.sag(x, y)) <= 1e-4;
}

// Every ray's height at each surface while it has one: where it met the
// surface (also where the aperture took it); NaN from the surface it missed,
// or from the one after its loss, on.
TraceField prescription_field(const lumic::TracedSystem& system, double field,
                              const std::vector<lumic::SurfaceTrace>& records,
                              const std::vector<double>& pupil_u) {
  constexpr double kNoHeight = std::numeric_limits<double>::quiet_NaN();
  TraceField out;
  out.angle = field;
  out.rays.resize(pupil_u.size());
  for (std::size_t l = 0; l < pupil_u.size(); ++l) {
    TracedRay& ray = out.rays[l];
    ray.pupil_u = pupil_u[l];
    ray.y.reserve(records.size());
    ray.valid_at.reserve(records.size());
    bool arriving = true;  // alive on arrival at this surface
    for (std::size_t i = 0; i < records.size(); ++i) {
      const lumic::SurfaceTrace& record = records[i];
      const bool valid = record.valid[l] == 1;
      const bool has_point = valid || (arriving && met_surface(system, record, i, l));
      ray.y.push_back(has_point ? record.y[l] : kNoHeight);
      ray.valid_at.push_back(valid);
      arriving = arriving && valid;
    }
  }
  return out;
}

}  // namespace

double prescription_pupil_radius(const std::vector<lumic::JsSurface>& surfaces, double wavelength) {
  if (surfaces.empty()) return 1.0;
  const std::optional<std::size_t> stop = first_stop_index(surfaces);
  double radius = surfaces[0].sd;
  if (stop) {
    const std::size_t k = *stop;
    // Height at the stop of a paraxial ray entering parallel to the axis at height 1.
    const std::vector<double> media = signed_media(surfaces, wavelength);
    double y = 1.0;
    double w = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      w = paraxial_bend(w, y, media[j], media[j + 1], paraxial_curvature(surfaces[j]),
                        lumic::is_mirror_name(surfaces[j].glass));
      y += (w / media[j + 1]) * surfaces[j].thick;
    }
    // Largest aperture from surface 0 to the stop.
    double largest = surfaces[k].sd;
    for (std::size_t j = 0; j <= k; ++j) {
      const double sd = surfaces[j].sd;
      if (std::isfinite(sd) && sd > 0.0 && (std::isnan(largest) || sd > largest)) largest = sd;
    }
    if (std::abs(y) > 0.001) {
      const double projected = surfaces[k].sd / y;
      radius = std::isnan(projected) ? largest : std::min(projected, largest);
    } else {
      radius = largest;
    }
  }
  return usable_pupil_radius(radius) ? radius : fallback_pupil_radius(surfaces);
}

PrescriptionTrace trace_prescription(const std::vector<lumic::JsSurface>& surfaces,
                                     const std::vector<double>& fields, double wavelength,
                                     std::uint64_t n_rays,
                                     const std::optional<std::string>& field_type,
                                     std::optional<double> object_dist,
                                     std::optional<double> object_na) {
  PrescriptionTrace result;
  lumic::BuiltSystem built = lumic::build_system(surfaces);
  if (built.system.size() == 0) {
    result.message = "No surfaces";
    return result;
  }
  result.surface_z = std::move(built.surface_z);
  result.n_surfaces = built.system.size();

  const FieldMode mode = field_mode(field_type, object_dist, object_na);
  const double radius = mode.object_height ? 0.0 : prescription_pupil_radius(surfaces, wavelength);
  const double pupil_z =
      mode.object_height ? 0.0 : lumic::entrance_pupil_z(built.system, wavelength);
  const std::uint64_t n = std::clamp<std::uint64_t>(n_rays, 3, kMaxPrescriptionRays);

  const Stopwatch stopwatch;
  result.fields.reserve(fields.size());
  std::vector<double> pupil_u;
  for (double field : fields) {
    lumic::RayBundle bundle;
    if (mode.object_height) {
      lumic::TangentialFan fan = lumic::finite_tangential_fan(
          built.system, field, mode.object.distance, mode.object.na, n, wavelength);
      bundle = std::move(fan.bundle);
      pupil_u = std::move(fan.pupil);
    } else {
      bundle = angle_fan(n, radius, field, wavelength, pupil_z, pupil_u);
    }
    const std::vector<lumic::SurfaceTrace> records = lumic::trace_bundle(built.system, bundle);
    result.fields.push_back(prescription_field(built.system, field, records, pupil_u));
  }
  const double elapsed_ms = stopwatch.elapsed_ms();

  result.message = "Traced " + std::to_string(n) + " rays x " + std::to_string(fields.size()) +
                   " fields through " + std::to_string(result.n_surfaces) + " surfaces in " +
                   fixed_decimals(elapsed_ms, 2) + "ms";
  return result;
}

}  // namespace kestrum
