/*
 * Maps named variables onto fields of a surface list. variable_value and write_variable recognise
 * the same names and find their surface through target_surface, so a vector read by
 * collect_variable_values can be written back by apply_variables with the same variable list.
 * Writing clamps or flattens some values, so what is read back can differ from what was written.
 */
#include "optim/variables.hpp"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <stdexcept>
#include <string>

namespace kestrum {
namespace {

constexpr std::string_view kAspherePrefix = "asphere_";

std::size_t target_surface(const Surfaces& surfaces, const JsOptVar& variable) {
  if (surfaces.empty()) {
    throw std::invalid_argument("variable '" + variable.param + "' on an empty surface list");
  }
  // An index past the end means the last surface: 9 in a list of 4 gives 3. The test above keeps
  // size() − 1 from wrapping.
  return static_cast<std::size_t>(std::min<std::uint64_t>(variable.surface_idx, surfaces.size() - 1));
}

}  // namespace

std::optional<std::uint64_t> asphere_index(std::string_view param) {
  if (param.substr(0, kAspherePrefix.size()) != kAspherePrefix) return std::nullopt;
  std::string_view digits = param.substr(kAspherePrefix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  // from_chars alone would read "12x" as 12; this check makes it 0, as it does "-2".
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t index = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return index;
}

Surfaces clone_surfaces(const Surfaces& surfaces) { return surfaces; }

double variable_value(const Surfaces& surfaces, const JsOptVar& variable) {
  const lumic::JsSurface& s = surfaces[target_surface(surfaces, variable)];
  const std::string& param = variable.param;
  if (param == "radius") return s.radius.value_or(kFlatRadiusValue);
  if (param == "thickness") return s.thick;
  if (param == "conic") return s.k;
  if (const auto n = asphere_index(param)) {
    // A coefficient beyond the stored list reads as 0 without growing the list.
    return *n < s.asphereCoeffs.size() ? s.asphereCoeffs[static_cast<std::size_t>(*n)] : 0.0;
  }
  return 0.0;
}

std::vector<double> collect_variable_values(const Surfaces& surfaces,
                                            const std::vector<JsOptVar>& variables) {
  std::vector<double> values;
  values.reserve(variables.size());
  for (const JsOptVar& variable : variables) values.push_back(variable_value(surfaces, variable));
  return values;
}

void write_variable(Surfaces& surfaces, const JsOptVar& variable, double value) {
  const std::string& param = variable.param;
  const std::optional<std::uint64_t> n = asphere_index(param);
  // Unknown names leave before target_surface, so they do not throw even on an empty list, unlike
  // in variable_value.
  if (param != "radius" && param != "thickness" && param != "conic" && !n) return;
  lumic::JsSurface& s = surfaces[target_surface(surfaces, variable)];
  if (param == "radius") {
    // A flat surface reads as 1e10, which is not below 1e9 here and so stays flat when written
    // back.
    if (std::abs(value) < kFlatRadiusFrom) {
      s.radius = value;
    } else {
      s.radius.reset();  // also for NaN
    }
  } else if (param == "thickness") {
    // std::max would hand a NaN first argument back, hence the separate test.
    s.thick = std::isnan(value) ? kThinnestThickness : std::max(value, kThinnestThickness);
  } else if (param == "conic") {
    s.k = value;
  } else {
    if (*n > kLargestAsphereIndex) {
      throw std::out_of_range("asphere index " + std::to_string(*n) + " out of range");
    }
    const auto index = static_cast<std::size_t>(*n);
    // Writing index 4 into a list of 2 makes it 5 long, with entries 2 and 3 zero.
    if (s.asphereCoeffs.size() <= index) s.asphereCoeffs.resize(index + 1, 0.0);
    s.asphereCoeffs[index] = value;
  }
}

Surfaces apply_variables(const Surfaces& surfaces, const std::vector<JsOptVar>& variables,
                         const std::vector<double>& values) {
  Surfaces out = clone_surfaces(surfaces);
  const std::size_t count = std::min(variables.size(), values.size());
  // Done in order, so when two variables meet on one field, also through clamping, the later value
  // stays.
  for (std::size_t i = 0; i < count; ++i) write_variable(out, variables[i], values[i]);
  return out;
}

}  // namespace kestrum
