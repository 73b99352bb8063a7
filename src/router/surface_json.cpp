/*
 * Converts surface records to and from JSON, and refuses malformed input with a RecordError that
 * says where the trouble lies. An element goes by its shape to the object reader or the array
 * reader, and both hand their values to `read_field`, so the two forms accept the same kinds of
 * value. They differ in what may be missing: the object form tracks the fields it has seen, the
 * array form judges by length alone. The key table, the enum and the array positions must keep one
 * common order.
 */
#include "router/surface_json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "router/args.hpp"

namespace kestrum {
namespace {

using lumic::JsSurface;
using Field = JsSurfaceField;

// Indexed by the enum's value, so a field added or moved there must be added or moved here too.
constexpr std::array<std::string_view, kJsSurfaceFieldCount> kKeys = {
    "type",      "radius",  "thick",   "glass", "sd", "isImg", "isSto",    "k",
    "asphereCoeffs", "coneAngle", "radiusX", "radiusY", "kX", "kY", "oddCoeffs"};

// Every key has a slot of its own in a small table (length, first and last
// letter tell them apart), so a key is found with one comparison.
constexpr std::size_t kKeySlots = 32;
// For example "type" gives (4 + 10 * 116 + 101) % 32 = 17. The key must not be empty, since its
// first and last letters are read.
constexpr std::size_t key_slot(std::string_view key) {
  return (key.size() + 10 * static_cast<unsigned char>(key.front()) +
          static_cast<unsigned char>(key.back())) % kKeySlots;
}
// Built at compile time; -1 marks a slot that no key uses. A new key that collides with another
// needs a different formula or table size.
constexpr std::array<int, kKeySlots> kKeyBySlot = [] {
  std::array<int, kKeySlots> slots{};
  slots.fill(-1);
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    int& slot = slots[key_slot(kKeys[i])];
    if (slot >= 0) throw "two keys share a slot";  // stops the compilation
    slot = static_cast<int>(i);
  }
  return slots;
}();

// The required fields, in the order a missing one is reported.
constexpr std::array<Field, 3> kRequired = {Field::thick, Field::glass, Field::sd};

constexpr const char* kStruct = "struct JsSurface";
constexpr const char* kStructLength = "struct JsSurface with 15 elements";
constexpr const char* kPair = "a list of two";

[[noreturn]] void wrong_kind(const char* expected, const Json& found) {
  throw RecordError(std::string("expected ") + expected + ", found " + describe_json(found));
}

// `expected` finishes the sentence, so three values in a pair read "invalid length 3, expected
// fewer elements in array".
[[noreturn]] void wrong_length(std::size_t length, const char* expected) {
  throw RecordError("invalid length " + std::to_string(length) + ", expected " + expected);
}

std::optional<double> optional_radius(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read::number(value);
}

// Accepts exactly two numbers, which the writer names power and coefficient, in that order.
std::array<double, 2> odd_pair(const Json& value) {
  if (!value.is_array()) wrong_kind(kPair, value);
  if (value.size() < 2) wrong_length(value.size(), kPair);
  if (value.size() > 2) wrong_length(value.size(), "fewer elements in array");
  std::array<double, 2> pair{};
  for (std::size_t i = 0; i < 2; ++i) {
    try {
      pair[i] = read::number(value[i]);
    } catch (const RecordError& e) {
      // The caller adds the pair's own index in front, so a bad second number in the third pair
      // reads "element 2: element 1: ...".
      throw RecordError("element " + std::to_string(i) + ": " + e.what());
    }
  }
  return pair;
}

std::vector<std::array<double, 2>> odd_pairs(const Json& value) {
  if (!value.is_array()) wrong_kind("an array", value);
  std::vector<std::array<double, 2>> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    try {
      out.push_back(odd_pair(value[i]));
    } catch (const RecordError& e) {
      throw RecordError("element " + std::to_string(i) + ": " + e.what());
    }
  }
  return out;
}

// Reads one field's value into the record (throws RecordError on a wrong kind).
void read_field(JsSurface& s, Field field, const Json& v) {
  switch (field) {
    case Field::type: s.type = read::text(v); break;
    case Field::radius: s.radius = optional_radius(v); break;
    case Field::thick: s.thick = read::number(v); break;
    case Field::glass: s.glass = read::text(v); break;
    case Field::sd: s.sd = read::number(v); break;
    case Field::isImg: s.isImg = read::flag(v); break;
    case Field::isSto: s.isSto = read::flag(v); break;
    case Field::k: s.k = read::number(v); break;
    case Field::asphereCoeffs:
      // Checked before the conversion, so a throw here leaves the record's list untouched.
      read::within_limit(v, "asphereCoeffs");
      s.asphereCoeffs = read::numbers(v);
      break;
    case Field::coneAngle: s.coneAngle = read::number(v); break;
    case Field::radiusX: s.radiusX = optional_radius(v); break;
    case Field::radiusY: s.radiusY = optional_radius(v); break;
    case Field::kX: s.kX = read::number(v); break;
    case Field::kY: s.kY = read::number(v); break;
    case Field::oddCoeffs:
      read::within_limit(v, "oddCoeffs");
      s.oddCoeffs = odd_pairs(v);
      break;
  }
}

std::string_view jssurface_key(Field field) { return kKeys[static_cast<std::size_t>(field)]; }

// Fills one record from its fields as an object form gives them, in any
// order; a field given twice keeps its last value.
class JsSurfaceFields {
 public:
  // Throws RecordError with the bare reason ("expected a number, found null").
  void set(Field field, const Json& value) {
    read_field(surface_, field, value);
    // Marked only after the read succeeded; a value that throws does not count as given.
    seen_[static_cast<std::size_t>(field)] = true;
  }
  // The record; throws RecordError "missing field '<f>'" for the first
  // required field not given.
  JsSurface finish() {
    // With both `glass` and `sd` absent, `glass` is the one reported. An absent `type` or `radius`
    // is no error here, although the array form cannot skip them.
    for (Field required : kRequired) {
      if (!seen_[static_cast<std::size_t>(required)])
        throw RecordError("missing field '" + std::string(jssurface_key(required)) + "'");
    }
    // Moves the record out, so `finish` may be called only once, after the last `set`.
    return std::move(surface_);
  }

 private:
  JsSurface surface_;
  std::array<bool, kJsSurfaceFieldCount> seen_{};
};

Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// An absent radius and an infinite one both become null, and `optional_radius` reads null back as
// absent.
Json optional_or_null(const std::optional<double>& v) {
  return v ? number_or_null(*v) : Json(nullptr);
}

}  // namespace

std::optional<JsSurfaceField> jssurface_field_id(std::string_view key) {
  // `key_slot` reads the first and last letters, which an empty key does not have.
  if (key.empty()) return std::nullopt;
  const int candidate = kKeyBySlot[key_slot(key)];
  // Sharing a slot proves nothing: "tyke" also lands in slot 17, and only the full comparison
  // tells it from "type".
  if (candidate < 0 || kKeys[static_cast<std::size_t>(candidate)] != key) return std::nullopt;
  return static_cast<Field>(candidate);
}

JsSurface jssurface_from_map(const Json& object) {
  if (!object.is_object()) wrong_kind(kStruct, object);
  JsSurfaceFields fields;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const auto field = jssurface_field_id(it.key());
    if (!field) continue;  // not a key of this record: skipped unread
    try {
      fields.set(*field, it.value());
    } catch (const RecordError& e) {
      // Names the key in front of the bare reason; the missing-field error from `finish` is raised
      // outside this block and gets no such prefix.
      throw RecordError("field '" + it.key() + "': " + e.what());
    }
  }
  return fields.finish();
}

JsSurface jssurface_from_array(const Json& list) {
  if (!list.is_array()) wrong_kind(kStructLength, list);
  // `type` may be left out only together with everything after it, and the
  // values up to `sd` are required: report the first missing one.
  constexpr std::size_t kRequiredCount = 5;
  // The reported length is also the index of the first missing value: three values give 3, the
  // place of `glass`. An empty list is reported as 1, the place of `radius`, because `type` is not
  // the one to blame.
  if (list.size() < kRequiredCount) wrong_length(std::max<std::size_t>(list.size(), 1), kStructLength);
  if (list.size() > kJsSurfaceFieldCount) wrong_length(list.size(), "fewer elements in array");
  // Positions past the end of a shorter list keep the defaults of `JsSurface`; seven values set
  // `type` to `isSto` and leave `k` onwards alone.
  JsSurface s;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The length check above keeps `i` below the field count, so the cast yields a declared field.
    const auto field = static_cast<Field>(i);
    try {
      read_field(s, field, list[i]);
    } catch (const RecordError& e) {
      throw RecordError("element " + std::to_string(i) + " (" + std::string(jssurface_key(field)) +
                        "): " + e.what());
    }
  }
  return s;
}

JsSurface read_js_surface(const Json& element) {
  if (element.is_object()) return jssurface_from_map(element);
  if (element.is_array()) return jssurface_from_array(element);
  wrong_kind(kStruct, element);
}

Json jssurface_to_json(const JsSurface& s) {
  Json out = Json::object();
  out["type"] = s.type;
  out["radius"] = optional_or_null(s.radius);
  out["thick"] = number_or_null(s.thick);
  out["glass"] = s.glass;
  out["sd"] = number_or_null(s.sd);
  out["isImg"] = s.isImg;
  out["isSto"] = s.isSto;
  out["k"] = number_or_null(s.k);
  Json asphere = Json::array();
  for (double a : s.asphereCoeffs) asphere.push_back(number_or_null(a));
  out["asphereCoeffs"] = std::move(asphere);
  out["coneAngle"] = number_or_null(s.coneAngle);
  out["radiusX"] = optional_or_null(s.radiusX);
  out["radiusY"] = optional_or_null(s.radiusY);
  out["kX"] = number_or_null(s.kX);
  out["kY"] = number_or_null(s.kY);
  Json odd = Json::array();
  // Each pair is written as a list of two, the shape `odd_pair` reads.
  for (const auto& [power, coefficient] : s.oddCoeffs)
    odd.push_back(Json::array({number_or_null(power), number_or_null(coefficient)}));
  out["oddCoeffs"] = std::move(odd);
  return out;
}

}  // namespace kestrum
