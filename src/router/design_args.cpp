/*
 * Reads request keys into the records that commands compute from, each binder building on the
 * narrower one: the design on the ray set, the ray set on the field mode.
 */
#include "router/design_args.hpp"

#include <utility>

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
  set.mode = bind_field_mode(args);
  return set;
}

DesignArgs bind_design(const ArgReader& args) {
  RaySetArgs set = bind_ray_set(args);
  DesignArgs design;
  // `set` is a local used for nothing else, so its lists are moved out rather than copied.
  design.surfaces = std::move(set.surfaces);
  design.fields = std::move(set.fields);
  design.mode = set.mode;
  design.wavelengths = args.numbers("wavelengths");
  design.primary_wl_idx = args.unsigned_int("primaryWlIdx");
  return design;
}

}  // namespace kestrum
