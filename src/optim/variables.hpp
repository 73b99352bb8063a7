#pragma once
// Optimisation variables: reading the vector of variable values from a
// surface list and writing a vector into a fresh copy of it. The caller's
// list is never changed.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "optim/input_records.hpp"
#include "optim/merit.hpp"

namespace kestrum {

// A written radius of this magnitude or more makes the surface flat; a flat
// surface reads as 1e10. Thicknesses are written no thinner than 0.001 mm.
inline constexpr double kFlatRadiusFrom = 1e9;
inline constexpr double kFlatRadiusValue = 1e10;
inline constexpr double kThinnestThickness = 0.001;
// Aspheric coefficient indexes above this fail the run instead of growing the
// coefficient list without bound.
inline constexpr std::uint64_t kLargestAsphereIndex = 1000;

// The coefficient index of an "asphere_<n>" name (one leading "+", then only
// digits; anything else, or a number beyond 64 bits, reads as 0); none for
// a name without the prefix.
std::optional<std::uint64_t> asphere_index(std::string_view param);

// An independent copy of every surface with all its keys.
Surfaces clone_surfaces(const Surfaces& surfaces);

// The value of one variable (0.0 for an unrecognised name). Throws
// std::invalid_argument on an empty surface list.
double variable_value(const Surfaces& surfaces, const JsOptVar& variable);

std::vector<double> collect_variable_values(const Surfaces& surfaces,
                                            const std::vector<JsOptVar>& variables);

// Writes one value into `surfaces` in place. Throws std::invalid_argument on
// an empty list and std::out_of_range for an aspheric index above 1000.
void write_variable(Surfaces& surfaces, const JsOptVar& variable, double value);

// A copy of `surfaces` with value i written for variable i, pair by pair in
// order, over the shorter of the two lists.
Surfaces apply_variables(const Surfaces& surfaces, const std::vector<JsOptVar>& variables,
                         const std::vector<double>& values);

}  // namespace kestrum
