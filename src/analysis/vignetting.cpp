#include "analysis/vignetting.hpp"

#include <algorithm>

#include "analysis/analysis_inputs.hpp"
#include "lumic/bundle.hpp"
#include "lumic/paraxial.hpp"
#include "lumic/trace.hpp"

namespace kestrum {
namespace {

// Appends the rays of `more` to `rays`.
void append_rays(lumic::RayBundle& rays, const lumic::RayBundle& more) {
  const auto add = [](auto& to, const auto& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  add(rays.x, more.x);
  add(rays.y, more.y);
  add(rays.z, more.z);
  add(rays.dx, more.dx);
  add(rays.dy, more.dy);
  add(rays.dz, more.dz);
  add(rays.wavelength, more.wavelength);
  add(rays.weight, more.weight);
  add(rays.valid, more.valid);
}

}  // namespace

VignettingResult vignetting_map(const std::vector<lumic::JsSurface>& surfaces, double max_field,
                                double wavelength, std::uint64_t n_rays,
                                std::uint64_t n_field_samples) {
  VignettingResult result;
  const lumic::BuiltSystem built = lumic::build_system(surfaces);
  const lumic::TracedSystem& system = built.system;
  const std::uint64_t count = std::clamp<std::uint64_t>(n_rays, 100, 500);
  const double radius = stop_pupil_radius(surfaces);
  const std::uint64_t samples = std::clamp<std::uint64_t>(n_field_samples, 5, 51);
  const double largest = max_field > 0.0 ? max_field : 1.0;

  // Every field sample's polar bundle, the axis's first, traced together in
  // one bundle (a ray's trace does not depend on the others): the rays valid
  // at the image for each angle (none without surfaces).
  std::vector<double> angles(samples);
  for (std::uint64_t i = 0; i < samples; ++i)
    angles[i] = static_cast<double>(i) * largest / static_cast<double>(samples - 1);
  std::vector<std::uint64_t> arrived(samples + 1, 0);  // [0]: the axis
  if (system.size() > 0) {
    const double pupil_z = lumic::entrance_pupil_z(system, wavelength);
    lumic::RayBundle all;
    std::vector<std::size_t> begins;
    for (std::uint64_t i = 0; i <= samples; ++i) {
      const double angle = i == 0 ? 0.0 : angles[i - 1];
      begins.push_back(all.size());
      if (i > 0 && angle == 0.0) continue;  // shown as 1 without a trace
      append_rays(all, lumic::make_bundle("polar", count, radius, wavelength, angle, pupil_z));
    }
    begins.push_back(all.size());
    const auto records =
        lumic::trace_bundle(system, all, {.parallel = true, .image_record_only = true});
    const auto& valid = records.back().valid;
    for (std::size_t i = 0; i <= samples; ++i)
      arrived[i] = static_cast<std::uint64_t>(
          std::count(valid.begin() + static_cast<std::ptrdiff_t>(begins[i]),
                      valid.begin() + static_cast<std::ptrdiff_t>(begins[i + 1]), std::uint8_t{1}));
  }

  const std::uint64_t reference = system.size() == 0 ? 1 : std::max<std::uint64_t>(arrived[0], 1);
  result.n_rays_ref = reference;
  result.field_angles_deg = angles;
  result.transmission.resize(samples);
  for (std::uint64_t i = 0; i < samples; ++i) {
    if (angles[i] == 0.0) {
      result.transmission[i] = 1.0;
      continue;
    }
    const double share = static_cast<double>(arrived[i + 1]) / static_cast<double>(reference);
    result.transmission[i] = std::min(share, 1.0);
  }
  return result;
}

}  // namespace kestrum
