/*
 * Turns elements of a request into typed records, and the optimiser's results back into JSON
 * trees. One generic routine, `read_record`, walks an element in object or array form and, guided
 * by the constant `Layout` of the record, hands each value with its position to that layout's
 * `store` function. The small converters check the JSON type there; a mismatch is thrown as
 * RecordError and abandons the half-filled record. Calls share nothing but the constant layouts.
 * The writers build ordered trees, so the order of their assignments is the order of the keys.
 */
#include "router/optim_json.hpp"

#include <array>
#include <limits>
#include <string_view>

#include "router/args.hpp"
#include "router/surface_json.hpp"

namespace kestrum {
namespace {

// ---- reader messages ---------------------------------------------------------
// These records speak the messages of a general JSON reader: "invalid type:
// <what was found>, expected <expectation>", "invalid value: ...", "invalid
// length ..." and "missing field `key`".

// A string as a quoted, escaped literal: "a\"b".
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (static_cast<unsigned char>(c) >= 0x10) out += hex[static_cast<unsigned char>(c) >> 4];
          out += hex[static_cast<unsigned char>(c) & 0xf];
          out += "}";
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// What a JSON value is, in the reader's words.
std::string found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    // Unsigned and signed integers are read apart, because a number above the signed 64-bit
    // maximum would print as negative through int64_t.
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + write_json(value) + "`";
    case Json::value_t::string: return "string " + quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
    // A byte list the request reader has packed into binary is still reported as the sequence it
    // was in the request.
    case Json::value_t::binary: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unit value";
  }
}

// Being noreturn, this and its two siblings can end a function that returns a value, as in
// `record_unsigned` and `read_record`.
[[noreturn]] void invalid_type(const Json& value, const char* expected) {
  throw RecordError("invalid type: " + found(value) + ", expected " + expected);
}

[[noreturn]] void invalid_value(const Json& value, const char* expected) {
  throw RecordError("invalid value: " + found(value) + ", expected " + expected);
}

[[noreturn]] void invalid_length(std::size_t length, const char* expected) {
  throw RecordError("invalid length " + std::to_string(length) + ", expected " + expected);
}

std::string text(const Json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

// Whole numbers are accepted too, so 3 reads as 3.0; integers beyond 2^53 may be rounded. Null is
// a wrong type here.
double f64(const Json& v) {
  if (!v.is_number()) invalid_type(v, "f64");
  return v.get<double>();
}

// An integer that `unsigned_within` turns down is reported as a wrong value, anything else as a
// wrong type: text given for a u32 yields "invalid type: string ..., expected u32". The narrowing
// cast in `u32` relies on `largest` being respected.
std::uint64_t record_unsigned(const Json& v, const char* expected, std::uint64_t largest) {
  if (const auto read = unsigned_within(v, largest)) return *read;
  if (v.is_number_integer()) invalid_value(v, expected);
  invalid_type(v, expected);
}

std::uint64_t usize(const Json& v) {
  return record_unsigned(v, "usize", std::numeric_limits<std::uint64_t>::max());
}

std::uint32_t u32(const Json& v) {
  return static_cast<std::uint32_t>(record_unsigned(v, "u32", std::numeric_limits<std::uint32_t>::max()));
}

// Null counts as no value, which lets an array leave this position empty and still fill later
// ones.
std::optional<std::uint64_t> optional_usize(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return usize(v);
}

bool boolean(const Json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

// ---- the records ---------------------------------------------------------------

// One record's layout: its keys by array position, how many leading values
// are required, and how a value at each position is stored.
template <class Record, std::size_t N>
struct Layout {
  const char* name;         // "struct JsOperand"
  const char* with_length;  // "struct JsOperand with 7 elements"
  // The index of a key here is both its position in the array form and the `position` given to
  // `store`, so the two must be reordered together.
  std::array<std::string_view, N> keys;
  // Required keys come first, so the array form can check them by its length alone.
  std::size_t required;  // leading keys that must be present
  void (*store)(Record&, std::size_t position, const Json& value);
};

// Object form: the record's keys in the order they stand in the request, then
// the first missing required key. Array form: the values by position, then the
// length.
template <class Record, std::size_t N>
Record read_record(const Json& element, const Layout<Record, N>& layout) {
  // Optional fields that are absent keep what the record's own construction gave them.
  Record record;
  if (element.is_object()) {
    std::array<bool, N> seen{};
    for (auto it = element.begin(); it != element.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        // Keys the layout doesn't know match nothing and are ignored. A bad value throws during
        // this walk, so it is reported ahead of a missing key.
        if (layout.keys[i] != it.key()) continue;
        layout.store(record, i, it.value());
        seen[i] = true;
      }
    }
    for (std::size_t i = 0; i < layout.required; ++i) {
      if (!seen[i]) throw RecordError("missing field `" + std::string(layout.keys[i]) + "`");
    }
    return record;
  }
  if (element.is_array()) {
    const std::size_t length = element.size();
    // Values are stored before the length is judged, so a bad value is reported first. The bound
    // keeps `store` from seeing a position past its last field: eight values for a JsOperand store
    // seven, then fail with "invalid length 8".
    for (std::size_t i = 0; i < std::min(length, N); ++i) layout.store(record, i, element[i]);
    if (length < layout.required) invalid_length(length, layout.with_length);
    if (length > N) invalid_length(length, "fewer elements in array");
    return record;
  }
  invalid_type(element, layout.name);
}

// Only `kind` is required, so a one-element array is enough. The two indices accept null; every
// other field refuses it.
const Layout<JsOperand, 7> kOperand{
    "struct JsOperand", "struct JsOperand with 7 elements",
    {"kind", "field_idx", "surface_idx", "target", "weight", "power", "direction"}, 1,
    [](JsOperand& r, std::size_t position, const Json& v) {
      switch (position) {
        case 0: r.kind = text(v); break;
        case 1: r.field_idx = optional_usize(v); break;
        case 2: r.surface_idx = optional_usize(v); break;
        case 3: r.target = f64(v); break;
        case 4: r.weight = f64(v); break;
        case 5: r.power = u32(v); break;
        // The default branch is the last position, since `read_record` passes none at or beyond N.
        // A field added at the end needs its own case here, or it would overwrite this one.
        default: r.direction = text(v); break;
      }
    }};

// All four are required, so the array form must hold exactly four values.
const Layout<JsOptVar, 4> kOptVar{
    "struct JsOptVar", "struct JsOptVar with 4 elements",
    {"surface_idx", "param", "min", "max"}, 4,
    [](JsOptVar& r, std::size_t position, const Json& v) {
      switch (position) {
        case 0: r.surface_idx = usize(v); break;
        case 1: r.param = text(v); break;
        case 2: r.min = f64(v); break;
        default: r.max = f64(v); break;
      }
    }};

// The last two may be left off: arrays of three to five values are accepted.
const Layout<JsTolSpec, 5> kTolSpec{
    "struct JsTolSpec", "struct JsTolSpec with 5 elements",
    {"surface_idx", "param", "delta", "name", "enabled"}, 3,
    [](JsTolSpec& r, std::size_t position, const Json& v) {
      switch (position) {
        case 0: r.surface_idx = usize(v); break;
        case 1: r.param = text(v); break;
        case 2: r.delta = f64(v); break;
        case 3: r.name = text(v); break;
        default: r.enabled = boolean(v); break;
      }
    }};

}  // namespace

JsOperand read_js_operand(const Json& element) { return read_record(element, kOperand); }
JsOptVar read_js_opt_var(const Json& element) { return read_record(element, kOptVar); }
JsTolSpec read_js_tol_spec(const Json& element) { return read_record(element, kTolSpec); }

Json to_json(const OptimizeResult& result) {
  Json out = Json::object();
  out["success"] = result.success;
  out["message"] = result.message;
  out["iterations"] = result.iterations;
  out["initial_merit"] = result.initial_merit;
  out["final_merit"] = result.final_merit;
  // Each surface goes through its own converter, whereas the plain lists below need none.
  out["surfaces"] = json_list(result.surfaces, jssurface_to_json);
  out["merit_history"] = json_list(result.merit_history);
  out["stopped"] = result.stopped;
  out["end_reason"] = result.end_reason;
  out["design_merit"] = result.design_merit;
  out["moved_into_bounds"] = json_list(result.moved_into_bounds);
  return out;
}

Json opt_progress_json(const ProgressStep& step) {
  Json out = Json::object();
  out["iter"] = step.iteration;
  out["limit"] = step.limit;
  out["bestMerit"] = step.best_merit;
  // The explicit string gives the payload its own copy of the phase text.
  out["phase"] = std::string(step.phase);
  return out;
}

}  // namespace kestrum
