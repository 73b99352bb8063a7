#pragma once
// JSON forms of the surface record: the object and array readers, the reader
// of one element of a `surfaces` list, and the writer.
#include <cstddef>
#include <optional>
#include <string_view>

#include "lumic/surface.hpp"
#include "router/json.hpp"

namespace kestrum {

// The fifteen fields in declaration order (= array position).
enum class JsSurfaceField {
  type, radius, thick, glass, sd, isImg, isSto, k, asphereCoeffs, coneAngle,
  radiusX, radiusY, kX, kY, oddCoeffs,
};
inline constexpr std::size_t kJsSurfaceFieldCount = 15;

// The field a key names, by exact comparison; none for any other key.
std::optional<JsSurfaceField> jssurface_field_id(std::string_view key);

// Each throws RecordError with the reason ("missing field 'glass'",
// "field 'k': expected a number, found null", ...).
lumic::JsSurface jssurface_from_map(const Json& object);
lumic::JsSurface jssurface_from_array(const Json& list);
// One element of a `surfaces` list: an object or an array form. Usable as
// ArgReader::records("surfaces", read_js_surface).
lumic::JsSurface read_js_surface(const Json& element);

// All fifteen keys in order; no radius and non-finite numbers as null.
Json jssurface_to_json(const lumic::JsSurface& surface);

}  // namespace kestrum
