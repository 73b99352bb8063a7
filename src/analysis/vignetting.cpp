#include "analysis/vignetting.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>

#include "analysis/analysis_inputs.hpp"
#include "analysis/image_rays.hpp"
#include "lumic/trace.hpp"

namespace kestrum {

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

  // Rays valid at the image for one field angle (none without surfaces).
  auto arriving = [&](double angle) -> std::uint64_t {
    if (system.size() == 0) return 0;
    const lumic::RayBundle bundle =
        lumic::make_bundle(system, "polar", count, radius, wavelength, angle);
    return count_valid_at_image(lumic::trace_bundle(system, bundle, {.image_record_only = true}));
  };

  const std::uint64_t reference =
      system.size() == 0 ? 1 : std::max<std::uint64_t>(arriving(0.0), 1);
  result.n_rays_ref = reference;
  // The field samples run in parallel, each into its own slot.
  result.field_angles_deg.resize(samples);
  result.transmission.resize(samples);
  tbb::parallel_for(std::uint64_t{0}, samples, [&](std::uint64_t i) {
    const double angle = static_cast<double>(i) * largest / static_cast<double>(samples - 1);
    result.field_angles_deg[i] = angle;
    if (angle == 0.0) {
      result.transmission[i] = 1.0;
      return;
    }
    const double share = static_cast<double>(arriving(angle)) / static_cast<double>(reference);
    result.transmission[i] = std::min(share, 1.0);
  });
  return result;
}

}  // namespace kestrum
