#pragma once
// Image-plane spots for every field and wavelength, with centroid and radii.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analysis_inputs.hpp"
#include "lumic/surface.hpp"
#include "lumic/run_control.hpp"

namespace kestrum {

struct SpotWavelength {
  std::vector<double> x, y;  // image points of the valid rays, mm
  double rms_radius = 0.0;   // about the centroid; +inf when no ray arrived
  double geometric_radius = 0.0;
  double centroid_x = 0.0;
  double centroid_y = 0.0;
  std::uint64_t n_valid = 0;
  double wavelength = 0.0;  // um
};

struct SpotField {
  double field_angle = 0.0;
  std::vector<SpotWavelength> per_wavelength;
};

struct SpotResult {
  std::vector<SpotField> fields;
};

SpotResult spot_diagram(const std::vector<lumic::JsSurface>& surfaces,
                        const std::vector<double>& fields, const std::vector<double>& wavelengths,
                        std::uint64_t n_rays, const FieldMode& mode,
                        const std::optional<std::string>& sampling, RunControl* run = nullptr);

// Centroid and radii of image points (the empty spot when there is none).
SpotWavelength spot_from_points(std::vector<double> x, std::vector<double> y, double wavelength);

}  // namespace kestrum
