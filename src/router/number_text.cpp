// The text of one double: its shortest correctly rounded decimal digits laid
// out as the writer's numbers are laid out.
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#endif

#include "router/json.hpp"
#include "router/number_text_paths.hpp"
#include "router/shortest_decimal.hpp"
#include "router/shortest_decimal_wide.hpp"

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

// By the number of leading zero bits of a value: the fewest decimal digits
// such a value has, and the least value with one digit more.
struct LengthStep {
  std::uint64_t next;
  std::uint64_t length;
};
constexpr std::array<LengthStep, 65> kLengthSteps = [] {
  std::array<LengthStep, 65> steps{};
  for (int zeros = 0; zeros <= 64; ++zeros) {
    const int bits = 64 - zeros;
    const std::uint64_t least = bits == 0 ? 0 : std::uint64_t{1} << (bits - 1);
    int length = 1;
    while (length < 17 && least >= kPowersOfTen[length]) ++length;
    steps[static_cast<std::size_t>(zeros)] = {kPowersOfTen[length], static_cast<std::uint64_t>(length)};
  }
  return steps;
}();

// The number of decimal digits of `value` (below 10^17; 1 for zero).
int decimal_length(std::uint64_t value) {
  const LengthStep& step = kLengthSteps[static_cast<std::size_t>(std::countl_zero(value))];
  return static_cast<int>(step.length + (value >= step.next ? 1 : 0));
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

namespace number_text {

char* write_list_portable(char* out, std::span<const double> values) {
  for (const double value : values) {
    out = write_number(out, value);
    *out++ = ',';
  }
  return out;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// GCC 12 takes the undefined upper lanes of its own intrinsics' casts for
// uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

// The wide path writes the same texts as `write_number` without a branch on
// the layout: the digits come out of 52-bit fixed-point fractions (IFMA) and
// one byte permutation (VBMI) per place of the point lays them out; tables
// hold the permutations and every exponent's text.

// ceil(2^78 / 10^8): x times it, for x below 2^30, holds floor(x / 10^8) in
// its bits from 78 up and, in the 52 bits below those, the fraction
// (x mod 10^8) / 10^8 scaled by 2^52, rounded down after an error below 16;
// one more puts it above the exact fraction t by less than 17. Lane i of a
// group multiplies that by 100^i (i < 4): its own fraction, a multiple of
// 2^52 / 10^8 when exact, is then above it by less than 1.7e7 < 2^52 / 10^8
// ≈ 4.5e7, so no digit boundary (a multiple of 2^52 / 10) is crossed and each
// ten times it, one digit at a time, gives the exact digits. (Whole groups of
// eight in one lane would be off by up to 10^7 times as much: not exact.)
constexpr std::uint64_t kGroupScale = static_cast<std::uint64_t>((static_cast<Uint128>(1) << 78) / 100'000'000 + 1);
constexpr std::uint64_t kFractionMask = (std::uint64_t{1} << 52) - 1;
constexpr std::uint64_t kZeroCharacters = 0x3030'3030'3030'3030;

// A layout gives each character of the text as a place in the digits
// counted from the first significant one, or as a zero or the point; the
// number of leading zeros of the seventeen digits is added, and a map turns
// the sum into the byte of the two digit registers (tens in bytes 0 to 63,
// units in 64 to 127) holding the character. Zeros and the point stay in
// their own ranges of the map whatever is added (0 to 16).
constexpr std::uint8_t kZeroCode = 64;
constexpr std::uint8_t kPointCode = 96;
constexpr std::array<std::uint8_t, 128> kCharacterBytes = [] {
  constexpr std::uint8_t zero_byte = 2, point_byte = 64 + 1;  // see the accumulators
  std::array<std::uint8_t, 128> bytes{};
  for (int j = 0; j < 128; ++j) {
    // The first digit alone, then the tens and units of the pairs.
    bytes[static_cast<std::size_t>(j)] = j == 0 ? 1
                                         : j < 17 ? static_cast<std::uint8_t>(j % 2 == 1 ? 8 * (j / 2) : 64 + 8 * (j / 2 - 1))
                                         : j < kPointCode ? zero_byte
                                                          : point_byte;
  }
  return bytes;
}();

// The layouts by place of the point from -4 to 16, any other place taking
// the last: scientific notation at both ends, "0." and up to three zeros for
// -3 to 0, plain with the point after 1 to 15 digits.
constexpr int kLayouts = 21;
constexpr std::size_t layout_of(std::ptrdiff_t point) {
  const auto layout = static_cast<std::size_t>(point + 4);
  return layout < kLayouts - 1 ? layout : kLayouts - 1;
}

struct Layout {
  std::uint8_t characters[64];
  std::uint8_t compare[32];  // each character's value that ends no text
  std::uint8_t unused[32];
};

// "e-05", "e+15", "e-308": the text of every exponent of a double's
// scientific notation and the comma after the number, their length plus 32
// in the highest byte; the comma alone for the exponents (-4 to 14) of plain
// numbers.
constexpr int kLowestExponent = -324;
constexpr int kExponents = 308 - kLowestExponent + 1;

// The tables of the wide path, together (one address to keep at hand).
struct alignas(64) WideTables {
  std::array<Layout, kLayouts> layouts;
  std::array<std::array<std::uint8_t, 64>, 18> leading_zeros;  // 17 - length in every byte
  std::array<std::uint64_t, kExponents> exponents;
};

constexpr WideTables kWideTables = [] {
  WideTables tables{};
  for (int layout = 0; layout < kLayouts; ++layout) {
    const int point = layout - 4;
    const bool plain = 0 < point && point <= 15;
    const bool below_one = -4 < point && point <= 0;
    const int point_at = plain ? point : 1;
    Layout& l = tables.layouts[static_cast<std::size_t>(layout)];
    for (int p = 0; p < 64; ++p) {
      const int digit = plain ? (p < point ? p : p - 1) : below_one ? p - 2 + point : p == 0 ? 0 : p - 1;
      l.characters[p] = p == point_at ? kPointCode : digit < 0 ? kZeroCode : static_cast<std::uint8_t>(digit);
      if (p < 32) {
        // The point never ends a text; a plain number's never ends before the
        // character after its point (".0" of a whole number).
        l.compare[p] = p == point_at ? '.' : plain && p == point_at + 1 ? 0xff : '0';
      }
    }
  }
  for (int length = 0; length <= 17; ++length) {
    for (auto& byte : tables.leading_zeros[static_cast<std::size_t>(length)]) {
      byte = static_cast<std::uint8_t>(17 - length);
    }
  }
  for (int e = kLowestExponent; e <= 308; ++e) {
    const int magnitude = e < 0 ? -e : e;
    std::uint64_t text = 'e' | std::uint64_t(e < 0 ? '-' : '+') << 8;
    int length = 2;
    if (magnitude >= 100) text |= std::uint64_t('0' + magnitude / 100) << (8 * length++);
    text |= std::uint64_t('0' + magnitude / 10 % 10) << (8 * length++);
    text |= std::uint64_t('0' + magnitude % 10) << (8 * length++);
    if (-4 <= e && e < 15) text = length = 0;
    text |= std::uint64_t(',') << (8 * length++);
    tables.exponents[static_cast<std::size_t>(e - kLowestExponent)] = text | std::uint64_t(32 + length) << 56;
  }
  return tables;
}();

struct WideConstants {
  __m128i group_scale, fraction_mask;
  __m512i first_digit_byte, spread, pair_powers, ten, zeros, units_accumulator, character_bytes_low,
      character_bytes_high;
};

KESTRUM_WIDE WideConstants wide_constants() {
  WideConstants k;
  k.group_scale = _mm_set1_epi64x(static_cast<long long>(kGroupScale));
  k.fraction_mask = _mm_set1_epi64x(static_cast<long long>(kFractionMask));
  k.first_digit_byte = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, 0xff00);
  k.spread = _mm512_set_epi64(1, 1, 1, 1, 0, 0, 0, 0);
  k.pair_powers = _mm512_set_epi64(1'000'000, 10'000, 100, 1, 1'000'000, 10'000, 100, 1);
  k.ten = _mm512_set1_epi64(10);
  k.zeros = _mm512_set1_epi64(static_cast<long long>(kZeroCharacters));
  k.units_accumulator = _mm512_mask_set1_epi8(k.zeros, 1 << 1, '.');
  k.character_bytes_low = _mm512_loadu_si512(kCharacterBytes.data());
  k.character_bytes_high = _mm512_loadu_si512(kCharacterBytes.data() + 64);
  return k;
}

constexpr std::uint64_t kGroup = 100'000'000;

// A number's seventeen digits (below 10^17) as the nine above the eighth
// place and the eight below it, in the low and high lane.
KESTRUM_WIDE [[gnu::always_inline]] inline __m128i groups_of(std::uint64_t digits) {
  const std::uint64_t high = digits / kGroup;
  return _mm_set_epi64x(static_cast<long long>(digits - high * kGroup), static_cast<long long>(high));
}

// The same for eight numbers at once, stored as eight pairs: the quotient
// by 10^8 from a double (its relative error below 2^-51 leaves it at most
// one off, mended from the remainder's sign and size).
KESTRUM_WIDE [[gnu::always_inline]] inline void store_groups(__m512i digits, std::uint64_t* pairs) {
  const __m512i group = _mm512_set1_epi64(static_cast<long long>(kGroup)), one = _mm512_set1_epi64(1);
  __m512i high = _mm512_cvttpd_epu64(_mm512_mul_pd(_mm512_cvtepu64_pd(digits), _mm512_set1_pd(1e-8)));
  __m512i low = _mm512_sub_epi64(digits, _mm512_mullo_epi64(high, group));
  const __mmask8 under = _mm512_cmplt_epi64_mask(low, _mm512_setzero_si512());
  high = _mm512_mask_sub_epi64(high, under, high, one);
  low = _mm512_mask_add_epi64(low, under, low, group);
  const __mmask8 over = _mm512_cmpge_epi64_mask(low, group);
  high = _mm512_mask_add_epi64(high, over, high, one);
  low = _mm512_mask_sub_epi64(low, over, low, group);
  _mm512_store_si512(pairs, _mm512_permutex2var_epi64(high, _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0), low));
  _mm512_store_si512(pairs + 8, _mm512_permutex2var_epi64(high, _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4), low));
}

// `decimal_length` of eight numbers at once (each below 10^17): the fewest
// digits a number of so many bits has, one more if it reaches the next
// power of ten.
KESTRUM_WIDE [[gnu::always_inline]] inline __m512i decimal_lengths(__m512i digits) {
  static constexpr auto fewest = [] {
    // By the count of leading zero bits; zero's 64 is read as 0 (no number
    // below 10^17 has none).
    std::array<std::uint8_t, 64> bytes{};
    for (std::size_t zeros = 0; zeros < 64; ++zeros) {
      bytes[zeros] = static_cast<std::uint8_t>(kLengthSteps[zeros == 0 ? 64 : zeros].length);
    }
    return bytes;
  }();
  const __m512i least = _mm512_and_si512(
      _mm512_permutexvar_epi8(_mm512_lzcnt_epi64(digits), _mm512_loadu_si512(fewest.data())), _mm512_set1_epi64(0xff));
  // 10^least, from the sixteen powers 10^1 to 10^16; 17 digits never reach
  // 10^17.
  const __m512i next = _mm512_permutex2var_epi64(_mm512_loadu_si512(kPowersOfTen + 1),
                                                 _mm512_sub_epi64(least, _mm512_set1_epi64(1)),
                                                 _mm512_loadu_si512(kPowersOfTen + 9));
  const __mmask8 reached = _mm512_cmpge_epu64_mask(digits, next) & _mm512_cmplt_epu64_mask(least, _mm512_set1_epi64(17));
  return _mm512_mask_add_epi64(least, reached, least, _mm512_set1_epi64(1));
}

// The digits of a number's magnitude: whole numbers below 1e15 as they
// stand (their digits are the shortest form), any other finite one its
// shortest decimal; none for infinities and NaN, which are written as null.
Decimal decimal_of(double value) {
  const double magnitude = std::abs(value);
  if (!std::isfinite(magnitude)) return {0, 0};
  if (magnitude < 1e15 && std::trunc(magnitude) == magnitude) return {static_cast<std::uint64_t>(magnitude), 0};
  return shortest_decimal(magnitude);
}

// The text of `value` and a comma. When finite, its magnitude's digits are
// `groups` (as `groups_of` cuts them), `length` of them, with the decimal
// point after the first `point`.
KESTRUM_WIDE [[gnu::always_inline]] inline char* write_number_wide(char* out, double value, __m128i groups,
                                                                  std::size_t length, std::ptrdiff_t point,
                                                                  const WideConstants k) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  if (!(std::abs(value) <= std::numeric_limits<double>::max())) [[unlikely]] {
    std::memcpy(out, "null,", 5);
    return out + 5;
  }
  *out = '-';
  out += bits >> 63;

  // Seventeen digits, leading zeros first (zero: all zeros), as the first
  // alone, then two groups of eight as four pairs each.
  const __m128i above = _mm_madd52hi_epu64(_mm_setzero_si128(), groups, k.group_scale);
  const __m128i below = _mm_madd52lo_epu64(_mm_setzero_si128(), groups, k.group_scale);
  // The fractions; the one more each needs comes with the 100^i added below.
  const __m128i fractions =
      _mm_ternarylogic_epi64(_mm_slli_epi64(above, 26), _mm_srli_epi64(below, 26), k.fraction_mask, 0xa8);  // (a | b) & c
  // The first digit (floor(high / 10^8)) as a character in byte 1 of the
  // tens (the upper lanes of the casts are left out).
  const __m512i tens_accumulator = _mm512_ternarylogic_epi64(
      _mm512_castsi128_si512(_mm_srli_epi64(above, 18)), k.first_digit_byte, k.zeros, 0xea);  // (a & b) | c
  const __m512i pairs = _mm512_madd52lo_epu64(
      k.pair_powers, _mm512_permutexvar_epi64(k.spread, _mm512_castsi128_si512(fractions)), k.pair_powers);
  const __m512i tens = _mm512_madd52hi_epu64(tens_accumulator, pairs, k.ten);
  const __m512i units = _mm512_madd52hi_epu64(k.units_accumulator,
                                              _mm512_madd52lo_epu64(_mm512_setzero_si512(), pairs, k.ten), k.ten);

  // Laid out by the place of the point; the text ends at its last character
  // other than a zero, or the exponent's text follows.
  const WideTables& tables = kWideTables;
  const Layout& layout = tables.layouts[layout_of(point)];
  const __m512i characters = _mm512_add_epi8(_mm512_load_si512(layout.characters),
                                             _mm512_load_si512(tables.leading_zeros[length].data()));
  const __m512i text = _mm512_permutex2var_epi8(
      tens, _mm512_permutex2var_epi8(k.character_bytes_low, characters, k.character_bytes_high), units);
  const __m256i first_text = _mm512_castsi512_si256(text);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), first_text);
  const std::uint32_t ends = _cvtmask32_u32(
      _mm256_cmpneq_epi8_mask(first_text, _mm256_load_si256(reinterpret_cast<const __m256i*>(layout.compare))));
  const auto zeros = static_cast<std::size_t>(std::countl_zero(ends));  // the text is 32 - zeros long
  const std::uint64_t exponent_text = *(tables.exponents.data() + (point - 1 - kLowestExponent));
  std::memcpy(out + (32 - zeros), &exponent_text, 8);
  return out + ((exponent_text >> 56) - zeros);
}

// Flattened: the shortest digits inlined too, every constant kept in a register.
KESTRUM_WIDE [[gnu::flatten]] char* write_list_wide(char* out, std::span<const double> values) {
  if (values.size() == 1) {
    // A single number, as the keys-and-numbers part of an answer has them.
    const Decimal decimal = decimal_of(values[0]);
    const auto length = static_cast<std::size_t>(decimal_length(decimal.digits));
    return write_number_wide(out, values[0], groups_of(decimal.digits), length,
                             decimal.exponent + static_cast<std::ptrdiff_t>(length), wide_constants());
  }
  WideConstants k = wide_constants();
  // Opaque to the compiler: kept in registers, not made anew per number.
  asm("" : "+v"(k.group_scale), "+v"(k.fraction_mask), "+v"(k.first_digit_byte), "+v"(k.spread),
      "+v"(k.pair_powers), "+v"(k.ten), "+v"(k.zeros), "+v"(k.units_accumulator), "+v"(k.character_bytes_low),
      "+v"(k.character_bytes_high));
  // In batches: the digits of a batch eight numbers at once, then its texts
  // one by one (two short loops run faster than one that does both). A few
  // numbers alone take the one-number routine: the eight-lane one is slower
  // to its first answer.
  constexpr std::size_t batch = 32, fewest_in_lanes = 4;
  alignas(64) std::uint64_t digits[batch];
  alignas(64) std::int64_t exponents[batch];
  alignas(64) std::uint64_t groups[2 * batch];
  alignas(64) std::int64_t lengths[batch];
  for (std::size_t first = 0; first < values.size(); first += batch) {
    const std::size_t count = std::min(batch, values.size() - first);
    const double* const value = values.data() + first;
    const auto one_by_one = [&](std::size_t lane) {
      const Decimal decimal = decimal_of(value[lane]);
      digits[lane] = decimal.digits;
      exponents[lane] = decimal.exponent;
    };
    for (std::size_t i = 0; i < count; i += 8) {
      if (count - i < fewest_in_lanes) {
        for (std::size_t lane = i; lane < count; ++lane) one_by_one(lane);
        break;
      }
      const auto lanes = static_cast<__mmask8>(count - i >= 8 ? 0xff : (1u << (count - i)) - 1);
      const number_digits::WideDecimals decimals = number_digits::shortest_decimals(_mm512_maskz_loadu_pd(lanes, value + i));
      _mm512_store_si512(digits + i, decimals.digits);
      _mm512_store_si512(exponents + i, decimals.exponents);
      if ((decimals.decided & lanes) != lanes) [[unlikely]] {
        for (std::size_t lane = i; lane < std::min(count, i + 8); ++lane) {
          if (((decimals.decided >> (lane - i)) & 1) == 0) one_by_one(lane);
        }
      }
    }
    for (std::size_t i = 0; i < count; i += 8) {
      const __m512i lane_digits = _mm512_load_si512(digits + i);
      store_groups(lane_digits, groups + 2 * i);
      _mm512_store_si512(lengths + i, decimal_lengths(lane_digits));
    }
    for (std::size_t i = 0; i < count; ++i) {
      out = write_number_wide(out, value[i], _mm_load_si128(reinterpret_cast<const __m128i*>(groups + 2 * i)),
                              static_cast<std::size_t>(lengths[i]), exponents[i] + lengths[i], k);
    }
  }
  return out;
}

bool wide_numbers_run_here() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("x86-64-v4") && __builtin_cpu_supports("avx512ifma") &&
         __builtin_cpu_supports("avx512vbmi");
}

}  // namespace
#pragma GCC diagnostic pop

ListWriter wide_list_writer() { return wide_numbers_run_here() ? write_list_wide : nullptr; }
#else
ListWriter wide_list_writer() { return nullptr; }
#endif

const char* list_path_name() { return wide_list_writer() != nullptr ? "AVX-512 IFMA/VBMI" : "portable"; }

}  // namespace number_text

char* write_number_list(char* out, std::span<const double> values) {
  static const number_text::ListWriter writer = [] {
    const number_text::ListWriter wide = number_text::wide_list_writer();
    return wide != nullptr ? wide : number_text::write_list_portable;
  }();
  return writer(out, values);
}

}  // namespace kestrum
