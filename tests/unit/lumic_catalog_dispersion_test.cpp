// Dispersion formulas, the one-term fit and the built-in glasses. Expected
// numbers come from high-precision evaluation of the formulas and from the
// makers' published nd / Vd.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lumic/catalog.hpp"

namespace lumic {
namespace lumic_catalog_dispersion_test {

// Checks the arithmetic that turns a glass record into an index, an Abbe number and the tracer's
// six Sellmeier numbers, without reading a file. glass_index evaluates the record's own formula,
// glass_one_term reduces the record to six numbers, and sellmeier_index evaluates those, so the
// tests compare the two routes. This helper makes a record that holds just a power series, n² = a
// + the sum of coefficient * wavelength^exponent in µm, with no stored nd or vd to fall back on.
// Built-in glasses supply the real six-number rows.
GlassRecord power_series(double a, std::vector<PowerSeriesTerm> terms) {
  GlassRecord r;
  r.formula.value = PowerSeriesFormula{a, std::move(terms)};
  return r;
}

TEST(BuiltinGlasses, IndexAndAbbeAtTheSpectralLines) {
  struct Case {
    const char* name;
    double nd, vd;                    // from the formula, high precision
    double published_nd, published_vd;  // maker's data sheet
  };
  const Case cases[] = {
      {"N-BK7", 1.5168001, 64.1664, 1.51680, 64.17}, {"F2", 1.6200403, 36.3659, 1.62004, 36.37},
      {"SF2", 1.6476899, 33.8196, 1.64769, 33.82},   {"SF11", 1.7847202, 25.6795, 1.78472, 25.68},
      {"SK16", 1.6204101, 60.3228, 1.62041, 60.32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = builtin_glass_lookup(c.name);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->catalog, "builtin");
    EXPECT_NEAR(*record->nd, c.nd, 2e-7);
    EXPECT_NEAR(*record->vd, c.vd, 1e-3);
    EXPECT_NEAR(*record->nd, c.published_nd, 1e-6);
    // The published Vd has two decimals, so half its last digit is allowed: 64.1664 against 64.17
    // differs by 0.0036.
    EXPECT_NEAR(*record->vd, c.published_vd, 0.005);
    // The tracer's six numbers give the same index.
    EXPECT_NEAR(sellmeier_index(glass_one_term(*record), kLineD), c.nd, 2e-7);
  }
}

// Case is folded too. The N is part of the name and is not stripped: SF11 is built in, yet N-SF11
// finds nothing, while BK7 and SK16 answer with and without it. A tab is not a blank here.
TEST(BuiltinGlasses, NameMatchingDeletesOnlyBlanksAndHyphens) {
  // The three B values come first, then the three C values.
  const SellmeierCoeffs bk7{1.03961212, 0.231792344, 1.01046945, 0.00600069867, 0.0200179144, 103.560653};
  const SellmeierCoeffs sk16{1.34317774, 0.241144399, 0.994317969, 0.00704687339, 0.0229005, 92.7508526};
  struct Case {
    const char* name;
    std::optional<SellmeierCoeffs> expected;
  };
  const Case cases[] = {
      {"n-bk7", bk7},   {"N BK7", bk7},        {"bk-7", bk7},           {"NBK7", bk7},
      {"bk 7", bk7},    {"B-K-7", bk7},        {"N-SK16", sk16},        {"nsk16", sk16},
      {"BK7\t", std::nullopt}, {"N-SF11", std::nullopt}, {"N-F2", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = builtin_glass_lookup(c.name);
    ASSERT_EQ(record.has_value(), c.expected.has_value());
    if (record) {
      EXPECT_EQ(glass_one_term(*record), *c.expected);  // exactly the row's values
    }
  }
}

// With y = n² - 1, the form y = B w² / (w² - C) makes 1/y linear in 1/w², so the values at the F
// and C lines fix B and C. A series without dispersion takes another way: B is n² - 1 (2.25 gives
// 1.25, an index held at 1 gives 0) and C is a tiny 1e-10. The last case solves to B near 0.05,
// which is raised to 0.1 while C stays as solved. A tolerance of 0.0 demands exact equality.
TEST(Dispersion, OneTermFitOfPowerSeries) {
  struct Case {
    const char* label;
    GlassRecord record;
    SellmeierCoeffs expected;
    double tolerance;
  };
  const Case cases[] = {
      {"constant 2.25", power_series(2.25, {}), {1.25, 0, 0, 1e-10, 1, 1}, 0.0},
      {"non-positive constant", power_series(-1.0, {}), {0, 0, 0, 1e-10, 1, 1}, 0.0},
      {"normal dispersion", power_series(2.27, {{-0.0101, 2}, {0.0107, -2}}),
       {1.264271574, 0, 0, 0.008751445586, 1, 1}, 1e-9},
      {"B floored at 0.1", power_series(1.05, {{0.001, -2}}), {0.1, 0, 0, 0.0176824148, 1, 1}, 1e-9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const SellmeierCoeffs s = glass_one_term(c.record);
    EXPECT_NEAR(s.b1, c.expected.b1, c.tolerance);
    EXPECT_NEAR(s.c1, c.expected.c1, c.tolerance);
    EXPECT_EQ(s.b2, 0.0);
    EXPECT_EQ(s.b3, 0.0);
    EXPECT_EQ(s.c2, 1.0);
    EXPECT_EQ(s.c3, 1.0);
  }
}

TEST(Dispersion, OneTermFitPassesThroughFAndCUnlessFloored) {
  const GlassRecord normal = power_series(2.27, {{-0.0101, 2}, {0.0107, -2}});
  const SellmeierCoeffs fit = glass_one_term(normal);
  EXPECT_NEAR(sellmeier_index(fit, kLineF), 1.520818950, 1e-9);
  EXPECT_NEAR(sellmeier_index(fit, kLineC), 1.513437764, 1e-9);
  EXPECT_NEAR(sellmeier_index(fit, kLineF), glass_index(normal, kLineF), 1e-12);
  EXPECT_NEAR(sellmeier_index(fit, kLineC), glass_index(normal, kLineC), 1e-12);
  // Between the two fitted lines the routes part: at d the fit is about 1.2e-4 below the series.
  EXPECT_NEAR(sellmeier_index(fit, kLineD), 1.515636578, 1e-9);
  EXPECT_NEAR(glass_index(normal, kLineD), 1.515753058, 1e-9);

  const GlassRecord floored = power_series(1.05, {{0.001, -2}});
  // Raising B without solving C again lifts the curve, so the fit no longer meets the series even
  // at F.
  EXPECT_NEAR(sellmeier_index(glass_one_term(floored), kLineF), 1.0526573, 1e-7);
  EXPECT_NEAR(glass_index(floored, kLineF), 1.0267578, 1e-7);
}

TEST(Dispersion, IndexAndAbbeGuards) {
  const GlassRecord constant = power_series(2.25, {});
  EXPECT_EQ(glass_index(constant, 0.4), 1.5);
  EXPECT_EQ(glass_index(constant, 1.7), 1.5);
  // A constant index has nF = nC, which would make the Abbe number divide by zero; 999 stands in
  // for it.
  EXPECT_EQ(glass_abbe(constant), 999.0);

  EXPECT_EQ(glass_index(power_series(-1.0, {}), 0.5), 1.0);
  EXPECT_EQ(glass_index(power_series(0.0, {}), 0.5), 1.0);
  // n² negative at short wavelengths only.
  const GlassRecord dips = power_series(1.0, {{-0.5, -2}});
  // The guard works per wavelength: at 0.5, 1 - 0.5 / 0.25 = -1 gives index 1, while at 2.0 the n²
  // of 0.875 is used as it is.
  EXPECT_EQ(glass_index(dips, 0.5), 1.0);
  EXPECT_NEAR(glass_index(dips, 2.0), std::sqrt(1.0 - 0.5 / 4.0), 1e-15);
  const GlassRecord nan_series = power_series(std::numeric_limits<double>::quiet_NaN(), {});
  EXPECT_EQ(glass_index(nan_series, 0.5), 1.0);

  GlassRecord stored = builtin_glass_lookup("N-BK7").value();
  stored.vd = 12.5;  // disagrees with the formula; kept as stored
  EXPECT_EQ(glass_abbe(stored), 12.5);
}

TEST(SellmeierIndex, ZeroTermsAddNothingEvenAtTheirPole) {
  // A one-term glass carries (0, 1.0) padding terms; at 1 µm those would be 0/0.
  const SellmeierCoeffs one_term{1.25, 0, 0, 1e-10, 1, 1};
  EXPECT_NEAR(sellmeier_index(one_term, 1.0), 1.5, 1e-9);
  EXPECT_NEAR(sellmeier_index(one_term, 0.5876), 1.5, 1e-9);
  // Poles of real terms are not guarded.
  const SellmeierCoeffs pole{1.0, 0, 0, 0.25, 1, 1};
  // The squared wavelength 0.25 equals C1 exactly, so the term divides by zero. Unlike
  // glass_index, sellmeier_index does not replace bad values by 1.
  EXPECT_FALSE(std::isfinite(sellmeier_index(pole, 0.5)));
  // Below the pole n² is negative: not a number.
  EXPECT_TRUE(std::isnan(sellmeier_index(SellmeierCoeffs{1.0, 0, 0, 0.3, 1, 1}, 0.5)));
}

}  // namespace
}  // namespace lumic
