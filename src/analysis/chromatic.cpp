#include "analysis/chromatic.hpp"

#include <algorithm>
#include <cmath>

#include "analysis/analysis_inputs.hpp"
#include "analysis/paraxial_rays.hpp"
#include "analysis/spot_rays.hpp"
#include "lumic/dispersion.hpp"
#include "lumic/trace.hpp"

namespace kestrum {
namespace {


// Distance of the paraxial image of the object from the last surface before
// the image: the back focus for an object at infinity, else the image of the
// axial object point.
double image_distance(const std::vector<lumic::JsSurface>& surfaces, double wavelength,
                      const FieldMode& mode, RunControl* run) {
  if (!mode.object_height || surfaces.empty()) return lumic::paraxial_trace(surfaces, wavelength, run).bfl;
  const ParaxialRayAt out =
      ParaxialModel(surfaces, wavelength, run).marginal_leaving(mode.object, last_before_image(surfaces));
  return -out.y / out.u;
}

// Image distance at one wavelength relative to the reference; 0 where the
// paraxial image is at infinity.
double focal_shift(const std::vector<lumic::JsSurface>& surfaces, double wavelength,
                   double reference, const FieldMode& mode, RunControl* run) {
  const double distance = image_distance(surfaces, wavelength, mode, run);
  return std::isfinite(distance) ? distance - reference : 0.0;
}

// Mean image height of the rays that arrive (0 when none does).
double mean_image_y(const lumic::TracedSystem& system, const lumic::RayBundle& bundle) {
  const std::vector<lumic::SurfaceTrace> records =
      lumic::trace_bundle(system, bundle, {.image_record_only = true});
  if (records.empty()) return 0.0;
  const lumic::SurfaceTrace& image = records.back();
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < image.size(); ++i) {
    if (image.valid[i] != 1) continue;
    sum += image.y[i];
    ++count;
  }
  return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

}  // namespace

std::uint64_t colour_ray_count(std::uint64_t n_rays) { return std::clamp<std::uint64_t>(n_rays, 30, 200); }

ChromaticResult chromatic_aberration(const std::vector<lumic::JsSurface>& surfaces,
                                     const std::vector<double>& fields, std::uint64_t n_rays,
                                     const FieldMode& mode, RunControl* run) {
  ChromaticResult result;
  double reference = image_distance(surfaces, lumic::kLineD, mode, run);
  if (!std::isfinite(reference)) reference = 0.0;

  result.focal_shift_wavelengths.resize(kFocalShiftPoints);
  result.focal_shift_mm.resize(kFocalShiftPoints);
  for (int i = 0; i < kFocalShiftPoints; ++i) {
    const double wavelength = 0.4 + i * 0.3 / 39.0;
    result.focal_shift_wavelengths[i] = wavelength;
    result.focal_shift_mm[i] = focal_shift(surfaces, wavelength, reference, mode, run);
  }
  result.focus_f_mm = focal_shift(surfaces, lumic::kLineF, reference, mode, run);
  result.focus_c_mm = focal_shift(surfaces, lumic::kLineC, reference, mode, run);
  result.axial_color_mm = result.focus_f_mm - result.focus_c_mm;
  // The mean of the two shifts: how far the F and C foci sit from the d focus.
  result.secondary_spectrum_mm = 0.5 * (result.focus_f_mm + result.focus_c_mm);

  const lumic::BuiltSystem built = lumic::build_system(surfaces, run);
  const std::uint64_t count = colour_ray_count(n_rays);
  const double radius = stop_pupil_radius(surfaces);
  result.field_angles_deg = fields;
  result.lateral_color_um.reserve(fields.size());
  const SpotRays rays(mode, "polar", count, radius);
  for (double field : fields) {
    const auto bundle_at = [&](double wavelength) { return rays.bundle(built.system, wavelength, field); };
    const double y_f = mean_image_y(built.system, bundle_at(lumic::kLineF));
    const double y_c = mean_image_y(built.system, bundle_at(lumic::kLineC));
    result.lateral_color_um.push_back((y_f - y_c) * 1000.0);
  }
  return result;
}

}  // namespace kestrum
