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
  const char* const e = static_cast<const char*>(
      std::memchr(scientific, 'e', static_cast<std::size_t>(end - scientific)));
  int exponent = 0;
  for (const char* at = e + 2; at < end; ++at) exponent = exponent * 10 + (*at - '0');
  if (e[1] == '-') exponent = -exponent;
  // The digits after the first: between the point and the exponent.
  const char* const rest = scientific + 2;
  const int count = e == scientific + 1 ? 1 : static_cast<int>(e - scientific) - 1;
  const auto more = static_cast<std::size_t>(count - 1);

  // Plain notation while the point falls within 15 digits or 4 zeros after it.
  const int point = exponent + 1;  // digits before the decimal point
  if (count <= point && point <= 15) {
    *out++ = scientific[0];
    std::memcpy(out, rest, more);
    out += more;
    std::memset(out, '0', static_cast<std::size_t>(point - count));
    out += point - count;
    std::memcpy(out, ".0", 2);
    return out + 2;
  }
  if (0 < point && point <= 15) {
    *out++ = scientific[0];
    const auto before = static_cast<std::size_t>(point - 1);
    std::memcpy(out, rest, before);
    out += before;
    *out++ = '.';
    std::memcpy(out, rest + before, more - before);
    return out + (more - before);
  }
  if (-4 < point && point <= 0) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', static_cast<std::size_t>(-point));
    out += -point;
    *out++ = scientific[0];
    std::memcpy(out, rest, more);
    return out + more;
  }
  // Scientific: the digits as they stand, then the exponent.
  const auto mantissa = static_cast<std::size_t>(e - scientific);
  std::memcpy(out, scientific, mantissa);
  return write_exponent(out + mantissa, exponent);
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
