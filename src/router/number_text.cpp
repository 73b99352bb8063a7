// The text of one double: its shortest correctly rounded decimal digits laid
// out as the writer's numbers are laid out.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "router/json.hpp"
#include "router/shortest_decimal.hpp"

namespace kestrum {
namespace {

using number_digits::Decimal;
using number_digits::shortest_decimal;
using number_digits::Uint128;

// Sixteen decimal digits as characters, the first in the lowest byte, and
// the number of zeros ending them.
struct SixteenDigits {
  Uint128 text;
  int trailing_zeros;
};

#if defined(__SSE2__)
// The eight digits of `value` (below 10^8), leading zeros included, in the
// eight 16-bit lanes: split in halves of four, each half copied to four
// lanes divided by 1000, 100, 10 and 1, then every lane less ten times the
// one before it.
__m128i eight_digits(std::uint32_t value) {
  const __m128i whole = _mm_cvtsi32_si128(static_cast<int>(value));
  const __m128i high = _mm_srli_epi64(_mm_mul_epu32(whole, _mm_set1_epi32(static_cast<int>(0xd1b71759))), 45);
  const __m128i low = _mm_sub_epi32(whole, _mm_mul_epu32(high, _mm_set1_epi32(10000)));
  const __m128i halves = _mm_slli_epi64(_mm_unpacklo_epi16(high, low), 2);  // four times each half
  const __m128i copies = _mm_unpacklo_epi32(_mm_unpacklo_epi16(halves, halves), _mm_unpacklo_epi16(halves, halves));
  const __m128i prefixes = _mm_mulhi_epu16(
      _mm_mulhi_epu16(copies, _mm_setr_epi16(8389, 5243, 13108, -32768, 8389, 5243, 13108, -32768)),
      _mm_setr_epi16(1 << 7, 1 << 11, 1 << 13, -32768, 1 << 7, 1 << 11, 1 << 13, -32768));
  return _mm_sub_epi16(prefixes, _mm_slli_epi64(_mm_mullo_epi16(prefixes, _mm_set1_epi16(10)), 16));
}

SixteenDigits sixteen_digits(std::uint64_t value) {
  constexpr std::uint64_t e8 = 100'000'000;
  const __m128i digits = _mm_packus_epi16(eight_digits(static_cast<std::uint32_t>(value / e8)),
                                          eight_digits(static_cast<std::uint32_t>(value % e8)));
  const int zero_mask = _mm_movemask_epi8(_mm_cmpeq_epi8(digits, _mm_setzero_si128()));
  const __m128i text = _mm_add_epi8(digits, _mm_set1_epi8('0'));
  const auto low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(text));
  const auto high = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(text, text)));
  return {static_cast<Uint128>(high) << 64 | low,
          std::countl_one(static_cast<std::uint16_t>(zero_mask))};
}
#else
// The eight digits of `value` (below 10^8) as the values 0 to 9 in the bytes
// of a word, the first in the lowest byte: split in halves, the halves in
// pairs, the pairs in digits, every lane at once.
std::uint64_t eight_digits(std::uint32_t value) {
  static_assert(std::endian::native == std::endian::little);
  std::uint64_t x = value / 10000 | std::uint64_t{value % 10000} << 32;
  const std::uint64_t hundreds = ((x * 10486) >> 20) & 0x0000'007f'0000'007f;  // lane / 100
  x = hundreds | (x - hundreds * 100) << 16;
  const std::uint64_t tens = ((x * 103) >> 10) & 0x000f'000f'000f'000f;  // lane / 10
  return tens | (x - tens * 10) << 8;
}

SixteenDigits sixteen_digits(std::uint64_t value) {
  constexpr std::uint64_t e8 = 100'000'000;
  constexpr std::uint64_t ascii_zeros = 0x3030'3030'3030'3030;
  const std::uint64_t first = eight_digits(static_cast<std::uint32_t>(value / e8));
  const std::uint64_t last = eight_digits(static_cast<std::uint32_t>(value % e8));
  // A word's last digit is its highest byte.
  const int zeros = last != 0 ? std::countl_zero(last) / 8
                              : 8 + (first != 0 ? std::countl_zero(first) / 8 : 8);
  return {static_cast<Uint128>(last + ascii_zeros) << 64 | (first + ascii_zeros), zeros};
}
#endif

constexpr std::uint64_t kPowersOfTen[] = {
    1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000, 1'000'000'000,
    10'000'000'000, 100'000'000'000, 1'000'000'000'000, 10'000'000'000'000, 100'000'000'000'000,
    1'000'000'000'000'000, 10'000'000'000'000'000, 100'000'000'000'000'000};

// The number of decimal digits of `value` (1 to 17).
int decimal_length(std::uint64_t value) {
  // 1233 / 4096 is just above log10 2: a guess one too low at most.
  const int guess = ((64 - std::countl_zero(value | 1)) * 1233) >> 12;
  return guess + (value >= kPowersOfTen[guess] ? 1 : 0);
}

void store(char* out, Uint128 characters) { std::memcpy(out, &characters, 16); }

void write_pair(char* out, int pair) {
  out[0] = static_cast<char>('0' + pair / 10);
  out[1] = static_cast<char>('0' + pair % 10);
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
  // The shortest digits made seventeen by zeros at their end: a first digit
  // and sixteen more as the characters of a 128-bit word, first in its lowest
  // byte. The layouts below store words only (nothing is read back).
  Decimal decimal = shortest_decimal(value);
  const int length = decimal_length(decimal.digits);
  const int point = decimal.exponent + length;  // digits before the decimal point
  decimal.digits *= kPowersOfTen[17 - length];
  constexpr std::uint64_t e16 = 10'000'000'000'000'000;
  const char first_digit = static_cast<char>('0' + decimal.digits / e16);
  const auto [sixteen, zeros] = sixteen_digits(decimal.digits % e16);
  const int count = 17 - zeros;  // significant digits: the first is never zero

  if (count <= point && point <= 15) {
    // Plain notation of a whole number: the digits, zeros, then ".0".
    *out = first_digit;
    store(out + 1, sixteen);
    std::memcpy(out + point, ".0", 2);
    return out + point + 2;
  }
  if (0 < point && point <= 15) {
    // Plain notation with the point inside the digits.
    *out = first_digit;
    store(out + 1, sixteen);
    out[point] = '.';
    store(out + point + 1, sixteen >> (8 * (point - 1)));
    return out + count + 1;
  }
  if (-4 < point && point <= 0) {
    // Plain notation below one: up to three zeros after the point.
    std::memcpy(out, "0.000", 5);
    char* const first = out + 2 - point;
    *first = first_digit;
    store(first + 1, sixteen);
    return first + count;
  }
  // Scientific notation: d.ddde-05, at least two exponent digits.
  out[0] = first_digit;
  out[1] = '.';
  store(out + 2, sixteen);
  out += count == 1 ? 1 : count + 1;
  int exponent = point - 1;
  out[0] = 'e';
  out[1] = exponent < 0 ? '-' : '+';
  if (exponent < 0) exponent = -exponent;
  if (exponent >= 100) {
    out[2] = static_cast<char>('0' + exponent / 100);
    write_pair(out + 3, exponent % 100);
    return out + 5;
  }
  write_pair(out + 2, exponent);
  return out + 4;
}

char* write_number_list(char* out, std::span<const double> values) {
  for (const double value : values) {
    out = write_number(out, value);
    *out++ = ',';
  }
  return out;
}

}  // namespace kestrum
