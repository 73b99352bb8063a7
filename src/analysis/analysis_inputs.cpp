/*
 * Turns a request's optional arguments into settled values: without a field type the fields are
 * angles, a missing distance or NA keeps its default, and without a flagged stop surface 0 stands
 * in.
 */
#include "analysis/analysis_inputs.hpp"

namespace kestrum {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_object_height_mode(const std::optional<std::string>& field_type) {
  static constexpr std::string_view kObjectHeight = "object_height";
  // Equal lengths let the loop index both strings with one counter; "object_heights" (14
  // characters against 13) already fails here.
  if (!field_type || field_type->size() != kObjectHeight.size()) return false;
  for (std::size_t i = 0; i < kObjectHeight.size(); ++i) {
    if (ascii_lower((*field_type)[i]) != kObjectHeight[i]) return false;
  }
  return true;
}

ObjectPoint object_point(std::optional<double> object_dist, std::optional<double> object_na) {
  ObjectPoint point;
  if (object_dist) point.distance = *object_dist;
  if (object_na) point.na = *object_na;
  return point;
}

FieldMode field_mode(const std::optional<std::string>& field_type,
                     std::optional<double> object_dist, std::optional<double> object_na) {
  FieldMode mode;
  mode.object_height = is_object_height_mode(field_type);
  // In angle mode a given distance or NA is ignored and the defaults stay.
  if (mode.object_height) mode.object = object_point(object_dist, object_na);
  return mode;
}

std::optional<std::size_t> first_stop_index(const std::vector<lumic::JsSurface>& surfaces) {
  for (std::size_t i = 0; i < surfaces.size(); ++i) {
    if (surfaces[i].isSto) return i;
  }
  return std::nullopt;
}

double stop_pupil_radius(const std::vector<lumic::JsSurface>& surfaces) {
  if (surfaces.empty()) return 1.0;
  // The empty list has returned above, so index 0 exists.
  return surfaces[first_stop_index(surfaces).value_or(0)].sd;
}

}  // namespace kestrum
