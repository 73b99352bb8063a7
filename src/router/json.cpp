#include "router/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kestrum {
namespace {

// Texts of printable ASCII without quote or backslash are written as they
// stand; anything else goes through the tree type's escaping and checks.
bool is_plain_text(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

void append_text(std::string& out, std::string_view text) {
  if (is_plain_text(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += Json(std::string(text)).dump();
  }
}

// The exponent with its sign and at least two digits: e+05, e-12, e+308.
char* write_exponent(char* out, int exponent) {
  *out++ = 'e';
  *out++ = exponent < 0 ? '-' : '+';
  auto e = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
  if (e < 10) *out++ = '0';
  return std::to_chars(out, out + 4, e).ptr;
}

}  // namespace

char* write_number(char* out, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (value == 0.0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  // Shortest round-trip digits d.ddd and the power of ten of the first one.
  char scientific[32];
  const char* const end =
      std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
  char digits[20];
  int count = 0;
  const char* at = scientific;
  for (; *at != 'e'; ++at)
    if (*at != '.') digits[count++] = *at;
  const bool negative_exponent = at[1] == '-';
  int exponent = 0;
  std::from_chars(at + 2, end, exponent);
  if (negative_exponent) exponent = -exponent;

  // Plain notation while the point falls within 15 digits or 4 zeros after it.
  const int point = exponent + 1;  // digits before the decimal point
  if (count <= point && point <= 15) {
    std::memcpy(out, digits, static_cast<std::size_t>(count));
    out += count;
    std::memset(out, '0', static_cast<std::size_t>(point - count));
    out += point - count;
    std::memcpy(out, ".0", 2);
    return out + 2;
  }
  if (0 < point && point <= 15) {
    std::memcpy(out, digits, static_cast<std::size_t>(point));
    out += point;
    *out++ = '.';
    std::memcpy(out, digits + point, static_cast<std::size_t>(count - point));
    return out + (count - point);
  }
  if (-4 < point && point <= 0) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', static_cast<std::size_t>(-point));
    out += -point;
    std::memcpy(out, digits, static_cast<std::size_t>(count));
    return out + count;
  }
  *out++ = digits[0];
  if (count > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, static_cast<std::size_t>(count - 1));
    out += count - 1;
  }
  return write_exponent(out, exponent);
}

void JsonWriter::separate() {
  if (out_.empty()) return;
  const char last = out_.back();
  if (last != '[' && last != '{' && last != ':') out_ += ',';
}

void JsonWriter::null_value() {
  separate();
  out_ += "null";
}

void JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
}

void JsonWriter::number(double value) {
  separate();
  char buffer[32];
  out_.append(buffer, write_number(buffer, value));
}

void JsonWriter::integer(std::int64_t value) {
  separate();
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void JsonWriter::integer(std::uint64_t value) {
  separate();
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void JsonWriter::text(std::string_view value) {
  separate();
  append_text(out_, value);
}

void JsonWriter::numbers(std::span<const double> values) {
  begin_array();
  out_.reserve(out_.size() + values.size() * 24 + 1);
  char buffer[32];
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_ += ',';
    out_.append(buffer, write_number(buffer, values[i]));
  }
  end_array();
}

void JsonWriter::tree(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      null_value();
      break;
    case Json::value_t::boolean:
      boolean(value.get<bool>());
      break;
    case Json::value_t::number_integer:
      integer(value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      integer(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      number(value.get<double>());
      break;
    case Json::value_t::string:
      text(value.get_ref<const std::string&>());
      break;
    case Json::value_t::array:
      begin_array();
      for (const Json& item : value) tree(item);
      end_array();
      break;
    case Json::value_t::object:
      begin_object();
      for (const auto& [name, item] : value.items()) {
        key(name);
        tree(item);
      }
      end_object();
      break;
    default:  // binary and discarded values: the tree type's own form
      separate();
      out_ += value.dump();
      break;
  }
}

void JsonWriter::begin_object() {
  separate();
  out_ += '{';
}

void JsonWriter::end_object() { out_ += '}'; }

void JsonWriter::begin_array() {
  separate();
  out_ += '[';
}

void JsonWriter::end_array() { out_ += ']'; }

void JsonWriter::key(std::string_view name) {
  separate();
  append_text(out_, name);
  out_ += ':';
}

std::string write_json(const Json& value) {
  JsonWriter out;
  out.tree(value);
  return out.take();
}

}  // namespace kestrum
