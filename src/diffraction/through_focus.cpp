/*
 * Sweeps the image distance through a symmetric defocus range and reads the tangential and
 * sagittal MTF at one frequency for each step. Inputs are first brought into usable ranges, then
 * the steps run in parallel on copies of one built system, each writing to its own slots. After
 * the loop the slots are reduced to the best focus of each curve, a cut-off and an aliasing flag.
 */
#include "diffraction/through_focus.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "analysis/analysis_inputs.hpp"
#include "diffraction/field_wavefront.hpp"
#include "diffraction/wavefront_map.hpp"
#include "lumic/psf_mtf.hpp"
#include "lumic/system.hpp"
#include "lumic/wavefront.hpp"
#include "lumic/run_control.hpp"

namespace kestrum {

// `frequencies` must ascend. Beyond its last entry the result is 0, not the last value of the
// curve.
double interpolate_mtf(std::span<const double> frequencies, std::span<const double> curve,
                       double f) {
  if (frequencies.size() < 2 || curve.size() < 2) return 0.0;
  if (f <= frequencies.front()) return curve.front();
  if (f >= frequencies.back()) return 0.0;
  const std::size_t at_or_below =
      static_cast<std::size_t>(std::upper_bound(frequencies.begin(), frequencies.end(), f) -
                               frequencies.begin());
  // The shorter list sets the last usable interval, so j + 1 is valid in both.
  const std::size_t last_start = std::min(frequencies.size(), curve.size()) - 2;
  // For frequencies 0, 10, 20, 30 and f = 15, upper_bound gives 2, so j is 1, t is 0.5 and the
  // result is the mean of curve[1] and curve[2].
  const std::size_t j = std::min(at_or_below == 0 ? 0 : at_or_below - 1, last_start);
  const double t = (f - frequencies[j]) / (frequencies[j + 1] - frequencies[j]);
  return (1.0 - t) * curve[j] + t * curve[j + 1];
}

std::optional<std::size_t> best_focus_index(std::span<const double> values) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) continue;  // a step with no figure
    // The negated comparison lets a later equal value win: 0.3, 0.5, 0.5, 0.2 gives index 2.
    if (!best || !(values[*best] > values[i])) best = i;
  }
  return best;
}

std::size_t through_focus_grid_size(std::uint64_t grid_size) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(grid_size, 8, lumic::kMaxPupilGrid));
}

std::size_t through_focus_step_count(std::uint64_t n_steps) {
  // The minimum of 5 also keeps the division by steps - 1 and the reads of the slot vectors after
  // the loop valid.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(n_steps, 5, 61));
}

ThroughFocusResult through_focus_mtf(const std::vector<lumic::JsSurface>& surfaces, double field,
                                     double wavelength, double target_frequency,
                                     double defocus_range, std::uint64_t n_steps,
                                     std::uint64_t grid_size, double f_number,
                                     const FieldMode& mode, RunControl* run) {
  const double fno = usable_f_number(f_number);
  const std::size_t n = through_focus_grid_size(grid_size);
  const std::size_t steps = through_focus_step_count(n_steps);
  // A NaN range fails the comparison too and becomes 0.2.
  const double range = defocus_range > 0.0 ? defocus_range : 0.2;

  // The surface in front of the image plane carries the image distance.
  std::optional<std::size_t> moved;
  for (std::size_t i = surfaces.size(); i-- > 0;)
    if (!surfaces[i].isImg) {
      moved = i;
      break;
    }

  ThroughFocusResult result;
  result.frequency = target_frequency;
  result.defocus_mm.resize(steps);
  result.mtf_tangential.assign(steps, 0.0);
  result.mtf_sagittal.assign(steps, 0.0);
  std::vector<double> cutoffs(steps, 0.0);
  // Chars and not vector<bool>, whose packed bits would make writes to neighbouring slots from
  // different threads a data race.
  std::vector<char> undersampled(steps, 0);
  std::vector<std::size_t> traced(steps, 0);
  // Only the image distance changes from step to step: each step copies the
  // system once built (the shapes are shared) and moves that gap. The steps
  // run in parallel, each into its own slot.
  const lumic::BuiltSystem built = lumic::build_system(surfaces, run);
  // Taken from the design as given, so every step uses the same pupil.
  const double pupil_radius = stop_pupil_radius(surfaces);
  tbb::parallel_for(std::size_t{0}, steps, [&](std::size_t i) {
    check(run);
    // A range of 0.2 with 5 steps gives -0.2, -0.1, 0, 0.1 and 0.2. An even number of steps has no
    // sample at zero defocus.
    const double defocus =
        static_cast<double>(i) * (range + range) / static_cast<double>(steps - 1) - range;
    result.defocus_mm[i] = defocus;
    if (built.system.size() == 0) return;
    lumic::TracedSystem system = built.system;
    // The offset is added to the design's own thickness, so steps do not build on each other and
    // may run in any order.
    if (moved) system.surfaces[*moved].thick = surfaces[*moved].thick + defocus;
    const lumic::PupilWavefront w = lumic::resolved_wavefront(n, [&](std::size_t grid) {
      return field_wavefront(system, grid, pupil_radius, mode, field, wavelength);
    });
    charge(run, lumic::psf_mtf_work(w.grid_size, 4));
    const lumic::PsfMtf p = lumic::psf_mtf_from_opd(w.opd, w.grid_size, 4, fno, w.wavelength,
                                                    lumic::PsfWindow::skip, n);
    // Stored before the aliasing check, so a step without a figure still reports its cut-off.
    cutoffs[i] = p.cutoff;
    undersampled[i] = w.undersampled ? 1 : 0;
    traced[i] = w.grid_size;
    // A step whose phase no grid resolves (far from focus, say) has no figure.
    if (w.undersampled) {
      result.mtf_tangential[i] = result.mtf_sagittal[i] = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    // A target above 99 % of the cut-off, or a NaN one, is read at 99 %. With a cut-off of 250, a
    // target of 300 is read at 247.5, while result.frequency still says 300.
    const double ceiling = 0.99 * p.cutoff;
    const double f =
        std::isnan(target_frequency) || ceiling < target_frequency ? ceiling : target_frequency;
    result.mtf_tangential[i] = interpolate_mtf(p.freq_cycles_mm, p.mtf_y, f);
    result.mtf_sagittal[i] = interpolate_mtf(p.freq_cycles_mm, p.mtf_x, f);
  });
  result.cutoff = cutoffs.back();  // 0 when there are no surfaces
  // Set only when every step aliases; single aliased steps show as NaN in the curves.
  result.undersampled = std::count(undersampled.begin(), undersampled.end(), 1) ==
                        static_cast<std::ptrdiff_t>(steps);
  result.traced_grid_size = *std::max_element(traced.begin(), traced.end());
  // With no usable step the best focus is NaN, which cannot be mistaken for a real position such
  // as 0.
  const auto defocus_of = [&](std::optional<std::size_t> index) {
    return index ? result.defocus_mm[*index] : std::numeric_limits<double>::quiet_NaN();
  };
  result.best_focus_t = defocus_of(best_focus_index(result.mtf_tangential));
  result.best_focus_s = defocus_of(best_focus_index(result.mtf_sagittal));
  return result;
}

}  // namespace kestrum
