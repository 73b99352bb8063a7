#pragma once
// Share of the on-axis ray count that still reaches the image, over field
// angle or object height (`mode`).
#include <cstdint>
#include <vector>

#include "analysis/analysis_inputs.hpp"
#include "lumic/surface.hpp"
#include "lumic/run_control.hpp"

namespace kestrum {

struct VignettingResult {
  std::vector<double> field_angles_deg;  // object heights in mm with object heights
  std::vector<double> transmission;  // 0 ... 1
  std::uint64_t n_rays_ref = 1;      // on-axis count at the image, at least 1
};

// Rays of each field sample's bundle (100 ... 500 requested, the polar
// pattern), and field samples (5 ... 51).
std::uint64_t vignetting_ray_count(std::uint64_t n_rays);
std::uint64_t vignetting_sample_count(std::uint64_t n_field_samples);

VignettingResult vignetting_map(const std::vector<lumic::JsSurface>& surfaces, double max_field,
                                double wavelength, std::uint64_t n_rays,
                                std::uint64_t n_field_samples, const FieldMode& mode = {},
                                RunControl* run = nullptr);

}  // namespace kestrum
