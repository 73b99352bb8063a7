#include "router/design_args.hpp"

#include "router/surface_json.hpp"

namespace kestrum {

DesignArgs bind_design(const ArgReader& args) {
  DesignArgs design;
  design.surfaces = args.surfaces();
  design.fields = args.numbers("fields");
  design.wavelengths = args.numbers("wavelengths");
  design.primary_wl_idx = args.unsigned_int("primaryWlIdx");
  return design;
}

}  // namespace kestrum
