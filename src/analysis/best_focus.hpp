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
#include "lumic/run_control.hpp"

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

// Gaussian rings of the pupil: 3 ... 12.
std::uint32_t focus_ring_count(std::uint64_t n_rings);
// How often a search whose best point lies on the edge of its range moves
// there and doubles the range (±2 mm grows to ±128 mm).
inline constexpr std::size_t kMaxFocusWidenings = 6;
// Merits a search that finds its minimum in the range asked for evaluates at
// most: a nine-point scan, the merit at the thickness as sent, then Brent's
// method from the best scan point for at most kBrentRounds rounds. Each
// widening adds a scan of nine.
inline constexpr std::size_t kBrentRounds = 50;
inline constexpr std::size_t kMostFocusEvaluations = 9 + 1 + 1 + kBrentRounds;

// Scans the range around `center_thick` (the thickness as sent when absent)
// and refines the best point; a best point on the edge of the range moves
// the range there with twice its width, up to six times. The answer is never
// worse than the thickness as sent; without a minimum inside, `found` is
// false and the thicknesses infinite.
BestFocusResult find_best_focus_rms(const std::vector<lumic::JsSurface>& surfaces,
                                    const std::vector<double>& fields,
                                    const std::vector<double>& wavelengths, double defocus_range,
                                    std::optional<double> center_thick, std::uint64_t n_rings,
                                    const FieldMode& mode = {}, RunControl* run = nullptr);

}  // namespace kestrum
