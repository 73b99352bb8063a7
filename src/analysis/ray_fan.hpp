#pragma once
// Transverse ray aberrations: tangential and sagittal fans against their
// reference ray on the image surface.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analysis_inputs.hpp"
#include "lumic/surface.hpp"
#include "lumic/run_control.hpp"

namespace kestrum {

struct RayFanWavelength {
  std::vector<double> tan_pupil;
  std::vector<double> tan_dy;  // mm, against the tangential reference; NaN where lost
  std::vector<bool> tan_valid;
  std::vector<double> sag_pupil;
  std::vector<double> sag_dx;  // mm, against the sagittal reference; NaN where lost
  std::vector<bool> sag_valid;
  double wavelength = 0.0;  // um
};

struct RayFanField {
  double field_angle = 0.0;
  std::vector<RayFanWavelength> per_wavelength;
};

struct RayFanResult {
  std::vector<RayFanField> fields;
};

// Rays per fan: odd, 21 ... 101.
std::uint64_t ray_fan_size(std::uint64_t requested);

RayFanResult ray_fan(const std::vector<lumic::JsSurface>& surfaces,
                     const std::vector<double>& fields, const std::vector<double>& wavelengths,
                     std::uint64_t n_rays, const FieldMode& mode = {}, RunControl* run = nullptr);

}  // namespace kestrum
