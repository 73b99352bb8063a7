#pragma once
// MTF at one spatial frequency as the image plane moves through focus.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "analysis/analysis_inputs.hpp"
#include "lumic/surface.hpp"
#include "lumic/run_control.hpp"

namespace kestrum {

struct ThroughFocusResult {
  std::vector<double> defocus_mm;      // -r ... +r in equal steps
  std::vector<double> mtf_tangential;  // along pupil-y frequencies
  std::vector<double> mtf_sagittal;    // along pupil-x frequencies
  double frequency = 0.0;              // the requested frequency, as received
  double best_focus_t = 0.0;  // NaN when no step has a figure
  double best_focus_s = 0.0;
  double cutoff = 0.0;  // of the last step that had surfaces; 0 when none did
  // No step has a figure: every step's phase aliases even the finest grid.
  // (A step alone that does has NaN in both MTF lists.)
  bool undersampled = false;
  // Side of the finest pupil grid traced: the requested one, or finer where
  // a step's phase needed it.
  std::size_t traced_grid_size = 0;
};

// Moves the last non-image surface's thickness through -r ... +r (r 0.2 mm
// unless positive) in 5 ... 61 steps on an 8 ... 512 grid, traced finer where
// a step's phase needs it; the MTF is read at
// the target frequency, at most 0.99 of the cut-off. `field` is in degrees, or
// an object height (mm) in object-height mode. Counts its work to `run`,
// which may end it (RunStopped).
// Side of the pupil grid asked for (8 ... 512) and steps through focus (5 ... 61).
std::size_t through_focus_grid_size(std::uint64_t grid_size);
std::size_t through_focus_step_count(std::uint64_t n_steps);

ThroughFocusResult through_focus_mtf(const std::vector<lumic::JsSurface>& surfaces, double field,
                                     double wavelength, double target_frequency,
                                     double defocus_range, std::uint64_t n_steps,
                                     std::uint64_t grid_size, double f_number,
                                     const FieldMode& mode = {}, RunControl* run = nullptr);

// Linear interpolation of `curve` over ascending `frequencies` at f: the first
// value at or below the first frequency, 0 at or beyond the last.
double interpolate_mtf(std::span<const double> frequencies, std::span<const double> curve, double f);

// Index of the largest value, NaN left out; among equal maxima the last
// wins. None when every value is NaN.
std::optional<std::size_t> best_focus_index(std::span<const double> values);

}  // namespace kestrum
