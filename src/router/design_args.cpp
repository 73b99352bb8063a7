#include "router/design_args.hpp"

#include "router/surface_json.hpp"

namespace kestrum {

FieldMode bind_field_mode(const ArgReader& args) {
  const auto field_type = args.optional_text("fieldType");
  const auto object_dist = args.optional_number("objectDist");
  const auto object_na = args.optional_number("objectNa");
  return field_mode(field_type, object_dist, object_na);
}

RaySetArgs bind_ray_set(const ArgReader& args) {
  RaySetArgs set;
  set.surfaces = args.surfaces();
  set.fields = args.numbers("fields");
  set.field_type = args.optional_text("fieldType");
  set.object_dist = args.optional_number("objectDist");
  set.object_na = args.optional_number("objectNa");
  return set;
}

DesignArgs bind_design(const ArgReader& args) {
  DesignArgs design;
  design.surfaces = args.surfaces();
  design.fields = args.numbers("fields");
  design.wavelengths = args.numbers("wavelengths");
  design.primary_wl_idx = args.unsigned_int("primaryWlIdx");
  design.mode = bind_field_mode(args);
  return design;
}

}  // namespace kestrum
