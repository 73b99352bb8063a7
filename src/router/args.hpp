#pragma once
// Binding of command arguments: each key of the JSON argument object is read
// as one kind of value; the first key that cannot be bound stops the command.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lumic/surface.hpp"
#include "router/json.hpp"
#include "router/request_body.hpp"

namespace kestrum {

// A key that could not be bound. `what()` is the full message for the page.
class BindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A record element (JsSurface, JsCoatingLayer, ...) that its reader refused;
// the reason is wrapped into the key's message as "element <i>: <reason>".
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a JSON value is, in the words of the error messages:
// "null", "a boolean", "a string", "an array", "an object", or the number's text.
std::string describe_json(const Json& value);

// The longest list a key or record field may hold, or none when it has no
// limit of its own: designs, spectra, coefficient lists, OPD grids and the
// optimisation and coating lists. Longer lists are refused at binding, before
// any element is read, so a hostile request never reaches a computation.
std::optional<std::size_t> list_limit(std::string_view key);

// A list longer than its key allows, read from a request's text as its length
// only: the binding refuses it by that length, as it would the whole list.
Json long_list(std::size_t length);

// Why element `index` of a byte list cannot be bound: "element <i>: invalid
// value 256, expected a byte value 0 to 255" or "...: expected a byte value
// 0 to 255, found a string".
std::string byte_fault(std::size_t index, const Json& element);

// The reading of an unsigned integer shared by every binder and record
// reader: the value of a JSON integer within 0 … largest, or none (a
// negative or larger integer, a number with a fraction or an exponent, any
// other kind). Each reader words its own refusal.
std::optional<std::uint64_t> unsigned_within(const Json& value, std::uint64_t largest);

// Kind checks shared by argument keys and record fields. Each returns the
// value or throws RecordError with the reason ("expected a number, found null").
namespace read {
double number(const Json& value);
std::uint64_t unsigned_int(const Json& value);
std::uint32_t unsigned_32(const Json& value);  // also refuses values above 4294967295
std::string text(const Json& value);
bool flag(const Json& value);
std::vector<double> numbers(const Json& value);
// Throws RecordError when `list` is an array longer than list_limit(`key`).
void within_limit(const Json& list, std::string_view key);
}  // namespace read

// Field access inside a record reader: "missing field '<f>'" when absent,
// "field '<f>': <reason>" when of the wrong kind.
class FieldReader {
 public:
  FieldReader(const Json& object);  // throws RecordError unless an object
  bool has(std::string_view field) const;  // present and not null
  const Json* get(std::string_view field) const;  // present (null included)
  double number(std::string_view field) const;
  std::optional<double> optional_number(std::string_view field) const;
  std::string text(std::string_view field) const;
  std::optional<std::string> optional_text(std::string_view field) const;
  std::optional<bool> optional_flag(std::string_view field) const;
  std::optional<std::uint64_t> optional_unsigned(std::string_view field) const;
  // Runs `fn` and prefixes any RecordError with "field '<f>': ".
  template <class F>
  auto field(std::string_view name, F&& fn) const -> decltype(fn(std::declval<const Json&>()));

 private:
  const Json& object_;
};

template <class F>
auto FieldReader::field(std::string_view name, F&& fn) const
    -> decltype(fn(std::declval<const Json&>())) {
  const Json* value = get(name);
  if (value == nullptr) throw RecordError("missing field '" + std::string(name) + "'");
  try {
    return fn(*value);
  } catch (const RecordError& e) {
    throw RecordError("field '" + std::string(name) + "': " + e.what());
  }
}

// Reads the keys of one command's argument object, in binding order.
class ArgReader {
 public:
  // Throws BindError "...: arguments are not a JSON object" unless `args` is an object.
  ArgReader(const Json& args, std::string_view command);
  // A request as read from its body (the reader keeps a reference to it).
  ArgReader(const RequestArgs& request, std::string_view command);

  double number(std::string_view key) const;
  std::uint64_t unsigned_int(std::string_view key) const;
  std::string text(std::string_view key) const;
  std::optional<double> optional_number(std::string_view key) const;
  std::optional<std::uint64_t> optional_unsigned(std::string_view key) const;
  std::optional<std::uint32_t> optional_u32(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::optional<bool> optional_flag(std::string_view key) const;
  std::vector<double> numbers(std::string_view key) const;
  std::vector<std::optional<double>> numbers_or_nulls(std::string_view key) const;
  std::vector<std::uint8_t> bytes(std::string_view key) const;

  // A list of records, each read by `reader` (which throws RecordError).
  template <class T>
  std::vector<T> records(std::string_view key, T (*reader)(const Json&)) const;
  // The design's "surfaces": records("surfaces", read_js_surface), or the
  // records read straight from the request's text.
  std::vector<lumic::JsSurface> surfaces() const;

 private:
  const Json& required(std::string_view key) const;
  // A required list within its limit ("expected an array, found ..." otherwise).
  const Json& required_list(std::string_view key) const;
  const Json* optional(std::string_view key) const;  // null when absent or null
  [[noreturn]] void fail(std::string_view key, const std::string& reason) const;

  const Json& args_;
  const RequestArgs* request_ = nullptr;
  std::string command_;
};

template <class T>
std::vector<T> ArgReader::records(std::string_view key, T (*reader)(const Json&)) const {
  const Json& list = required_list(key);
  std::vector<T> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    try {
      out.push_back(reader(list[i]));
    } catch (const RecordError& e) {
      fail(key, "element " + std::to_string(i) + ": " + e.what());
    }
  }
  return out;
}

}  // namespace kestrum
