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

// Appends compact JSON to one growing buffer; commas are placed by the
// writer. Numbers are written straight into the buffer. Keys and texts with
// characters outside plain ASCII go through the tree type's escaping, so bad
// UTF-8 throws nlohmann::json::exception as a tree would.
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

  // A list whose elements `write(*this, element)` writes one by one.
  template <class Range, class Write>
  void list(const Range& items, Write write) {
    begin_array();
    for (const auto& item : items) write(*this, item);
    end_array();
  }

  // A value already written as JSON text by another writer, spliced in.
  void spliced(std::string_view json);

  // From here on, lists of numbers are laid out when the text is taken, in
  // stretches of every list side by side on the cores: answers made of many
  // modest lists spread over the cores evenly. The text stays the same. The
  // lists are read when the text is taken: they must live until then.
  void spread_number_lists();

  // The text written so far; the writer is left empty.
  std::string take();

 private:
  // Room for `count` more characters at the end of what is written.
  char* room(std::size_t count);
  void put(char c) {
    *room(1) = c;
    ++size_;
  }
  void put(std::string_view text);
  void put_text(std::string_view text);
  // Whether a value or a member was written last, so that a comma comes next.
  bool follows_value() const;
  void separate();

  // The text with the spread lists laid out in it.
  std::string take_spread();

  // A list left to lay out: its numbers go at `at`, between its brackets.
  struct SpreadList {
    std::size_t at;
    std::span<const double> values;
  };

  std::string out_;       // written text, then spare room up to out_.size()
  std::size_t size_ = 0;  // characters written
  bool spread_ = false;
  std::vector<SpreadList> spread_lists_;
};

// The shortest text of `value` that reads back as the same double, in the
// layout above, at `out`; returns the end. The text is at most
// `kMaxNumberText` characters, but up to `kNumberRoom` may be overwritten.
inline constexpr std::size_t kMaxNumberText = 24;
inline constexpr std::size_t kNumberRoom = 48;
char* write_number(char* out, double value);
// Every number of `values` written so, each followed by a comma; returns the
// end. Up to `values.size() * (kMaxNumberText + 1) + kNumberRoom` characters
// may be overwritten.
char* write_number_list(char* out, std::span<const double> values);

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
    list(v, [](JsonWriter& out, bool flag) { out.boolean(flag); });
  } else if constexpr (detail::is_vector<T>::value) {
    list(v, [](JsonWriter& out, const auto& item) { out.value(item); });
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
