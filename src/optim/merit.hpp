#pragma once
// The merit function every optimiser minimises: operand values, the default
// spot residuals and their weighted combination. Pure functions of their
// inputs; each call builds its own traced system.
#include <cstdint>
#include <vector>

#include "lumic/surface.hpp"
#include "optim/input_records.hpp"

namespace kestrum {

using Surfaces = std::vector<lumic::JsSurface>;

// Rays requested per bundle ("polar": 41 rays) and the deviation recorded for
// each coordinate of a ray that misses the image.
inline constexpr std::uint64_t kMeritRays = 64;
inline constexpr double kLostRayDeviation = 5.0;
// The wavelength used when the primary index lies outside the list, µm.
inline constexpr double kFallbackWavelength = 0.5876;

// wavelengths[index] when the index lies inside the list, else 0.5876 µm.
double primary_wavelength(const std::vector<double>& wavelengths, std::uint64_t index);

// Two entries per ray (x then y deviation from the field's centroid; 5.0 and
// 5.0 for a lost ray), rays in bundle order, fields in list order.
std::vector<double> spot_residuals(const Surfaces& surfaces, const std::vector<double>& fields,
                                   double wavelength);

// sqrt(Σ r² / count); 0 for an empty list.
double rms_of(const std::vector<double>& residuals);

double operand_value(const Surfaces& surfaces, const std::vector<double>& fields, double wavelength,
                     const JsOperand& operand);

// weight · g^power, g the deviation of `value` from the target by direction
// ("min", "max", anything else both ways). A NaN value adds 0 under "min" and
// "max", NaN otherwise.
double operand_term(const JsOperand& operand, double value);

// Σ operand terms; with no operands the RMS of the default spot residuals (mm).
double merit_value(const Surfaces& surfaces, const std::vector<double>& fields, double wavelength,
                   const std::vector<JsOperand>& operands);

std::vector<double> collect_operand_values(const Surfaces& surfaces, const std::vector<double>& fields,
                                           double wavelength, const std::vector<JsOperand>& operands);

// The body of `get_operand_values`: one value per operand at the primary wavelength.
std::vector<double> get_operand_values(const Surfaces& surfaces, const std::vector<double>& fields,
                                       const std::vector<double>& wavelengths,
                                       std::uint64_t primary_wl_idx,
                                       const std::vector<JsOperand>& operands);

}  // namespace kestrum
