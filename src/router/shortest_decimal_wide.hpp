#pragma once
// The shortest digits of eight doubles at once on AVX-512: the common case of
// `shortest_decimal` (one 64 x 128 bit product, the whole part's thousands
// and remainder, one branch-free choice) in the eight 64-bit lanes of a
// register, plus whole numbers below 1e15 as they stand. Lanes that need an
// exact decision (or are not finite) are left to the one-number routine.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "router/shortest_decimal.hpp"

#define KESTRUM_WIDE \
  __attribute__((target("avx512f,avx512bw,avx512cd,avx512vl,avx512dq,avx512ifma,avx512vbmi,bmi,bmi2,lzcnt,popcnt")))

namespace kestrum::number_digits {

// The high 64 bits of each lane's 64 x 64 bit product, from four 32 x 32 bit
// products.
KESTRUM_WIDE [[gnu::always_inline]] inline __m512i multiply_high(__m512i x, __m512i y) {
  const __m512i low_half = _mm512_set1_epi64(0xffff'ffff);
  const __m512i x_high = _mm512_srli_epi64(x, 32), y_high = _mm512_srli_epi64(y, 32);
  const __m512i low_low = _mm512_mul_epu32(x, y);
  const __m512i low_high = _mm512_mul_epu32(x, y_high);
  const __m512i high_low = _mm512_mul_epu32(x_high, y);
  const __m512i high_high = _mm512_mul_epu32(x_high, y_high);
  const __m512i middle =
      _mm512_add_epi64(_mm512_add_epi64(_mm512_srli_epi64(low_low, 32), _mm512_and_si512(low_high, low_half)),
                       _mm512_and_si512(high_low, low_half));
  return _mm512_add_epi64(
      _mm512_add_epi64(high_high, _mm512_srli_epi64(low_high, 32)),
      _mm512_add_epi64(_mm512_srli_epi64(high_low, 32), _mm512_srli_epi64(middle, 32)));
}

// Eight decimals.
struct WideDecimals {
  __m512i digits;
  __m512i exponents;
  __mmask8 decided;  // lanes whose digits and exponent are set
};

// The decimals of the magnitudes of eight doubles (their signs are ignored):
// the same digits and exponent as `shortest_decimal`, or for whole numbers
// below 1e15 the number itself and exponent 0.
KESTRUM_WIDE [[gnu::always_inline]] inline WideDecimals shortest_decimals(__m512d values) {
  constexpr std::uint64_t hidden = std::uint64_t{1} << 52;
  const __m512i bits = _mm512_and_si512(_mm512_castpd_si512(values), _mm512_set1_epi64(0x7fff'ffff'ffff'ffff));
  const __m512d magnitudes = _mm512_castsi512_pd(bits);
  const __m512i biased = _mm512_srli_epi64(bits, 52);
  const __m512i fraction = _mm512_and_si512(bits, _mm512_set1_epi64(hidden - 1));
  const __mmask8 normal = _mm512_cmpneq_epi64_mask(biased, _mm512_setzero_si512());
  const __mmask8 finite = _mm512_cmplt_epi64_mask(biased, _mm512_set1_epi64(2047));
  const __m512i c = _mm512_mask_or_epi64(fraction, normal, fraction, _mm512_set1_epi64(hidden));

  // The row of the exponent, worked out as `kExponentRows` is (lanes of
  // infinities and NaN get some row, unused).
  const __m512i q = _mm512_sub_epi64(_mm512_max_epi64(biased, _mm512_set1_epi64(1)), _mm512_set1_epi64(1075));
  const __m512i k = _mm512_srai_epi64(_mm512_mullo_epi64(q, _mm512_set1_epi64(kLog10Of2)), kLog10Of2Shift);
  const __m512i e = _mm512_sub_epi64(_mm512_set1_epi64(2), k);
  const __m512i beta =
      _mm512_add_epi64(q, _mm512_srai_epi64(_mm512_mullo_epi64(e, _mm512_set1_epi64(kLog2Of10)), kLog2Of10Shift));
  const __m512i power = _mm512_slli_epi64(_mm512_sub_epi64(e, _mm512_set1_epi64(pow10_table::kPow10MinE)), 1);
  const __mmask8 tenfold =
      _mm512_cmpge_epi64_mask(_mm512_add_epi64(q, e), _mm512_set1_epi64(4)) &
      _mm512_cmpge_epi64_mask(e, _mm512_set1_epi64(-20));

  // z = u G / 2^128 with u = (2c + 1) << beta: its whole part is the high
  // word of u G_high plus the high word of u G_low, with the carry between.
  const auto* table = reinterpret_cast<const long long*>(pow10_table::kPow10);
  // A list's numbers mostly need a few neighbouring rows: eight rows about
  // the first lane's (three below, four above; the last row for infinities
  // and NaN) are loaded and permuted into the lanes, which is much faster
  // than gathering; lanes outside them are gathered.
  const auto first_biased = std::min<std::size_t>(
      static_cast<std::size_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(biased))), kExponentRows.size() - 1);
  constexpr std::size_t last_window = std::size(pow10_table::kPow10) - 16;
  const std::size_t base = std::min<std::size_t>(
      std::max<std::size_t>(kExponentRows[first_biased].power, 6) - 6, last_window);
  const __m512i window_low = _mm512_loadu_si512(table + base), window_high = _mm512_loadu_si512(table + base + 8);
  const __m512i place = _mm512_sub_epi64(power, _mm512_set1_epi64(static_cast<long long>(base)));
  __m512i g_high = _mm512_permutex2var_epi64(window_low, place, window_high);
  __m512i g_low = _mm512_permutex2var_epi64(window_low, _mm512_add_epi64(place, _mm512_set1_epi64(1)), window_high);
  const __mmask8 outside = _mm512_cmpgt_epu64_mask(place, _mm512_set1_epi64(14));
  if (outside != 0) [[unlikely]] {
    g_high = _mm512_mask_i64gather_epi64(g_high, outside, power, table, 8);
    g_low = _mm512_mask_i64gather_epi64(g_low, outside, power, table + 1, 8);
  }
  const __m512i width = _mm512_srlv_epi64(g_high, _mm512_sub_epi64(_mm512_set1_epi64(63), beta));
  const __m512i u = _mm512_sllv_epi64(_mm512_add_epi64(_mm512_add_epi64(c, c), _mm512_set1_epi64(1)), beta);
  const __m512i low_word = _mm512_mullo_epi64(u, g_high);
  const __m512i sum = _mm512_add_epi64(low_word, multiply_high(u, g_low));
  const __mmask8 carry = _mm512_cmplt_epu64_mask(sum, low_word);
  const __m512i high_word = multiply_high(u, g_high);
  const __m512i z = _mm512_mask_add_epi64(high_word, carry, high_word, _mm512_set1_epi64(1));

  // m = z / 1000 (as compilers divide a 64-bit word by 1000), r = z mod 1000.
  const __m512i m = _mm512_srli_epi64(
      multiply_high(_mm512_srli_epi64(z, 3), _mm512_set1_epi64(0x20c4'9ba5'e353'f7cf)), 4);
  const __m512i r = _mm512_sub_epi64(z, _mm512_mullo_epi64(m, _mm512_set1_epi64(1000)));
  // (r - width / 2 + 50) 656 in 32 bits, as the one-number routine has it.
  const __m512i dist = _mm512_add_epi64(_mm512_sub_epi64(r, _mm512_srli_epi64(width, 1)), _mm512_set1_epi64(50));
  const __m512i hundredths = _mm512_and_si512(_mm512_mul_epu32(dist, _mm512_set1_epi64(656)),
                                              _mm512_set1_epi64(0xffff'ffff));
  const __mmask8 exact_needed =
      tenfold | static_cast<__mmask8>(_mm512_cmpeq_epi64_mask(fraction, _mm512_setzero_si512())) |
      _mm512_cmpeq_epi64_mask(r, width) |
      _mm512_cmplt_epu64_mask(_mm512_and_si512(hundredths, _mm512_set1_epi64(0xffff)), _mm512_set1_epi64(656));
  const __mmask8 nearest_only = _mm512_cmpgt_epu64_mask(r, width);
  const __m512i tens = _mm512_mullo_epi64(m, _mm512_set1_epi64(10));
  const __m512i digits = _mm512_mask_add_epi64(tens, nearest_only, tens, _mm512_srli_epi64(hundredths, 16));

  // Whole numbers below 1e15.
  const __mmask8 whole =
      _mm512_cmp_pd_mask(magnitudes, _mm512_set1_pd(1e15), _CMP_LT_OQ) &
      _mm512_cmp_pd_mask(_mm512_roundscale_pd(magnitudes, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), magnitudes,
                         _CMP_EQ_OQ);
  return {_mm512_mask_blend_epi64(whole, digits, _mm512_cvttpd_epu64(magnitudes)),
          _mm512_maskz_mov_epi64(static_cast<__mmask8>(~whole), k),
          static_cast<__mmask8>((finite & ~exact_needed) | whole)};
}

}  // namespace kestrum::number_digits
#endif
