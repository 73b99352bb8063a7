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
  double best_thick = 0.0;    // mm; +inf when no minimum was found
  double best_defocus = 0.0;  // best_thick minus the thickness as sent, mm
  double best_rms_mm = 0.0;   // over field-wavelength pairs (root of the mean square)
  // A minimum inside the range searched, keeping rays of every pair.
  bool found = false;
  double half_range_mm = 0.0;  // half width of the last range searched
  double start_rms_mm = 0.0;   // the same merit at the thickness as sent
};

// Scans the range around `center_thick` (the thickness as sent when absent)
// and refines the best point; a best point on the edge of the range moves
// the range there with twice its width, up to six times. The answer is never
// worse than the thickness as sent; without a minimum inside, `found` is
// false and the thicknesses infinite.
BestFocusResult find_best_focus_rms(const std::vector<lumic::JsSurface>& surfaces,
                                    const std::vector<double>& fields,
                                    const std::vector<double>& wavelengths, double defocus_range,
                                    std::optional<double> center_thick, std::uint64_t n_rings,
                                    const std::optional<std::string>& field_type,
                                    std::optional<double> object_dist,
                                    std::optional<double> object_na);

}  // namespace kestrum
