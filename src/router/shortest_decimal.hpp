#pragma once
// The shortest correctly rounded decimal digits of a double, from one 64 x 128
// bit product per number in the common case.
//
// Why it is exact. A double c 2^q reads back from every decimal in its
// rounding interval [(2c - 1) 2^(q-1), (2c + 1) 2^(q-1)] (ends included when c
// is even); with k = floor(log10 2^q) the interval is at least 10^k wide and
// narrower than 10^(k+1). So at most one multiple of 10^(k+1) lies in it, and
// if one does it has the fewest digits; otherwise the multiple of 10^k nearest
// the value does (its distance, at most 10^k / 2, is within the half-width).
// Measured in units of 10^(k-2), the upper end z, the lower end x, the value y
// and the width d (100 <= d < 1000) are n 2^(q-1) 10^(2-k) with n = 2c + 1,
// 2c - 1, 2c and 2. The table's 128-bit power of ten G is rounded up, so
// (n << beta) G / 2^128 is at least the exact product and less than 2^-64
// above it. tools/pow10_table.py checks, for every exponent and every n, that
// no exact product lies within 2^-64 of a whole number without being one (and
// floor(d) from G's high word directly); so the whole part of each product
// cut to 64 bits after the point, and whether those 64 bits are all zero, are
// exact.
// Then, with zi = 1000 m + r the whole part of z: 1000 m is the multiple of
// 10^(k+1) in the interval when r < floor(d) (z - 1000 m < r + 1 <= d; but not
// when it is z itself and c is odd), not when r > floor(d); when r = floor(d),
// x = 1000 m + frac(z) - frac(d) lies below 1000 m exactly when floor(x) is
// odd. Otherwise the nearest multiple of 100 to y = z - d / 2 is 10 m +
// floor(dist / 100) with dist = r - floor(d) / 2 + 50, which is within one of
// the exact 100 (y / 100 + 1/2) - 1000 m; only when dist is a multiple of 100
// can they fall on either side, and then floor(y)'s parity tells which (and
// whether y is the midpoint, rounded to an even last digit). Powers of two,
// whose gap below is half as wide, are worked the same way in units of
// 10^(k-1).
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "router/pow10_table.hpp"

namespace kestrum::number_digits {

__extension__ using Uint128 = unsigned __int128;

// log10 2 as a multiplier with its shift, and log2 10 likewise.
inline constexpr long long kLog10Of2 = 661'971'961'083LL;
inline constexpr int kLog10Of2Shift = 41;
inline constexpr long long kLog2Of10 = 913'124'641'741LL;
inline constexpr int kLog2Of10Shift = 38;

// floor(e log10 2), floor(log10(3/4 2^e)) and floor(e log2 10), exact for the
// exponents of doubles.
constexpr int floor_log10_pow2(int e) { return static_cast<int>((e * kLog10Of2) >> kLog10Of2Shift); }
constexpr int floor_log10_three_quarters_pow2(int e) {
  return static_cast<int>((e * kLog10Of2 - 274'743'187'321LL) >> kLog10Of2Shift);
}
constexpr int floor_log2_pow10(int e) { return static_cast<int>((e * kLog2Of10) >> kLog2Of10Shift); }

// value = digits * 10^exponent.
struct Decimal {
  std::uint64_t digits;
  int exponent;
};

// Where 10^e's high word is in the table (its low word follows).
constexpr std::size_t power_index(int e) { return static_cast<std::size_t>(e - pow10_table::kPow10MinE) * 2; }

// u G / 2^128 for the table's power of ten G at `power`: the whole part and
// 64 bits of the fraction.
struct Scaled {
  std::uint64_t whole;
  std::uint64_t fraction;
};

inline Scaled scaled(std::uint64_t u, std::size_t power) {
  const Uint128 product = static_cast<Uint128>(u) * pow10_table::kPow10[power] +
                          ((static_cast<Uint128>(u) * pow10_table::kPow10[power + 1]) >> 64);
  return {static_cast<std::uint64_t>(product >> 64), static_cast<std::uint64_t>(product)};
}

// 2^52 2^q (q above the least exponent): the gap below is half the gap above,
// the interval [(4c - 1) 2^(q-2), (4c + 2) 2^(q-2)] (ends included) is
// 3/4 2^q wide, and k = floor(log10(3/4 2^q)). In units of 10^(k-1): the
// multiple of 100 below z if it is not below x, else the multiple of 10
// nearest y, or the next one up when that one is below x.
inline Decimal shortest_decimal_of_power_of_two(int q) {
  const int k = floor_log10_three_quarters_pow2(q);
  const int e = 1 - k;
  const int shift = q - 1 + floor_log2_pow10(e);
  constexpr std::uint64_t c4 = std::uint64_t{1} << 54;
  const Scaled x = scaled((c4 - 1) << shift, power_index(e));
  const Scaled y = scaled(c4 << shift, power_index(e));
  const Scaled z = scaled((c4 + 2) << shift, power_index(e));
  const std::uint64_t x_up = x.whole + (x.fraction != 0 ? 1 : 0);
  const std::uint64_t m = z.whole / 100;
  if (m * 100 >= x_up) return {m * 10, k};
  std::uint64_t nearest = (y.whole + 5) / 10;
  if (y.fraction == 0 && (y.whole + 5) % 10 == 0 && (nearest & 1) != 0) --nearest;
  if (nearest * 10 < x_up) ++nearest;
  return {nearest, k};
}

// What the long interval of c 2^q needs of q, by the biased exponent (0 and
// 1 share q = -1074).
struct ExponentRow {
  std::int16_t k;
  std::uint16_t power;  // power_index(2 - k)
  std::uint16_t width;  // the whole part of 2^q in units of 10^(k-2)
  std::uint8_t beta;    // (n << beta) G / 2^128 = n 2^(q-1) 10^(2-k), 6 to 9
  // z may be a whole multiple of 1000 (the upper end a multiple of
  // 10^(k+1)): z / 1000 = (2c + 1) 2^(q-4+e) 5^(e-3) (e = 2 - k) is whole
  // only if q - 4 + e >= 0 and, for e < 3, 5^(3-e) divides the odd 2c + 1
  // (below 2^55, so e >= -20).
  bool z_may_be_tenfold;
};

inline constexpr auto kExponentRows = [] {
  std::array<ExponentRow, 2047> rows{};
  for (int biased = 0; biased < 2047; ++biased) {
    const int q = biased == 0 ? -1074 : biased - 1075;
    const int k = floor_log10_pow2(q);
    const int e = 2 - k;
    const int beta = q + floor_log2_pow10(e);
    const std::size_t power = power_index(e);
    rows[static_cast<std::size_t>(biased)] = {
        static_cast<std::int16_t>(k), static_cast<std::uint16_t>(power),
        static_cast<std::uint16_t>(pow10_table::kPow10[power] >> (63 - beta)), static_cast<std::uint8_t>(beta),
        q - 4 + e >= 0 && e >= -20};
  }
  return rows;
}();

// The long interval of c 2^q in units of 10^(k-2): its upper end z.
struct LongInterval {
  const ExponentRow& row;
  Scaled z;
};

inline LongInterval long_interval(std::uint64_t c, int biased) {
  const ExponentRow& row = kExponentRows[static_cast<std::size_t>(biased)];
  return {row, scaled((2 * c + 1) << row.beta, row.power)};
}

// Every decision made exactly: powers of two, the multiple of 1000 units on
// an end of the interval, and the value on or near a midpoint between
// multiples of 100.
[[gnu::noinline]] inline Decimal decide_exactly(std::uint64_t c, int biased) {
  if (c == std::uint64_t{1} << 52 && biased > 1) return shortest_decimal_of_power_of_two(biased - 1075);
  const auto [row, z] = long_interval(c, biased);
  const bool ends_in = (c & 1) == 0;
  std::uint64_t m = z.whole / 1000;
  std::uint32_t r = static_cast<std::uint32_t>(z.whole - m * 1000);
  bool tenfold_in = r < row.width;
  if (r == row.width) {
    const Scaled x = scaled((2 * c - 1) << row.beta, row.power);
    tenfold_in = (x.whole & 1) != 0 || (x.fraction == 0 && ends_in);
  } else if (r == 0 && z.fraction == 0 && !ends_in) {
    // 1000 m is the excluded upper end; the multiple below it is beyond x.
    --m;
    r = 1000;
    tenfold_in = false;
  }
  if (tenfold_in) return {m * 10, row.k};
  const std::uint32_t dist = r - row.width / 2u + 50;
  std::uint64_t nearest = m * 10 + dist / 100;
  if (dist % 100 == 0) {
    // y against the midpoint 1000 m + dist - 50 below `nearest`, which is
    // even exactly when dist is.
    const Scaled y = scaled((2 * c) << row.beta, row.power);
    if (((y.whole ^ dist) & 1) != 0 || (y.fraction == 0 && (nearest & 1) != 0)) --nearest;
  }
  return {nearest, row.k};
}

// The decimal with the fewest significant digits that reads back as `value`
// (finite, above zero); among several, the nearest, ties to an even last
// digit. `digits` may end in zeros and has at most 17 digits.
inline Decimal shortest_decimal(double value) {
  constexpr int significand_bits = 52;
  constexpr std::uint64_t hidden = std::uint64_t{1} << significand_bits;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto biased = static_cast<int>((bits >> significand_bits) & 0x7ff);
  const std::uint64_t fraction = bits & (hidden - 1);
  // value = c 2^q, q = max(biased, 1) - 1075
  const std::uint64_t c = biased == 0 ? fraction : fraction | hidden;
  if (fraction == 0 || kExponentRows[static_cast<std::size_t>(biased)].z_may_be_tenfold) [[unlikely]] {
    return decide_exactly(c, biased);
  }

  const auto [row, z] = long_interval(c, biased);
  const std::uint64_t m = z.whole / 1000;
  const auto r = static_cast<std::uint32_t>(z.whole - m * 1000);
  // Below 1099, dist 656 / 2^16 has the whole part dist / 100 and a fraction
  // below 656 / 2^16 exactly when dist is a multiple of 100.
  const std::uint32_t hundredths = (r - row.width / 2u + 50) * 656;
  // Only these few need the ends' or the value's own bits.
  if ((r == row.width) | ((hundredths & 0xffff) < 656)) [[unlikely]] return decide_exactly(c, biased);
  // 10 m when the multiple of 1000 units is in, else the nearest; chosen
  // without a branch, as which it is varies from number to number.
  const std::uint64_t nearest_only = 0 - static_cast<std::uint64_t>(r > row.width);
  return {m * 10 + ((hundredths >> 16) & nearest_only), row.k};
}

}  // namespace kestrum::number_digits
