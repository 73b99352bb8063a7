/*
 * Launches a tangential and a sagittal fan for each field and wavelength, traces both, and reduces
 * the last surface's hits to offsets from a reference ray. Fields given as angles use parallel
 * rays, shifted so that the fan centre heads for the stop; object heights use cones from a point
 * at a finite distance. Each wavelength is aimed and referenced by itself, so a sideways shift
 * between colours does not show in the offsets.
 */
#include "analysis/ray_fan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "analysis/analysis_inputs.hpp"
#include "analysis/field_wavelength_pairs.hpp"
#include "lumic/bundle.hpp"
#include "lumic/trace.hpp"

namespace kestrum {
namespace {

struct FieldDirection {
  double sin_t = 0.0;
  double cos_t = 1.0;
};

// A bundle of rays at one wavelength, all along the field direction.
lumic::RayBundle parallel_rays(const std::vector<double>& xs, const std::vector<double>& ys,
                               FieldDirection dir, double wavelength) {
  lumic::RayBundle bundle;
  bundle.resize(xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i)
    lumic::set_collimated_ray(bundle, i, xs[i], ys[i], dir.sin_t, dir.cos_t, wavelength);
  return bundle;
}

// Launch-height offset that brings the centre of the fans onto the axis at the
// aiming surface: one secant step from launch heights 0 and 1, traced with
// the apertures off. 0 when an aiming ray is lost or the step is degenerate.
double chief_offset(const lumic::TracedSystem& system, std::size_t aim_surface, FieldDirection dir,
                    double wavelength) {
  if (aim_surface >= system.size()) return 0.0;
  // Ray 0 starts at height 0 and ray 1 at height 1, so the difference of their stop heights is the
  // slope of the secant.
  const lumic::RayBundle aiming = parallel_rays({0.0, 0.0}, {0.0, 1.0}, dir, wavelength);
  lumic::TraceOptions options;
  // A field that needs a large shift could lose these trial rays at a rim before the shift is
  // known.
  options.apertures = false;
  const std::vector<lumic::SurfaceTrace> records = lumic::trace_bundle(system, aiming, options);
  const lumic::SurfaceTrace& at_stop = records[aim_surface];
  if (at_stop.valid[0] != 1 || at_stop.valid[1] != 1) return 0.0;
  const double h0 = at_stop.y[0];
  const double h1 = at_stop.y[1];
  // Written as a negated comparison so that a NaN difference also ends here.
  if (!(std::abs(h1 - h0) >= 1e-10)) return 0.0;
  // Stop heights of 2.0 and 2.5 give -2.0 / 0.5 = -4: launched at -4, a linear system would put
  // the ray at 2.0 - 4 * 0.5 = 0.
  const double offset = -h0 / (h1 - h0);
  return std::isfinite(offset) ? offset : 0.0;
}

// Offsets of every ray from the reference: the middle ray when it arrived,
// else the mean of the rays that arrived, else 0. A ray that did not arrive
// has no offset (NaN).
void reduce_fan(std::span<const double> coord, std::span<const std::uint8_t> valid,
                std::vector<double>& offsets, std::vector<bool>& flags) {
  const std::size_t n = std::min(coord.size(), valid.size());
  // For n = 21 this is ray 10, whose pupil coordinate is 2 * 10 / 20 - 1 = 0. With n = 0 the
  // subtraction wraps, which is why n is tested before the index is used.
  const std::size_t middle = (n - 1) / 2;
  double reference = 0.0;
  if (n > 0 && valid[middle] == 1) {
    reference = coord[middle];
  } else {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (valid[i] != 1) continue;
      sum += coord[i];
      ++count;
    }
    // With no arrivals the reference stays 0, but then every offset is NaN anyway.
    if (count > 0) reference = sum / static_cast<double>(count);
  }
  offsets.resize(n);
  flags.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    flags[i] = valid[i] == 1;
    offsets[i] = flags[i] ? coord[i] - reference : std::numeric_limits<double>::quiet_NaN();
  }
}

}  // namespace

std::uint64_t ray_fan_size(std::uint64_t requested) {
  if (requested < 22) return 21;
  // Setting the lowest bit makes an even count odd, so that a ray sits at the pupil centre: 22
  // becomes 23 and 100 becomes 101. The cap of 101 is odd already, so it cannot be exceeded.
  return std::min<std::uint64_t>(requested, 101) | 1u;
}

RayFanResult ray_fan(const std::vector<lumic::JsSurface>& surfaces,
                     const std::vector<double>& fields, const std::vector<double>& wavelengths,
                     std::uint64_t n_rays, const std::optional<std::string>& field_type,
                     std::optional<double> object_dist, std::optional<double> object_na) {
  const lumic::BuiltSystem built = lumic::build_system(surfaces);
  const lumic::TracedSystem& system = built.system;
  const std::size_t n = ray_fan_size(n_rays);
  const FieldMode mode = field_mode(field_type, object_dist, object_na);
  const double radius = stop_pupil_radius(surfaces);
  // Without a marked stop the middle of the list is aimed at; an empty list gives 0, which
  // chief_offset answers with no shift.
  const std::size_t aim_surface = first_stop_index(surfaces).value_or(surfaces.size() / 2);

  std::vector<double> pupil(n);
  for (std::size_t k = 0; k < n; ++k) {
    pupil[k] = 2.0 * static_cast<double>(k) / static_cast<double>(n - 1) - 1.0;
  }

  return for_each_field_and_wavelength<RayFanResult>(fields, wavelengths, [&](double field,
                                                                             double wavelength) {
    RayFanWavelength fan;
    fan.wavelength = wavelength;
    fan.tan_pupil = pupil;
    fan.sag_pupil = pupil;

    lumic::RayBundle tangential, sagittal;
    if (mode.object_height) {
      tangential = lumic::finite_tangential_fan(system, field, mode.object.distance, mode.object.na,
                                                n, wavelength)
                       .bundle;
      sagittal = lumic::finite_sagittal_fan(system, field, mode.object.distance, mode.object.na, n,
                                            wavelength);
    } else {
      const double theta = field * lumic::kDegToRad;
      const FieldDirection dir{std::sin(theta), std::cos(theta)};
      // On the axis the shift is taken as exactly 0, which saves the aiming trace and keeps the
      // fan centred.
      const double d =
          std::abs(field) <= 1e-9 ? 0.0 : chief_offset(system, aim_surface, dir, wavelength);
      std::vector<double> xs(n), ys(n);
      for (std::size_t k = 0; k < n; ++k) {
        xs[k] = 0.0;
        // The shift moves the whole fan without changing its width.
        ys[k] = radius * pupil[k] + d;
      }
      tangential = parallel_rays(xs, ys, dir, wavelength);
      // The tangential bundle is already built, so the two arrays can be refilled. Every sagittal
      // ray keeps the height d, which gives both fans the same central ray.
      for (std::size_t k = 0; k < n; ++k) {
        xs[k] = radius * pupil[k];
        ys[k] = d;
      }
      sagittal = parallel_rays(xs, ys, dir, wavelength);
    }

    // Unlike the aiming rays, the fans are traced with the default options.
    const std::vector<lumic::SurfaceTrace> tan_records = lumic::trace_bundle(system, tangential);
    const std::vector<lumic::SurfaceTrace> sag_records = lumic::trace_bundle(system, sagittal);
    if (tan_records.empty()) {
      // No records at all means no surface was traced: offsets are 0 here rather than NaN, so the
      // flags have to be consulted.
      fan.tan_dy.assign(n, 0.0);
      fan.tan_valid.assign(n, false);
    } else {
      reduce_fan(tan_records.back().y, tan_records.back().valid, fan.tan_dy, fan.tan_valid);
    }
    if (sag_records.empty()) {
      fan.sag_dx.assign(n, 0.0);
      fan.sag_valid.assign(n, false);
    } else {
      reduce_fan(sag_records.back().x, sag_records.back().valid, fan.sag_dx, fan.sag_valid);
    }
    return fan;
  });
}

}  // namespace kestrum
