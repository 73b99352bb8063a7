// The text of one double: the standard library's shortest round-trip digits
// laid out as the writer's numbers are laid out.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "router/json.hpp"

namespace kestrum {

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
  // The shortest digits as d.ddde+XX, at least two exponent digits: kept so
  // outside the plain range, laid out plain within it.
  const char* const scientific = out;
  char* const end = std::to_chars(out, out + kMaxNumberText, value, std::chars_format::scientific).ptr;
  const char* const e = static_cast<const char*>(std::memchr(scientific, 'e', static_cast<std::size_t>(end - scientific)));
  int exponent = 0;
  for (const char* p = e + 2; p < end; ++p) exponent = 10 * exponent + (*p - '0');
  if (e[1] == '-') exponent = -exponent;
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= -4 || point > 15) return end;

  // The significant digits without the point.
  char digits[17];
  digits[0] = scientific[0];
  int count = 1;
  for (const char* p = scientific + 2; p < e; ++p) digits[count++] = *p;
  if (point > 0) {
    // Plain notation: the digits with the point among them, or whole with zeros and ".0".
    std::memcpy(out, digits, static_cast<std::size_t>(std::min(count, point)));
    if (count <= point) {
      std::memset(out + count, '0', static_cast<std::size_t>(point - count));
      std::memcpy(out + point, ".0", 2);
      return out + point + 2;
    }
    out[point] = '.';
    std::memcpy(out + point + 1, digits + point, static_cast<std::size_t>(count - point));
    return out + count + 1;
  }
  // Plain notation below one: up to three zeros after the point.
  std::memcpy(out, "0.000", static_cast<std::size_t>(2 - point));
  std::memcpy(out + 2 - point, digits, static_cast<std::size_t>(count));
  return out + 2 - point + count;
}

char* write_number_list(char* out, std::span<const double> values) {
  for (const double value : values) {
    out = write_number(out, value);
    *out++ = ',';
  }
  return out;
}

}  // namespace kestrum
