#pragma once
// The last gap before the image that minimises the RMS spot radius over all
// fields and wavelengths: a nine-point scan refined by Brent's method.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumic/surface.hpp"

namespace kestrum {

struct BestFocusResult {
  double best_thick = 0.0;    // mm
  double best_defocus = 0.0;  // best_thick minus the thickness as sent, mm
  double best_rms_mm = 0.0;   // mean over field-wavelength pairs; +inf when none found
};

BestFocusResult find_best_focus_rms(const std::vector<lumic::JsSurface>& surfaces,
                                    const std::vector<double>& fields,
                                    const std::vector<double>& wavelengths, double defocus_range,
                                    std::optional<double> center_thick, std::uint64_t n_rings,
                                    const std::optional<std::string>& field_type,
                                    std::optional<double> object_dist,
                                    std::optional<double> object_na);

}  // namespace kestrum
