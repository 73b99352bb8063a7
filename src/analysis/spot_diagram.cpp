/*
 * Launches a ray bundle for a field and wavelength pair, traces it through the built system and
 * reduces the valid image points to a centroid, an RMS radius and a largest radius. spot_diagram
 * prepares the system and the ray launcher once, and the callback it hands to
 * for_each_field_and_wavelength uses both by reference. The reduction is separate in
 * spot_from_points, which needs only coordinates and a wavelength.
 */
#include "analysis/spot_diagram.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/analysis_inputs.hpp"
#include "analysis/field_wavelength_pairs.hpp"
#include "analysis/image_rays.hpp"
#include "analysis/spot_rays.hpp"
#include "lumic/trace.hpp"

namespace kestrum {
SpotWavelength spot_from_points(std::vector<double> x, std::vector<double> y, double wavelength) {
  SpotWavelength spot;
  spot.wavelength = wavelength;
  // x[i] and y[i] belong to the same ray, so both lists are cut to the shorter length and the
  // loops below stay in range.
  const std::size_t n = std::min(x.size(), y.size());
  x.resize(n);
  y.resize(n);
  spot.n_valid = n;
  // Infinite radii keep an empty spot from looking like a perfect one of radius 0, and this branch
  // avoids dividing by n = 0. The centroid stays at its default 0.
  if (n == 0) {
    spot.rms_radius = std::numeric_limits<double>::infinity();
    spot.geometric_radius = std::numeric_limits<double>::infinity();
  } else {
    double sum_x = 0.0, sum_y = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      sum_x += x[i];
      sum_y += y[i];
    }
    const double cx = sum_x / static_cast<double>(n);
    const double cy = sum_y / static_cast<double>(n);
    // Distances are taken from the centroid, hence the second pass. Points at x = 0, 0, 3 with y =
    // 0 have centroid 1 and distances 1, 1, 2, so the RMS radius is sqrt(6/3), about 1.414, and
    // the geometric radius is 2.
    double sum_sq = 0.0, largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double ex = x[i] - cx;
      const double ey = y[i] - cy;
      const double d = std::sqrt(ex * ex + ey * ey);
      sum_sq += d * d;
      largest = std::max(largest, d);
    }
    spot.centroid_x = cx;
    spot.centroid_y = cy;
    spot.rms_radius = std::sqrt(sum_sq / static_cast<double>(n));
    spot.geometric_radius = largest;
  }
  spot.x = std::move(x);
  spot.y = std::move(y);
  return spot;
}

SpotResult spot_diagram(const std::vector<lumic::JsSurface>& surfaces,
                        const std::vector<double>& fields, const std::vector<double>& wavelengths,
                        std::uint64_t n_rays, const std::optional<std::string>& field_type,
                        std::optional<double> object_dist, std::optional<double> object_na,
                        const std::optional<std::string>& sampling) {
  const lumic::BuiltSystem built = lumic::build_system(surfaces);
  // Without a sampling name the pattern is hexapolar, where the count means rings and is held to 1
  // … 10, so a request of 100 gives 10.
  const SpotSampling pupil = spot_sampling(sampling.value_or("hexapolar"), n_rays);
  const SpotRays rays(field_mode(field_type, object_dist, object_na), pupil.pattern, pupil.count,
                      stop_pupil_radius(surfaces));
  return for_each_field_and_wavelength<SpotResult>(fields, wavelengths, [&](double field,
                                                                           double wavelength) {
    const lumic::RayBundle bundle = rays.bundle(built.system, wavelength, field);
    const std::vector<lumic::SurfaceTrace> records = lumic::trace_bundle(built.system, bundle);
    ImagePoints points = valid_image_points(records);
    return spot_from_points(std::move(points.x), std::move(points.y), wavelength);
  });
}

}  // namespace kestrum
