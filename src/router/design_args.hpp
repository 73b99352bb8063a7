#pragma once
// The design and spectrum keys that every optimisation and tolerancing command
// starts with.
#include <cstdint>
#include <vector>

#include "lumic/surface.hpp"
#include "router/args.hpp"

namespace kestrum {

struct DesignArgs {
  std::vector<lumic::JsSurface> surfaces;
  std::vector<double> fields;
  std::vector<double> wavelengths;
  std::uint64_t primary_wl_idx = 0;
};

DesignArgs bind_design(const ArgReader& args);

}  // namespace kestrum
