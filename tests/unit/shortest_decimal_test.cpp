// The shortest digits of a double against the routine they replaced (three
// round-to-odd products with a 126-bit power of ten per number), kept here as
// the judge: the same value for every edge family, every short significand
// and a few million random bit patterns.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "number_test_support.hpp"
#include "router/shortest_decimal.hpp"

namespace kestrum::number_digits {
namespace {

// The reference routine's powers of ten: for k from -324 to 292,
// 10^-k = beta 2^r with 2^125 <= beta < 2^126, g = floor(beta) + 1 as its
// high and low 63 bits, worked out on whole numbers of many 32-bit limbs.
class BigNumber {
 public:
  explicit BigNumber(std::uint32_t value) : limbs_{value} {}

  void multiply(std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (auto& limb : limbs_) {
      carry += std::uint64_t{limb} * factor;
      limb = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
    if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
  }

  void divide(std::uint32_t divisor) {  // floor
    std::uint64_t rest = 0;
    for (auto limb = limbs_.rbegin(); limb != limbs_.rend(); ++limb) {
      rest = rest << 32 | *limb;
      *limb = static_cast<std::uint32_t>(rest / divisor);
      rest %= divisor;
    }
    while (limbs_.size() > 1 && limbs_.back() == 0) limbs_.pop_back();
  }

  int bit_length() const {
    return static_cast<int>(32 * limbs_.size()) - std::countl_zero(limbs_.back());
  }

  // floor(this / 2^shift), which must be below 2^128.
  Uint128 shifted_down(int shift) const {
    Uint128 result = 0;
    for (int bit = bit_length() - 1; bit >= shift; --bit) {
      const auto limb = limbs_[static_cast<std::size_t>(bit / 32)];
      result = result << 1 | ((limb >> (bit % 32)) & 1);
    }
    return result;
  }

 private:
  std::vector<std::uint32_t> limbs_;
};

constexpr int kReferenceMinK = -324;
constexpr int kReferenceMaxK = 292;

const std::vector<std::uint64_t>& reference_table() {
  static const std::vector<std::uint64_t> table = [] {
    std::vector<std::uint64_t> rows;
    for (int k = kReferenceMinK; k <= kReferenceMaxK; ++k) {
      Uint128 beta = 0;
      if (k <= 0) {
        BigNumber n(1);
        for (int i = 0; i < -k; ++i) n.multiply(10);
        const int length = n.bit_length();
        BigNumber scaled_up = n;
        for (int i = length; i < 126; ++i) scaled_up.multiply(2);
        beta = scaled_up.shifted_down(std::max(length - 126, 0));
      } else {
        // 2^s / 10^k in [2^125, 2^126): s = 125 + ceil(k log2 10) at most.
        int s = 126 + floor_log2_pow10(k);
        for (;; --s) {
          BigNumber n(1);
          for (int i = 0; i < s; ++i) n.multiply(2);
          for (int i = 0; i < k; ++i) n.divide(10);
          if (n.bit_length() <= 126) {
            beta = n.shifted_down(0);
            break;
          }
        }
      }
      EXPECT_EQ(static_cast<int>(beta >> 125), 1) << k;
      const Uint128 g = beta + 1;
      rows.push_back(static_cast<std::uint64_t>(g >> 63));
      rows.push_back(static_cast<std::uint64_t>(g) & ((std::uint64_t{1} << 63) - 1));
    }
    return rows;
  }();
  return table;
}

std::uint64_t multiply_high(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint64_t>((static_cast<Uint128>(a) * b) >> 64);
}

std::uint64_t round_to_odd(std::uint64_t g1, std::uint64_t g0, std::uint64_t cp) {
  constexpr std::uint64_t mask63 = (std::uint64_t{1} << 63) - 1;
  const std::uint64_t x1 = multiply_high(g0, cp);
  const Uint128 y = static_cast<Uint128>(g1) * cp;
  const std::uint64_t z = (static_cast<std::uint64_t>(y) >> 1) + x1;
  const std::uint64_t high = static_cast<std::uint64_t>(y >> 64) + (z >> 63);
  return high | (((z & mask63) + mask63) >> 63);
}

Decimal reference_shortest_decimal(double value) {
  constexpr int significand_bits = 52;
  constexpr int min_q = -1074;
  constexpr std::uint64_t hidden = std::uint64_t{1} << significand_bits;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto biased = static_cast<int>((bits >> significand_bits) & 0x7ff);
  const std::uint64_t fraction = bits & (hidden - 1);
  const int q = biased == 0 ? min_q : biased - 1075;
  const std::uint64_t c = biased == 0 ? fraction : fraction | hidden;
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
  const int h = q + floor_log2_pow10(-k) + 2;
  const auto row = static_cast<std::size_t>(k - kReferenceMinK) * 2;
  const std::uint64_t g1 = reference_table()[row];
  const std::uint64_t g0 = reference_table()[row + 1];
  const std::uint64_t vb = round_to_odd(g1, g0, cb << h);
  const std::uint64_t vbl = round_to_odd(g1, g0, cbl << h);
  const std::uint64_t vbr = round_to_odd(g1, g0, cbr << h);
  const std::uint64_t s = vb >> 2;
  const std::uint64_t sp10 = s / 10 * 10;
  const std::uint64_t tp10 = sp10 + 10;
  const bool sp10_in = vbl + odd <= sp10 << 2;
  const bool tp10_in = (tp10 << 2) + odd <= vbr;
  if (sp10_in != tp10_in) return {sp10_in ? sp10 : tp10, k};
  const std::uint64_t t = s + 1;
  const bool s_in = vbl + odd <= s << 2;
  const bool t_in = (t << 2) + odd <= vbr;
  if (s_in != t_in) return {s_in ? s : t, k};
  const auto above_midpoint = static_cast<std::int64_t>(vb - ((s + t) << 1));
  return {above_midpoint < 0 || (above_midpoint == 0 && (s & 1) == 0) ? s : t, k};
}

// The same value written without trailing zeros.
Decimal normalised(Decimal decimal) {
  while (decimal.digits % 10 == 0) {
    decimal.digits /= 10;
    ++decimal.exponent;
  }
  return decimal;
}

// Stops at the first difference (a wrong table would otherwise flood the log).
void expect_reference_digits(const std::vector<double>& values) {
  for (const double value : values) {
    const Decimal ours = shortest_decimal(value);
    ASSERT_LT(ours.digits, 100'000'000'000'000'000u) << value;
    const Decimal got = normalised(ours);
    const Decimal want = normalised(reference_shortest_decimal(value));
    ASSERT_TRUE(got.digits == want.digits && got.exponent == want.exponent)
        << std::bit_cast<std::uint64_t>(value) << ": " << got.digits << "e" << got.exponent << ", want "
        << want.digits << "e" << want.exponent;
  }
}

using number_tests::parse;

// A positive value and its neighbours `steps` doubles up and down, the
// finite ones above zero.
void push_around(std::vector<double>& values, double value, int steps) {
  for (const double v : number_tests::neighbours(value, steps)) {
    if (v > 0.0 && std::isfinite(v)) values.push_back(v);
  }
}

TEST(ShortestDecimal, ReferenceAgreesWithKnownDigits) {
  // The judge itself, on values whose shortest digits are known by hand.
  const struct {
    double value;
    std::uint64_t digits;
    int exponent;
  } cases[] = {{0.1, 1, -1},       {0.3, 3, -1},   {0.1 + 0.2, 30000000000000004, -17},
               {5e-324, 5, -324},  {1e23, 1, 23},  {1.7976931348623157e308, 17976931348623157, 292},
               {9007199254740992.0, 9007199254740992, 0}};
  for (const auto& c : cases) {
    const Decimal want = normalised(reference_shortest_decimal(c.value));
    EXPECT_EQ(want.digits, c.digits) << c.value;
    EXPECT_EQ(want.exponent, c.exponent) << c.value;
  }
}

TEST(ShortestDecimal, EdgeFamiliesAsTheReference) {
  std::vector<double> values{std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::max(), std::numeric_limits<double>::epsilon()};
  // The smallest subnormals and the largest, about the normal range's start.
  for (std::uint64_t bits = 1; bits < 20'000; ++bits) values.push_back(std::bit_cast<double>(bits));
  push_around(values, std::numeric_limits<double>::min(), 2000);
  // Every power of two (a narrower gap below) and of ten, and their neighbours.
  for (int e = -1074; e <= 1023; ++e) push_around(values, std::ldexp(1.0, e), 2);
  for (int e = -323; e <= 308; ++e) push_around(values, parse("1e" + std::to_string(e)), 2);
  // Whole numbers about 1e15 and 2^53 and where the text's layout changes.
  for (const double edge : {1e15, 1e16, 1e17, 9007199254740992.0, 1e-4, 1e-5, 1e-3, 0.1, 1.0, 10.0, 1e14,
                            999999999999999.0, 99999999999999.9, 0.00099999999999999}) {
    push_around(values, edge, 1000);
  }
  expect_reference_digits(values);
}

TEST(ShortestDecimal, ShortSignificandsAsTheReference) {
  std::vector<double> values;
  // Binary: eight significand bits at every exponent.
  for (std::uint64_t biased = 1; biased < 2047; ++biased) {
    for (std::uint64_t top = 0; top < 256; ++top) values.push_back(std::bit_cast<double>(biased << 52 | top << 44));
  }
  // Decimal: one to three digits at every place, the doubles nearest them.
  for (int place = -326; place <= 306; ++place) {
    for (int digits = 1; digits < 1000; ++digits) {
      const double value = parse(std::to_string(digits) + "e" + std::to_string(place));
      if (value > 0.0 && std::isfinite(value)) values.push_back(value);
    }
  }
  expect_reference_digits(values);
}

TEST(ShortestDecimal, IntervalEndsOnWholeUnitsAsTheReference) {
  // The upper end (2c + 1) 2^(q-1) of large doubles falls on a whole number
  // of 10^(k-2) (or of 10^(k+1)) where 2c + 1 is a multiple of 5^(k-2) (or
  // of 5^(k+1)): those odd multiples and their neighbours, for every
  // exponent where that can happen.
  std::vector<double> values;
  for (int q = -2; q <= 100; ++q) {
    const int k = floor_log10_pow2(q);
    for (const int power : {k - 2, k + 1}) {
      std::uint64_t five = 1;
      for (int i = 0; i < power && five <= (std::uint64_t{1} << 54); ++i) five *= 5;
      if (five > (std::uint64_t{1} << 54)) continue;
      const std::uint64_t first = ((std::uint64_t{1} << 53) / five + 1) | 1;
      for (std::uint64_t j = first, count = 0; count < 200 && j * five < (std::uint64_t{1} << 54); j += 2, ++count) {
        const std::uint64_t c = (j * five - 1) / 2;
        for (const std::uint64_t near : {c - 1, c, c + 1}) {
          if (near >> 52 == 1) values.push_back(std::ldexp(static_cast<double>(near), q));
        }
      }
    }
  }
  ASSERT_GT(values.size(), 10'000u);
  expect_reference_digits(values);
}

TEST(ShortestDecimal, RandomBitPatternsAsTheReference) {
  std::mt19937_64 random(20261215);
  std::vector<double> values;
  while (values.size() < 3'000'000) {
    const auto value = std::bit_cast<double>(random() >> 1);
    if (std::isfinite(value) && value > 0.0) values.push_back(value);
  }
  // Magnitudes lens answers hold.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 1'000'000; ++i) values.push_back(std::pow(10.0, -10.0 + 13.0 * unit(random)));
  expect_reference_digits(values);
}

}  // namespace
}  // namespace kestrum::number_digits
