/*
 * Turns the JSON arguments of one command into C++ values, or into an exception whose text names
 * the command, the key and the reason. The functions in read judge a bare value and throw
 * RecordError. FieldReader adds the field name to that reason, and ArgReader adds the key and
 * command and rethrows it as BindError. ArgReader can also be built on a RequestArgs, in which
 * case surfaces and bytes take what was already collected there. List lengths are checked before
 * elements are read, so an overlong list costs no conversion.
 */
#include "router/args.hpp"

#include <limits>

#include "diffraction/huygens_psf.hpp"
#include "router/surface_json.hpp"

namespace kestrum {
namespace {

constexpr const char* kNumber = "a number";
constexpr const char* kUnsigned = "an unsigned integer";
constexpr const char* kUnsigned32 = "an unsigned 32-bit integer";
constexpr const char* kString = "a string";
constexpr const char* kBoolean = "a boolean";
constexpr const char* kArray = "an array";
constexpr const char* kByte = "a byte value 0 to 255";

// Reports a value of another JSON type; a number is shown by its text, as in "expected a boolean,
// found 3".
[[noreturn]] void wrong_kind(const char* expected, const Json& found) {
  throw RecordError(std::string("expected ") + expected + ", found " + describe_json(found));
}

// For a value of the right type outside its range, as in "invalid value -1, expected an unsigned
// integer".
[[noreturn]] void invalid_value(const Json& found, const char* expected) {
  throw RecordError("invalid value " + found.dump() + ", expected " + expected);
}

// Integers only: a fraction or exponent form parses as a float and is refused
// as the wrong kind; an integer out of range is an invalid value.
std::uint64_t unsigned_of(const Json& value, const char* expected, std::uint64_t largest) {
  // The range test comes first, and only its refusal needs a message. With the 32-bit limit,
  // 4294967296 is an integer and so an invalid value, while 2.5 is the wrong kind.
  if (const auto read = unsigned_within(value, largest)) return *read;
  if (value.is_number_integer()) invalid_value(value, expected);
  wrong_kind(expected, value);
}

// The limit is the largest length still accepted, not the first one refused.
struct ListLimit {
  std::string_view key;
  std::size_t limit;
};

// Matched by key name alone, so the same limit holds whether the name is an argument key or a
// record field. A key missing here has no limit.
constexpr ListLimit kListLimits[] = {
    {"surfaces", 10'000},     {"fields", 1'000},        {"wavelengths", 1'000},
    {"asphereCoeffs", 1'000}, {"oddCoeffs", 1'000},     {"opdGrid", kLargestOpdGrid},
    {"operands", 10'000},     {"variables", 10'000},    {"specs", 10'000},
    {"layers", 10'000},
};

// For 1001 wavelengths this gives "1001 elements, at most 1000 allowed".
std::string too_long(std::size_t length, std::size_t limit) {
  return std::to_string(length) + " elements, at most " + std::to_string(limit) + " allowed";
}

// A long list stands as an empty byte string whose subtype is the length (a
// byte list of write_bytes has no subtype).
bool is_long_list(const Json& value) { return value.is_binary() && value.get_binary().has_subtype(); }

// Both forms must count as lists, so that an overlong list is refused for its length and not for
// its kind.
bool is_list(const Json& value) { return value.is_array() || is_long_list(value); }

// The placeholder's byte string is empty, so its length can only come from the subtype.
std::size_t list_length(const Json& list) {
  return is_long_list(list) ? static_cast<std::size_t>(list.get_binary().subtype()) : list.size();
}

}  // namespace

// None covers both a wrong kind and a value out of range; callers that word the two differently
// test the kind again, as unsigned_of does.
std::optional<std::uint64_t> unsigned_within(const Json& value, std::uint64_t largest) {
  if (value.is_number_unsigned()) {
    const std::uint64_t read = value.get<std::uint64_t>();
    if (read <= largest) return read;
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    // The parser stores non-negative integers as unsigned, but a value built
    // in code from a signed int is a signed integer.
    const std::int64_t read = value.get<std::int64_t>();
    // The sign is tested before the cast, since -1 cast to unsigned would become
    // 18446744073709551615 and pass a 64-bit limit.
    if (read >= 0 && static_cast<std::uint64_t>(read) <= largest) return static_cast<std::uint64_t>(read);
  }
  return std::nullopt;
}

// Integers outside the range and values of another kind get different wording. It only builds the
// text; the caller decides whether to throw.
std::string byte_fault(std::size_t index, const Json& element) {
  const std::string where = "element " + std::to_string(index) + ": ";
  if (element.is_number_integer()) return where + "invalid value " + element.dump() + ", expected " + kByte;
  return where + "expected " + kByte + ", found " + describe_json(element);
}

// The subtype is set even for length 0, and its presence is what tells this form from a real byte
// string.
Json long_list(std::size_t length) { return Json::binary(Json::binary_t::container_type{}, length); }

std::optional<std::size_t> list_limit(std::string_view key) {
  for (const ListLimit& entry : kListLimits) {
    if (entry.key == key) return entry.limit;
  }
  return std::nullopt;
}

// Binary reads as "an array" because both byte strings and long-list placeholders stand for lists
// in the request. Numbers of each type fall to the default and show their own text.
std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::binary: return "an array";
    case Json::value_t::discarded: return "nothing";
    default: return value.dump();
  }
}

namespace read {

// Integers are accepted too and become doubles, so those beyond 2^53 may be rounded.
double number(const Json& value) {
  if (!value.is_number()) wrong_kind(kNumber, value);
  return value.get<double>();
}

std::uint64_t unsigned_int(const Json& value) {
  return unsigned_of(value, kUnsigned, std::numeric_limits<std::uint64_t>::max());
}

// The cast cannot truncate, because unsigned_of has already refused anything above 4294967295.
std::uint32_t unsigned_32(const Json& value) {
  return static_cast<std::uint32_t>(unsigned_of(value, kUnsigned32, std::numeric_limits<std::uint32_t>::max()));
}

std::string text(const Json& value) {
  if (!value.is_string()) wrong_kind(kString, value);
  return value.get<std::string>();
}

// No conversion takes place: 0, 1 and "true" are refused.
bool flag(const Json& value) {
  if (!value.is_boolean()) wrong_kind(kBoolean, value);
  return value.get<bool>();
}

// Stops at the first bad element and names its position from zero: [1, null] gives "element 1:
// expected a number, found null".
std::vector<double> numbers(const Json& value) {
  if (!value.is_array()) wrong_kind(kArray, value);
  std::vector<double> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& element = value[i];
    if (!element.is_number()) {
      throw RecordError("element " + std::to_string(i) + ": expected " + kNumber + ", found " +
                        describe_json(element));
    }
    out.push_back(element.get<double>());
  }
  return out;
}

// A value that is no list passes silently, leaving its kind to whichever reader takes it next. A
// length equal to the limit is accepted.
void within_limit(const Json& list, std::string_view key) {
  if (!is_list(list)) return;
  const auto limit = list_limit(key);
  if (limit && list_length(list) > *limit) throw RecordError(too_long(list_length(list), *limit));
}

}  // namespace read

// ---- FieldReader ------------------------------------------------------------

FieldReader::FieldReader(const Json& object) : object_(object) {
  // Only a reference to the object is kept, so it must outlive the reader.
  if (!object.is_object()) wrong_kind("an object", object);
}

const Json* FieldReader::get(std::string_view field) const {
  auto it = object_.find(field);
  return it == object_.end() ? nullptr : &*it;
}

// With {"r": null}, has is false while get returns a pointer to the null. The optional readers
// thus treat null as absent, but number refuses it with "field 'r': expected a number, found
// null".
bool FieldReader::has(std::string_view field) const {
  const Json* value = get(field);
  return value != nullptr && !value->is_null();
}

double FieldReader::number(std::string_view field) const {
  // The explicit this is needed because the parameter named field hides the member template of
  // that name.
  return this->field(field, read::number);
}

std::string FieldReader::text(std::string_view field) const {
  return this->field(field, read::text);
}

std::optional<double> FieldReader::optional_number(std::string_view field) const {
  if (!has(field)) return std::nullopt;
  return this->field(field, read::number);
}

std::optional<std::string> FieldReader::optional_text(std::string_view field) const {
  if (!has(field)) return std::nullopt;
  return this->field(field, read::text);
}

std::optional<bool> FieldReader::optional_flag(std::string_view field) const {
  if (!has(field)) return std::nullopt;
  return this->field(field, read::flag);
}

std::optional<std::uint64_t> FieldReader::optional_unsigned(std::string_view field) const {
  if (!has(field)) return std::nullopt;
  return this->field(field, read::unsigned_int);
}

// ---- ArgReader ----------------------------------------------------------------

ArgReader::ArgReader(const Json& args, std::string_view command)
    : args_(args), command_(command) {
  // Refusing a non-object here lets the later lookups call find and compare with end without
  // checking the type again.
  if (!args.is_object()) {
    throw BindError("invalid args for command '" + command_ + "': arguments are not a JSON object");
  }
}

ArgReader::ArgReader(const RequestArgs& request, std::string_view command)
    : ArgReader(request.object(), command) {
  // Set after the delegated constructor has checked the object; it stays null for readers built
  // from plain JSON, which then read everything from args_.
  request_ = &request;
}

// Records already read with the request are returned as a copy, but a fault noted while reading
// them is raised first, under the key "surfaces". Otherwise the list is read from the JSON.
std::vector<lumic::JsSurface> ArgReader::surfaces() const {
  if (request_ != nullptr && request_->surfaces) {
    if (!request_->surfaces_fault.empty()) fail("surfaces", request_->surfaces_fault);
    return *request_->surfaces;
  }
  return records("surfaces", read_js_surface);
}

// The single place where a key's message is put together, for example "invalid args for command
// 'x', key 'fields': missing required key".
void ArgReader::fail(std::string_view key, const std::string& reason) const {
  throw BindError("invalid args for command '" + command_ + "', key '" + std::string(key) +
                  "': " + reason);
}

// Kind first, then length, both before the caller touches an element or reserves memory for the
// list.
const Json& ArgReader::required_list(std::string_view key) const {
  const Json& list = required(key);
  if (!is_list(list)) fail(key, std::string("expected ") + kArray + ", found " + describe_json(list));
  const auto limit = list_limit(key);
  if (limit && list_length(list) > *limit) fail(key, too_long(list_length(list), *limit));
  return list;
}

// A key holding null counts as present here; the reader that follows refuses it as the wrong kind.
const Json& ArgReader::required(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end()) fail(key, "missing required key");
  return *it;
}

const Json* ArgReader::optional(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}


// Turns a reader's RecordError into a BindError for the key. It supplies the function's return,
// and as fail never returns, nothing may need to follow it.
#define KESTRUM_BIND(key, expr)          \
  try {                                  \
    return expr;                         \
  } catch (const RecordError& e) {       \
    fail(key, e.what());                 \
  }

double ArgReader::number(std::string_view key) const {
  const Json& v = required(key);
  KESTRUM_BIND(key, read::number(v))
}

std::uint64_t ArgReader::unsigned_int(std::string_view key) const {
  const Json& v = required(key);
  KESTRUM_BIND(key, read::unsigned_int(v))
}

std::string ArgReader::text(std::string_view key) const {
  const Json& v = required(key);
  KESTRUM_BIND(key, read::text(v))
}

std::optional<double> ArgReader::optional_number(std::string_view key) const {
  const Json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  KESTRUM_BIND(key, read::number(*v))
}

std::optional<std::uint64_t> ArgReader::optional_unsigned(std::string_view key) const {
  const Json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  KESTRUM_BIND(key, read::unsigned_int(*v))
}

std::optional<std::uint32_t> ArgReader::optional_u32(std::string_view key) const {
  const Json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  KESTRUM_BIND(key, read::unsigned_32(*v))
}

std::optional<std::string> ArgReader::optional_text(std::string_view key) const {
  const Json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  KESTRUM_BIND(key, read::text(*v))
}

std::optional<bool> ArgReader::optional_flag(std::string_view key) const {
  const Json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  KESTRUM_BIND(key, read::flag(*v))
}

std::vector<double> ArgReader::numbers(std::string_view key) const {
  const Json& v = required_list(key);
  KESTRUM_BIND(key, read::numbers(v))
}

// Nulls stay as empty entries, so each result keeps the index it had in the list.
std::vector<std::optional<double>> ArgReader::numbers_or_nulls(std::string_view key) const {
  const Json& list = required_list(key);
  std::vector<std::optional<double>> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& element = list[i];
    if (element.is_null()) {
      out.emplace_back(std::nullopt);
    } else if (element.is_number()) {
      out.emplace_back(element.get<double>());
    } else {
      fail(key, "element " + std::to_string(i) + ": expected " + kNumber + " or null, found " +
                    describe_json(element));
    }
  }
  return out;
}

// Accepts a ready byte string or a plain array of integers from 0 to 255. For the byte string, a
// fault recorded while it was collected is raised before any bytes are returned.
std::vector<std::uint8_t> ArgReader::bytes(std::string_view key) const {
  const Json& list = required(key);
  // Large byte lists arrive already collected as one byte string.
  if (list.is_binary() && !is_long_list(list)) {
    if (request_ != nullptr && !request_->bytes_fault.empty()) fail(key, request_->bytes_fault);
    return std::vector<std::uint8_t>(list.get_binary().begin(), list.get_binary().end());
  }
  if (!list.is_array()) fail(key, std::string("expected ") + kArray + ", found " + describe_json(list));
  std::vector<std::uint8_t> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& element = list[i];
    // An integer such as 256 fails this test and goes to byte_fault, which words it as an invalid
    // value.
    if (element.is_number_integer() && element.get<std::int64_t>() >= 0 &&
        element.get<std::uint64_t>() <= 255) {
      out.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
      continue;
    }
    fail(key, byte_fault(i, element));
  }
  return out;
}

#undef KESTRUM_BIND

}  // namespace kestrum
