#pragma once
// The tolerancing merit: the pooled RMS spot radius (mm) of a 41-ray polar
// bundle per field on a model of the design in which every surface is a
// sphere and small parameter changes have been applied; optionally
// re-focused by a golden-section search of the gap in front of the image.
// Independent of the optimiser's merit function.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analysis_inputs.hpp"
#include "lumic/dispersion.hpp"
#include "lumic/surface.hpp"
#include "lumic/system.hpp"
#include "optim/input_records.hpp"
#include "lumic/run_control.hpp"

namespace kestrum {

// One additive change of one surface parameter. `param` is one of "radius",
// "thickness" (mm), "index_n", "decenter_x", "decenter_y" (mm), "tilt_x",
// "tilt_y" (radians), matched exactly; any other name, or a surface index past
// the end of the list, changes nothing. Changes of one parameter add up.
struct Perturbation {
  std::string param;
  std::uint64_t surface_idx = 0;
  double value = 0.0;
};

// What a tolerancing run evaluates: the design (first surface after the
// object first, image surface last), the fields (angles in degrees, or object
// heights in mm), wavelengths in µm and the merit's options. References: the
// caller keeps the data alive.
struct ToleranceDesign {
  const std::vector<lumic::JsSurface>& surfaces;
  const std::vector<double>& fields;
  const std::vector<double>& wavelengths;
  std::uint64_t primary_wl_idx = 0;
  bool polychromatic = false;      // mean over all wavelengths when there are two or more
  bool focus_compensator = false;  // re-focus every evaluated model
  FieldMode mode{};                // how the fields are read
  // The run the merits count their work to and read the stop of (none: not
  // counted, never stops).
  RunControl* run = nullptr;
};

// The rays of each field: the polar pattern of 64 requested (41 traced).
inline constexpr std::string_view kTolerancePattern = "polar";
inline constexpr std::uint64_t kToleranceRays = 64;

// Wavelength of a glass's nominal index n_d, whose square is 0.34527376 µm².
inline constexpr double kIndexReferenceWavelength = 0.5876;
// Thinnest gap the model allows (mm): every thickness is floored to it.
inline constexpr double kMinThickness = 0.001;
// Reach of the focus search on either side of the nominal gap (mm).
inline constexpr double kFocusSearchHalfRange = 3.0;
inline constexpr int kFocusSearchIterations = 40;

// The perturbed model: Standard spheres of each surface's radius (plus its
// "radius" changes; planes beyond 1e10 mm), thicknesses floored at 0.001 mm
// in the direction of travel (−0.001 mm after an odd number of mirrors),
// "index_n" as the shift of B1 that moves n_d by exactly Δn, decenters and
// tilts in the slots.
// Glasses are resolved afresh on every call; its traces count to `run`.
lumic::TracedSystem perturbed_system(std::span<const lumic::JsSurface> surfaces,
                                     std::span<const Perturbation> perturbations,
                                     RunControl* run = nullptr);

// Pooled RMS radius sqrt(S/N) over the valid rays of every field at the last
// surface, each field about its own centroid; +infinity when no ray arrives.
// Each field's 41-ray polar bundle is the spot diagram's in the field mode
// (angles: pupil radius of the stop, aimed at the perturbed model's paraxial
// entrance pupil; object heights: the object point's cone).
// Counts its work to `run`, which may end it (RunStopped).
double tolerance_merit(const std::vector<lumic::JsSurface>& surfaces,
                       const std::vector<double>& fields, double wavelength,
                       std::span<const Perturbation> perturbations, const FieldMode& mode = {},
                       RunControl* run = nullptr);

// The B1 that moves a glass's index at 0.5876 µm by exactly `dn`.
lumic::SellmeierCoeffs shift_index(lumic::SellmeierCoeffs glass, double dn);

// The merit over the design's wavelengths: their mean when polychromatic with
// two or more of them, else the primary one (0.5876 µm when its index is
// outside the list). No focus search.
double merit_over_wavelengths(const ToleranceDesign& design,
                              std::span<const Perturbation> perturbations);

// Index of the surface whose thickness focus compensation moves: the one just
// before the first image surface; none when there is no image surface or it
// is the first surface.
std::optional<std::size_t> focus_target(std::span<const lumic::JsSurface> surfaces);

struct FocusSearch {
  double offset = 0.0;  // mm, middle of the final bracket
  double merit = 0.0;   // g(offset), evaluated once more
};

// Golden-section minimisation of g over [−3, 3] mm: two inner points, then
// exactly 40 iterations without a tolerance test, then one evaluation at the
// middle of the final bracket (43 calls of g in all). Ties and NaNs move the
// lower end.
FocusSearch golden_section_focus(const std::function<double(double)>& g);

// The merit that tolerancing reports: merit_over_wavelengths, re-focused by
// golden_section_focus when the design asks for it and has a focus target.
double compensated_merit(const ToleranceDesign& design,
                         std::span<const Perturbation> perturbations);

// A specification takes part in a run when enabled with delta > 0 (NaN: no).
bool is_active_spec(const JsTolSpec& spec);

}  // namespace kestrum
