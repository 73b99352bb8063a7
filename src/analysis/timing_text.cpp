/*
 * Turns a double into fixed-point text, handling NaN and the infinities before std::to_chars sees
 * the value.
 */
#include "analysis/timing_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace kestrum {

std::string fixed_decimals(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::array<char, 400> buffer{};  // room for the largest double in fixed form
  // At 60 decimals the longest text is a sign, 309 integer digits, a point and 60 decimals, 371
  // characters, so the buffer suffices and result.ec needs no check.
  const int digits = decimals < 0 ? 0 : (decimals > 60 ? 60 : decimals);
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::fixed, digits);
  return std::string(buffer.data(), result.ptr);
}

}  // namespace kestrum
