#include "router/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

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

}  // namespace

// Copies below move a fixed number of characters (cheaper than copying the
// exact count) and let the returned end cut them; `kNumberRoom` bounds them.
char* write_number(char* out, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  // Whole numbers below 1e15: their digits are the shortest form.
  if (value < 1e15) {
    const auto whole = static_cast<std::uint64_t>(value);
    if (static_cast<double>(whole) == value) {
      out = std::to_chars(out, out + 16, whole).ptr;
      std::memcpy(out, ".0", 2);
      return out + 2;
    }
  }
  // Shortest round-trip digits d.ddd and the power of ten of the first one.
  char scientific[48] = {};
  const char* const end =
      std::to_chars(scientific, scientific + 32, value, std::chars_format::scientific).ptr;
  const char* const e = end[-4] == 'e' ? end - 4 : end - 5;  // two or three exponent digits
  int exponent = 0;
  for (const char* at = e + 2; at < end; ++at) exponent = exponent * 10 + (*at - '0');
  if (e[1] == '-') exponent = -exponent;
  // The digits after the first stand between the point and the exponent.
  const char* const rest = scientific + 2;
  const int count = e == scientific + 1 ? 1 : static_cast<int>(e - scientific) - 1;

  const int point = exponent + 1;  // digits before the decimal point
  if (count <= point && point <= 15) {
    // Plain notation of a whole number: the digits, zeros, then ".0".
    *out = scientific[0];
    std::memcpy(out + 1, rest, 16);
    std::memset(out + count, '0', 16);
    std::memcpy(out + point, ".0", 2);
    return out + point + 2;
  }
  if (0 < point && point <= 15) {
    // Plain notation with the point inside the digits.
    *out = scientific[0];
    std::memcpy(out + 1, rest, 16);
    out[point] = '.';
    std::memcpy(out + point + 1, rest + point - 1, 16);
    return out + count + 1;
  }
  if (-4 < point && point <= 0) {
    // Plain notation below one: up to three zeros after the point.
    std::memcpy(out, "0.000", 5);
    char* const first = out + 2 - point;
    *first = scientific[0];
    std::memcpy(first + 1, rest, 16);
    return first + count;
  }
  // Scientific notation as it stands, exponent sign and two digits included.
  std::memcpy(out, scientific, 24);
  return out + (end - scientific);
}

std::string JsonWriter::take() {
  out_.resize(size_);
  size_ = 0;
  return std::move(out_);
}

char* JsonWriter::room(std::size_t count) {
  if (out_.size() - size_ < count) {
    const std::size_t wanted = std::max({size_ + count, 2 * out_.size(), std::size_t{256}});
    out_.resize(size_);  // the spare room is not worth copying
    out_.resize(wanted);
  }
  return out_.data() + size_;
}

void JsonWriter::put(std::string_view text) {
  std::memcpy(room(text.size()), text.data(), text.size());
  size_ += text.size();
}

void JsonWriter::put_text(std::string_view text) {
  if (!is_plain_text(text)) {
    put(Json(std::string(text)).dump());
    return;
  }
  char* const at = room(text.size() + 2);
  at[0] = '"';
  std::memcpy(at + 1, text.data(), text.size());
  at[text.size() + 1] = '"';
  size_ += text.size() + 2;
}

void JsonWriter::separate() {
  if (size_ == 0) return;
  const char last = out_[size_ - 1];
  if (last != '[' && last != '{' && last != ':') put(',');
}

void JsonWriter::null_value() {
  separate();
  put("null");
}

void JsonWriter::boolean(bool value) {
  separate();
  put(value ? std::string_view("true") : std::string_view("false"));
}

void JsonWriter::number(double value) {
  separate();
  char* const at = room(kNumberRoom);
  size_ += static_cast<std::size_t>(write_number(at, value) - at);
}

void JsonWriter::integer(std::int64_t value) {
  separate();
  char* const at = room(24);
  size_ += static_cast<std::size_t>(std::to_chars(at, at + 24, value).ptr - at);
}

void JsonWriter::integer(std::uint64_t value) {
  separate();
  char* const at = room(24);
  size_ += static_cast<std::size_t>(std::to_chars(at, at + 24, value).ptr - at);
}

void JsonWriter::text(std::string_view value) {
  separate();
  put_text(value);
}

namespace {

// Each number and its comma; a list's last comma is dropped afterwards.
constexpr std::size_t kNumberSlot = kMaxNumberText + 1;
// Lists this long are written in chunks side by side on the cores.
constexpr std::size_t kChunk = 256;
constexpr std::size_t kParallelFrom = 4 * kChunk;

char* write_numbers_here(char* at, std::span<const double> values) {
  for (const double value : values) {
    at = write_number(at, value);
    *at++ = ',';
  }
  return at;
}

// Every chunk is written into its own stretch of `at` on some core, then the
// texts are moved down one after the other to close the gaps.
char* write_numbers_in_chunks(char* at, std::span<const double> values) {
  constexpr std::size_t stride = kChunk * kNumberSlot + kNumberRoom;
  const std::size_t chunks = (values.size() + kChunk - 1) / kChunk;
  std::vector<std::size_t> lengths(chunks);
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t k) {
    char* const start = at + k * stride;
    const std::size_t first = k * kChunk;
    const auto chunk = values.subspan(first, std::min(kChunk, values.size() - first));
    lengths[k] = static_cast<std::size_t>(write_numbers_here(start, chunk) - start);
  });
  char* end = at;
  for (std::size_t k = 0; k < chunks; ++k) {
    std::memmove(end, at + k * stride, lengths[k]);
    end += lengths[k];
  }
  return end;
}

}  // namespace

void JsonWriter::numbers(std::span<const double> values) {
  separate();
  const bool chunked = values.size() >= kParallelFrom;
  const std::size_t chunks = (values.size() + kChunk - 1) / kChunk;
  // One reservation for the whole list, with the slack the last number of a
  // stretch may overwrite, and the brackets.
  const std::size_t needed = chunked ? chunks * (kChunk * kNumberSlot + kNumberRoom)
                                     : values.size() * kNumberSlot + kNumberRoom;
  char* const start = room(needed + 2);
  char* at = start;
  *at++ = '[';
  at = chunked ? write_numbers_in_chunks(at, values) : write_numbers_here(at, values);
  if (!values.empty()) --at;
  *at++ = ']';
  size_ += static_cast<std::size_t>(at - start);
}

void JsonWriter::spliced(std::string_view json) {
  separate();
  put(json);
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
      list(value, [](JsonWriter& out, const Json& item) { out.tree(item); });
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
      put(value.dump());
      break;
  }
}

void JsonWriter::begin_object() {
  separate();
  put('{');
}

void JsonWriter::end_object() { put('}'); }

void JsonWriter::begin_array() {
  separate();
  put('[');
}

void JsonWriter::end_array() { put(']'); }

void JsonWriter::key(std::string_view name) {
  separate();
  put_text(name);
  put(':');
}

std::string write_json(const Json& value) {
  JsonWriter out;
  out.tree(value);
  return out.take();
}

}  // namespace kestrum
