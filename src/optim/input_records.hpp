#pragma once
// The optimisation and tolerancing records the page sends: one merit-function
// term, one variable, one tolerance specification. Plain values, read-only
// once built.
#include <cstdint>
#include <optional>
#include <string>

namespace kestrum {

struct JsOperand {
  std::string kind;
  std::optional<std::uint64_t> field_idx;    // index into the command's `fields`
  std::optional<std::uint64_t> surface_idx;  // index into the command's `surfaces`
  double target = 0.0;
  double weight = 1.0;
  std::uint32_t power = 2;
  std::string direction = "both";  // "both", "min" or "max"; others act as "both"
};

struct JsOptVar {
  std::uint64_t surface_idx = 0;
  std::string param;  // "radius", "thickness", "conic", "asphere_<i>"
  double min = 0.0;
  double max = 0.0;
};

struct JsTolSpec {
  std::uint64_t surface_idx = 0;
  std::string param;  // "radius", "thickness", "index_n", "decenter_x", ...
  double delta = 0.0;
  std::string name;
  bool enabled = true;
};

}  // namespace kestrum
