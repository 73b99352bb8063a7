#pragma once
// The last gap before the image that minimises the RMS spot radius over all
// fields and wavelengths: a nine-point scan refined by Brent's method.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analysis_inputs.hpp"
#include "lumic/surface.hpp"
#include "run/run_control.hpp"

namespace kestrum {

struct BestFocusResult {
  double best_thick = 0.0;    // mm
  double best_defocus = 0.0;  // best_thick minus the thickness as sent, mm
  double best_rms_mm = 0.0;   // mean over field-wavelength pairs; +inf when none found
};

// Gaussian rings of the pupil: 3 ... 12.
std::uint32_t focus_ring_count(std::uint64_t n_rings);
// Merits the search evaluates at most: a nine-point scan, then Brent's method
// from the best of them for at most kBrentRounds rounds.
inline constexpr std::size_t kBrentRounds = 50;
inline constexpr std::size_t kMostFocusEvaluations = 9 + 1 + kBrentRounds;

BestFocusResult find_best_focus_rms(const std::vector<lumic::JsSurface>& surfaces,
                                    const std::vector<double>& fields,
                                    const std::vector<double>& wavelengths, double defocus_range,
                                    std::optional<double> center_thick, std::uint64_t n_rings,
                                    const FieldMode& mode = {}, RunControl* run = nullptr);

}  // namespace kestrum
