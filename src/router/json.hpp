#pragma once
// The router's JSON: a tree type whose objects keep their keys in insertion
// order, and the one writer that turns trees and typed records into compact
// text. Numbers are written in the shortest form that reads back as the same
// double (laid out as 1.0, 0.0001, 1e-05, 1e+16), non-finite numbers as null.
#include <nlohmann/json.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kestrum {

using Json = nlohmann::ordered_json;

// JSON text ready to be sent or stored.
struct JsonText {
  std::string text;
};

// Appends compact JSON to one string; commas are placed by the writer. Keys
// and texts with characters outside plain ASCII go through the tree type's
// escaping, so bad UTF-8 throws nlohmann::json::exception as a tree would.
class JsonWriter {
 public:
  void null_value();
  void boolean(bool value);
  void number(double value);
  void integer(std::int64_t value);
  void integer(std::uint64_t value);
  void text(std::string_view value);
  void numbers(std::span<const double> values);
  void tree(const Json& value);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  // Any value: trees, flags, numbers, texts, lists, and records through their
  // `write_json(JsonWriter&, const Record&)` overload.
  template <class T>
  void value(const T& v);

  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
};

// The shortest text of `value` that reads back as the same double, in the
// layout above, at `out` (room for 32 characters); returns the end.
char* write_number(char* out, double value);

// Compact JSON text. Throws nlohmann::json::exception when the value cannot be
// written (bad UTF-8).
std::string write_json(const Json& value);
inline std::string write_json(JsonText value) { return std::move(value.text); }

// A typed value written straight to text, without a tree.
template <class T>
JsonText json_text(const T& value) {
  JsonWriter out;
  out.value(value);
  return {out.take()};
}

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

template <class T>
void JsonWriter::value(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    tree(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    boolean(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    number(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    integer(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    integer(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    text(v);
  } else if constexpr (std::is_same_v<T, std::vector<double>>) {
    numbers(v);
  } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
    begin_array();
    for (bool flag : v) boolean(flag);
    end_array();
  } else if constexpr (detail::is_vector<T>::value) {
    begin_array();
    for (const auto& item : v) value(item);
    end_array();
  } else {
    write_json(*this, v);
  }
}

// A list written element by element into an array sized once; `write` turns
// one element into JSON (plain numbers and flags need none).
template <class T, class Write>
Json json_list(const std::vector<T>& items, Write write) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(items.size());
  for (const T& item : items) out.push_back(write(item));
  return out;
}

template <class T>
Json json_list(const std::vector<T>& items) {
  return json_list(items, [](const T& item) { return Json(item); });
}

}  // namespace kestrum
