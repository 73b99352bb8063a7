#pragma once
// The shortest correctly rounded decimal digits of a double (the Schubfach
// method: three products with a 126-bit power of ten tell which candidate
// digits fall inside the interval of values that read back as the double).
#include <bit>
#include <cstddef>
#include <cstdint>

#include "router/pow10_table.hpp"

namespace kestrum::number_digits {

__extension__ using Uint128 = unsigned __int128;

// floor(e log10 2), floor(log10(3/4 2^e)) and floor(e log2 10), exact for the
// exponents of doubles.
inline int floor_log10_pow2(int e) { return static_cast<int>((e * 661'971'961'083LL) >> 41); }
inline int floor_log10_three_quarters_pow2(int e) {
  return static_cast<int>((e * 661'971'961'083LL - 274'743'187'321LL) >> 41);
}
inline int floor_log2_pow10(int e) { return static_cast<int>((e * 913'124'641'741LL) >> 38); }

inline std::uint64_t multiply_high(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint64_t>((static_cast<Uint128>(a) * b) >> 64);
}

// cp times the power of ten g = g1 2^63 + g0, scaled down by 2^126 and
// rounded to odd: the lowest bit is set when anything was cut off.
inline std::uint64_t round_to_odd(std::uint64_t g1, std::uint64_t g0, std::uint64_t cp) {
  constexpr std::uint64_t mask63 = (std::uint64_t{1} << 63) - 1;
  const std::uint64_t x1 = multiply_high(g0, cp);
  const Uint128 y = static_cast<Uint128>(g1) * cp;
  const std::uint64_t z = (static_cast<std::uint64_t>(y) >> 1) + x1;
  const std::uint64_t high = static_cast<std::uint64_t>(y >> 64) + (z >> 63);
  return high | (((z & mask63) + mask63) >> 63);
}

// value = digits * 10^exponent.
struct Decimal {
  std::uint64_t digits;
  int exponent;
};

// The decimal with the fewest significant digits that reads back as `value`
// (finite, above zero); among several, the nearest, ties to an even last
// digit. `digits` may end in zeros and has at most 17 digits.
inline Decimal shortest_decimal(double value) {
  constexpr int significand_bits = 52;
  constexpr int min_q = -1074;
  constexpr std::uint64_t hidden = std::uint64_t{1} << significand_bits;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto biased = static_cast<int>((bits >> significand_bits) & 0x7ff);
  const std::uint64_t fraction = bits & (hidden - 1);
  // value = c 2^q
  const int q = biased == 0 ? min_q : biased - 1075;
  const std::uint64_t c = biased == 0 ? fraction : fraction | hidden;

  // The interval reading back as the value, in quarters of 2^q: [cbl, cbr],
  // its ends included when c is even. Just above a power of two the gap
  // below is half as wide.
  const std::uint64_t odd = c & 1;
  const std::uint64_t cb = c << 2;
  const std::uint64_t cbr = cb + 2;
  std::uint64_t cbl = cb - 2;
  int k = 0;
  if (c != hidden || q == min_q) {
    k = floor_log10_pow2(q);
  } else {
    cbl = cb - 1;
    k = floor_log10_three_quarters_pow2(q);
  }
  // The value and the interval's ends times 10^-k, in quarters.
  const int h = q + floor_log2_pow10(-k) + 2;
  const std::size_t row = static_cast<std::size_t>(k - pow10_table::kPow10MinK) * 2;
  const std::uint64_t g1 = pow10_table::kPow10[row];
  const std::uint64_t g0 = pow10_table::kPow10[row + 1];
  const std::uint64_t vb = round_to_odd(g1, g0, cb << h);
  const std::uint64_t vbl = round_to_odd(g1, g0, cbl << h);
  const std::uint64_t vbr = round_to_odd(g1, g0, cbr << h);

  // The interval is narrower than 10^(k+1): at most one multiple of 10^(k+1)
  // lies in it, and if one does it has the fewest digits.
  const std::uint64_t s = vb >> 2;
  const std::uint64_t sp10 = s / 10 * 10;
  const std::uint64_t tp10 = sp10 + 10;
  const bool sp10_in = vbl + odd <= sp10 << 2;
  const bool tp10_in = (tp10 << 2) + odd <= vbr;
  if (sp10_in != tp10_in) return {sp10_in ? sp10 : tp10, k};
  // Otherwise one or both of the multiples of 10^k about the value do.
  const std::uint64_t t = s + 1;
  const bool s_in = vbl + odd <= s << 2;
  const bool t_in = (t << 2) + odd <= vbr;
  if (s_in != t_in) return {s_in ? s : t, k};
  const auto above_midpoint = static_cast<std::int64_t>(vb - ((s + t) << 1));
  return {above_midpoint < 0 || (above_midpoint == 0 && (s & 1) == 0) ? s : t, k};
}

}  // namespace kestrum::number_digits
