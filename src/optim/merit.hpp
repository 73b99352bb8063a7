#pragma once
// The merit function every optimiser minimises: operand values, the default
// spot residuals and their weighted combination. Pure functions of their
// inputs; each call builds its own traced system.
//
// The spot operands count the rays the spot diagram shows: every ray that
// reaches the image, each about its field's centroid, and give the spot
// diagram's figure, the RMS radius sqrt(Σ(dx² + dy²) / rays). With the spot
// diagram's sampling an operand of one field equals its RMS at the primary
// wavelength; without one they trace the polar set below. A ray that reached the
// image in the reference design (the design a run starts from; by default
// the design evaluated) and is lost weighs 5 mm per coordinate, so vignetting
// never pays; rays lost in the reference design are left out while they stay
// lost. A field with no ray at the image in the reference design counts
// every lost ray of its bundle that way.
#include <cstdint>
#include <vector>

#include "analysis/analysis_inputs.hpp"
#include "analysis/spot_rays.hpp"
#include "lumic/surface.hpp"
#include "optim/input_records.hpp"
#include "lumic/run_control.hpp"

namespace kestrum {

using Surfaces = std::vector<lumic::JsSurface>;

// Rays requested per bundle ("polar": 41 rays) and the distance from the
// centroid a ray that misses the image counts (5/√2 in x and in y).
inline constexpr std::uint64_t kMeritRays = 64;
inline constexpr double kLostRayDeviation = 5.0;
// The wavelength used when the primary index lies outside the list, µm.
inline constexpr double kFallbackWavelength = 0.5876;

// wavelengths[index] when the index lies inside the list, else 0.5876 µm.
double primary_wavelength(const std::vector<double>& wavelengths, std::uint64_t index);

// Per field, one flag per ray of the merit's bundle: set for the rays that
// reach the image in the reference design. Empty for a field none reached.
struct CountedRays {
  std::vector<std::vector<std::uint8_t>> per_field;
};

// The merit's own pupil sampling, when the page sends none.
inline SpotSampling merit_sampling() { return {"polar", kMeritRays}; }

// Which rays the spot operands trace and count, and the run a merit's work
// counts to (none: not counted, never stopped).
struct RayChoice {
  FieldMode mode;                        // angles in degrees, or object heights
  const CountedRays* counted = nullptr;  // none: the design evaluated is its own reference
  SpotSampling sampling = merit_sampling();
  RunControl* run = nullptr;
};

// The rays of `reference` that reach the image, per field; computed once per run.
CountedRays counted_rays(const Surfaces& reference, const std::vector<double>& fields,
                         double wavelength, const FieldMode& mode,
                         const SpotSampling& sampling = merit_sampling(), RunControl* run = nullptr);

// Two entries per ray that arrives (x then y deviation from the centroid of
// the rays that arrived) or is lost from the reference set (5/√2 and 5/√2),
// rays in bundle order, fields in list order.
std::vector<double> spot_residuals(const Surfaces& surfaces, const std::vector<double>& fields,
                                   double wavelength, const RayChoice& rays = {});

// The RMS radius of spot residuals (two per ray): sqrt(Σ r² / rays), rays =
// count / 2; 0 for an empty list.
double rms_radius_of(const std::vector<double>& residuals);

// "magnification" is the paraxial lateral magnification of the object plane
// the field mode places (0 for an object at infinity), as the paraxial
// analysis gives it.
double operand_value(const Surfaces& surfaces, const std::vector<double>& fields, double wavelength,
                     const JsOperand& operand, const RayChoice& rays = {});

// weight · g^power, g the deviation of `value` from the target by direction
// ("min", "max", anything else both ways). A NaN value adds 0 under "min" and
// "max", NaN otherwise.
double operand_term(const JsOperand& operand, double value);

// Σ operand terms; with no operands the RMS radius of the spot residuals of
// every field (mm).
double merit_value(const Surfaces& surfaces, const std::vector<double>& fields, double wavelength,
                   const std::vector<JsOperand>& operands, const RayChoice& rays = {});

// The residuals damped least squares linearises, two per ray for the spot
// operands (zeros for a ray that neither arrives nor counts), so that their
// count stays the same from design to design. With no operands the spot
// residuals, proportional to the merit; otherwise their sum of
// squares is the merit: per operand in order, for "rms_spot" its spot
// residuals scaled so that their squares add up to its term, for every other
// kind one residual, the square root of its term signed like value − target.
std::vector<double> merit_residuals(const Surfaces& surfaces, const std::vector<double>& fields,
                                    double wavelength, const std::vector<JsOperand>& operands,
                                    const RayChoice& rays = {});

std::vector<double> collect_operand_values(const Surfaces& surfaces, const std::vector<double>& fields,
                                           double wavelength, const std::vector<JsOperand>& operands,
                                           const FieldMode& mode = {},
                                           const SpotSampling& sampling = merit_sampling(),
                                           RunControl* run = nullptr);

// The body of `get_operand_values`: one value per operand at the primary
// wavelength, the spot operands over the rays that reach the image.
std::vector<double> get_operand_values(const Surfaces& surfaces, const std::vector<double>& fields,
                                       const std::vector<double>& wavelengths,
                                       std::uint64_t primary_wl_idx,
                                       const std::vector<JsOperand>& operands,
                                       const FieldMode& mode = {},
                                       const SpotSampling& sampling = merit_sampling(),
                                       RunControl* run = nullptr);

}  // namespace kestrum
