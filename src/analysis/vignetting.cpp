/*
 * Measures how much of the on-axis beam still reaches the image as the field grows. Equally spaced
 * field samples and one separate axis reference are traced in parallel, and each trace is reduced
 * to a count of valid image rays. Once all counts are in, a serial pass divides them by the axis
 * count. Every bundle uses the same pattern and ray count, which is what makes the counts
 * comparable.
 */
#include "analysis/vignetting.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>

#include "analysis/analysis_inputs.hpp"
#include "analysis/image_rays.hpp"
#include "analysis/spot_rays.hpp"
#include "lumic/bundle.hpp"
#include "lumic/trace.hpp"

namespace kestrum {

std::uint64_t vignetting_ray_count(std::uint64_t n_rays) { return std::clamp<std::uint64_t>(n_rays, 100, 500); }

// The lower bound also protects vignetting_map, which divides by samples - 1.
std::uint64_t vignetting_sample_count(std::uint64_t n_field_samples) {
  return std::clamp<std::uint64_t>(n_field_samples, 5, 51);
}

VignettingResult vignetting_map(const std::vector<lumic::JsSurface>& surfaces, double max_field,
                                double wavelength, std::uint64_t n_rays,
                                std::uint64_t n_field_samples, const FieldMode& mode,
                                RunControl* run) {
  VignettingResult result;
  const lumic::BuiltSystem built = lumic::build_system(surfaces, run);
  const lumic::TracedSystem& system = built.system;
  const std::uint64_t count = vignetting_ray_count(n_rays);
  const double radius = stop_pupil_radius(surfaces);
  const std::uint64_t samples = vignetting_sample_count(n_field_samples);
  // A zero, negative or NaN maximum fails the comparison and becomes 1, so the samples always span
  // a positive range.
  const double largest = max_field > 0.0 ? max_field : 1.0;

  // The rays valid at the image for the axis ([0]) and for every field
  // sample, each traced on its own in parallel into its own slot (none
  // without surfaces).
  std::vector<double> angles(samples);
  // A maximum of 20 with 21 samples gives steps of 1. The first sample is exactly 0, which the
  // comparisons with 0.0 below rely on.
  for (std::uint64_t i = 0; i < samples; ++i)
    angles[i] = static_cast<double>(i) * largest / static_cast<double>(samples - 1);
  // Slot 0 holds the axis reference and slot i + 1 holds field sample i, hence the shifted indices
  // below.
  std::vector<std::uint64_t> arrived(samples + 1, 0);
  if (system.size() > 0) {
    const SpotRays rays(mode, "polar", count, radius);
    // Each task writes only arrived[i] and merely reads what it shares with the others, so the
    // counts need no lock.
    tbb::parallel_for(std::uint64_t{0}, samples + 1, [&](std::uint64_t i) {
      const double angle = i == 0 ? 0.0 : angles[i - 1];
      if (i > 0 && angle == 0.0) return;  // shown as 1 without a trace
      const lumic::RayBundle bundle = rays.bundle(system, wavelength, angle);
      arrived[i] =
          count_valid_at_image(lumic::trace_bundle(system, bundle, {.image_record_only = true}));
    });
  }

  // At least 1, so the division below is defined even when no axis ray arrives. Without surfaces
  // nothing was traced, and every sample off the axis comes out as 0.
  const std::uint64_t reference = system.size() == 0 ? 1 : std::max<std::uint64_t>(arrived[0], 1);
  result.n_rays_ref = reference;
  result.field_angles_deg = angles;
  result.transmission.resize(samples);
  for (std::uint64_t i = 0; i < samples; ++i) {
    if (angles[i] == 0.0) {
      result.transmission[i] = 1.0;
      continue;
    }
    // With 200 reference rays, 150 arrivals give 0.75. An off-axis field can pass more rays than
    // the axis, so 210 arrivals would give 1.05 and are capped at 1.
    const double share = static_cast<double>(arrived[i + 1]) / static_cast<double>(reference);
    result.transmission[i] = std::min(share, 1.0);
  }
  return result;
}

}  // namespace kestrum
