#pragma once
// The design and spectrum keys that every optimisation and tolerancing command
// starts with.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analysis_inputs.hpp"
#include "lumic/surface.hpp"
#include "router/args.hpp"

namespace kestrum {

struct DesignArgs {
  std::vector<lumic::JsSurface> surfaces;
  std::vector<double> fields;
  std::vector<double> wavelengths;
  std::uint64_t primary_wl_idx = 0;
  FieldMode mode;  // from `fieldType`, `objectDist`, `objectNa` as the analyses read them
};

// The optional `fieldType`, `objectDist` and `objectNa` keys: angles in
// degrees unless the fields are object heights.
FieldMode bind_field_mode(const ArgReader& args);

// `surfaces`, `fields`, the field-mode keys, `wavelengths`, `primaryWlIdx`.
DesignArgs bind_design(const ArgReader& args);

// The keys a ray-set analysis reads alike: the design, its fields and how
// they are read.
struct RaySetArgs {
  std::vector<lumic::JsSurface> surfaces;
  std::vector<double> fields;
  FieldMode mode;
};

// `surfaces`, `fields`, then `fieldType`, `objectDist`, `objectNa`.
RaySetArgs bind_ray_set(const ArgReader& args);

}  // namespace kestrum
