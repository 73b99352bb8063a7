#include "router/optim_json.hpp"

#include <array>
#include <string_view>

#include "router/args.hpp"

namespace kestrum {
namespace {

// One record's layout: its keys by array position, how many leading values
// are required, and how a value at each position is stored.
template <class Record, std::size_t N>
struct Layout {
  const char* name;                    // "struct JsOperand"
  const char* with_length;             // "struct JsOperand with 7 elements"
  std::array<std::string_view, N> keys;
  std::size_t required;                // leading keys that must be present
  void (*store)(Record&, std::size_t position, const Json& value);
};

[[noreturn]] void wrong_kind(const char* expected, const Json& found) {
  throw RecordError(std::string("expected ") + expected + ", found " + describe_json(found));
}

[[noreturn]] void wrong_length(std::size_t length, const char* expected) {
  throw RecordError("invalid length " + std::to_string(length) + ", expected " + expected);
}

std::optional<std::uint64_t> optional_index(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read::unsigned_int(value);
}

template <class Record, std::size_t N>
Record read_record(const Json& element, const Layout<Record, N>& layout) {
  Record record;
  if (element.is_object()) {
    std::array<bool, N> seen{};
    for (auto it = element.begin(); it != element.end(); ++it) {
      std::size_t position = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (layout.keys[i] == it.key()) position = i;
      }
      if (position == N) continue;  // not a key of this record
      try {
        layout.store(record, position, it.value());
      } catch (const RecordError& e) {
        throw RecordError("field '" + it.key() + "': " + e.what());
      }
      seen[position] = true;
    }
    for (std::size_t i = 0; i < layout.required; ++i) {
      if (!seen[i]) throw RecordError("missing field '" + std::string(layout.keys[i]) + "'");
    }
    return record;
  }
  if (element.is_array()) {
    if (element.size() < layout.required) wrong_length(element.size(), layout.with_length);
    if (element.size() > N) wrong_length(element.size(), "fewer elements in array");
    for (std::size_t i = 0; i < element.size(); ++i) {
      try {
        layout.store(record, i, element[i]);
      } catch (const RecordError& e) {
        throw RecordError("element " + std::to_string(i) + " (" + std::string(layout.keys[i]) +
                          "): " + e.what());
      }
    }
    return record;
  }
  wrong_kind(layout.name, element);
}

const Layout<JsOperand, 7> kOperand{
    "struct JsOperand", "struct JsOperand with 7 elements",
    {"kind", "field_idx", "surface_idx", "target", "weight", "power", "direction"}, 1,
    [](JsOperand& r, std::size_t position, const Json& v) {
      switch (position) {
        case 0: r.kind = read::text(v); break;
        case 1: r.field_idx = optional_index(v); break;
        case 2: r.surface_idx = optional_index(v); break;
        case 3: r.target = read::number(v); break;
        case 4: r.weight = read::number(v); break;
        case 5: r.power = read::unsigned_32(v); break;
        default: r.direction = read::text(v); break;
      }
    }};

const Layout<JsOptVar, 4> kOptVar{
    "struct JsOptVar", "struct JsOptVar with 4 elements",
    {"surface_idx", "param", "min", "max"}, 4,
    [](JsOptVar& r, std::size_t position, const Json& v) {
      switch (position) {
        case 0: r.surface_idx = read::unsigned_int(v); break;
        case 1: r.param = read::text(v); break;
        case 2: r.min = read::number(v); break;
        default: r.max = read::number(v); break;
      }
    }};

const Layout<JsTolSpec, 5> kTolSpec{
    "struct JsTolSpec", "struct JsTolSpec with 5 elements",
    {"surface_idx", "param", "delta", "name", "enabled"}, 3,
    [](JsTolSpec& r, std::size_t position, const Json& v) {
      switch (position) {
        case 0: r.surface_idx = read::unsigned_int(v); break;
        case 1: r.param = read::text(v); break;
        case 2: r.delta = read::number(v); break;
        case 3: r.name = read::text(v); break;
        default: r.enabled = read::flag(v); break;
      }
    }};

}  // namespace

JsOperand read_js_operand(const Json& element) { return read_record(element, kOperand); }
JsOptVar read_js_opt_var(const Json& element) { return read_record(element, kOptVar); }
JsTolSpec read_js_tol_spec(const Json& element) { return read_record(element, kTolSpec); }

}  // namespace kestrum
