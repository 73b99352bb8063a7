// Sensitivity analysis of the S60 singlet: rows, ordering, budgets, the
// specifications that give no row or a zero row, and the written record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "optim/sensitivity.hpp"
#include "router/json.hpp"
#include "router/tolerance_json.hpp"
#include "unit/fixtures_s60.hpp"
#include "unit/tolerance_reference.hpp"

namespace kestrum {
namespace tolerance_sensitivity_test {

using fixtures::kS60ParaxialGap;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
const std::vector<double> kOnAxis{0.0};
const std::vector<double> kPrimary{0.5876};
constexpr double kNominal = 2.330021e-4;  // independent sphere trace

// Runs the analysis on axis at the primary wavelength; focus switches refocusing on for the
// nominal and the changed systems alike.
SensitivityResult s60_sensitivity(const std::vector<JsTolSpec>& specs, bool focus = false,
                                  double gap = kS60ParaxialGap) {
  const auto surfaces = fixtures::s60(gap);
  return run_sensitivity({surfaces, kOnAxis, kPrimary, 0, false, focus}, specs);
}

// An empty sum is −0.0 here and is written that way. Since −0.0 == 0.0, a plain comparison would
// miss a lost sign, so the sign bit and the written text are checked.
TEST(Sensitivity, NoSpecificationGivesTheNominalAndNegativeZeroBudgets) {
  const SensitivityResult result = s60_sensitivity({});
  EXPECT_NEAR(result.nominal_merit, kNominal, 1e-9);
  // Radial RMS is √2 times the per-coordinate RMS of the same rays.
  EXPECT_NEAR(result.nominal_merit, std::sqrt(2.0) * 1.647574e-4, 1e-9);
  EXPECT_TRUE(result.rows.empty());
  EXPECT_TRUE(std::signbit(result.rss_budget));
  EXPECT_TRUE(std::signbit(result.linear_budget));
  EXPECT_TRUE(write_json(to_json(result)).ends_with(R"("rows":[],"rss_budget":-0.0,"linear_budget":-0.0})"))
      << write_json(to_json(result));
}

// The expected merits at +delta and −delta, and the larger of their distances from the nominal.
struct RowCase {
  const char* label;
  JsTolSpec spec;
  double plus, minus, worst;
};

class SensitivityRows : public ::testing::TestWithParam<RowCase> {};

// Merits from the independent sphere trace.
TEST_P(SensitivityRows, PlusMinusWorstAndSensitivity) {
  const RowCase& c = GetParam();
  const SensitivityResult result = s60_sensitivity({c.spec});
  ASSERT_EQ(result.rows.size(), 1u);
  const SensitivityRow& row = result.rows[0];
  EXPECT_NEAR(row.merit_plus, c.plus, 1e-9);
  EXPECT_NEAR(row.merit_minus, c.minus, 1e-9);
  EXPECT_NEAR(row.worst_case, c.worst, 1e-9);
  // Sensitivity is the worst case per unit of tolerance, so its error allowance is divided by
  // delta as well.
  EXPECT_NEAR(row.sensitivity, c.worst / c.spec.delta, 1e-9 / c.spec.delta);
  EXPECT_EQ(row.merit_nominal, result.nominal_merit);
  EXPECT_EQ(row.delta_merit_plus, row.merit_plus - result.nominal_merit);
  EXPECT_EQ(row.delta_merit_minus, row.merit_minus - result.nominal_merit);
  // With a single row the root of the square and the plain sum both return the worst case.
  EXPECT_EQ(result.rss_budget, row.worst_case);
  EXPECT_EQ(result.linear_budget, row.worst_case);
}

// Either side can decide. For the radius it is the minus side: 1.194803e-3 − 2.330021e-4 =
// 9.618e-4, against 5.162e-4 for the plus side.
INSTANTIATE_TEST_SUITE_P(
    S60, SensitivityRows,
    ::testing::Values(RowCase{"index", fixtures::tol_spec(0, "index_n", 0.002), 3.185032e-3, 2.742443e-3, 2.952030e-3},
                      RowCase{"gap", fixtures::tol_spec(1, "thickness", 0.1), 1.525054e-3, 1.082747e-3, 1.292052e-3},
                      RowCase{"radius", fixtures::tol_spec(0, "radius", 0.1), 7.492047e-4, 1.194803e-3, 9.618010e-4}),
    [](const auto& info) { return std::string(info.param.label); });

// The specifications go in with the smallest effect first and must come out reversed. A given name
// is kept, an empty one is replaced by the surface's number and the parameter.
TEST(Sensitivity, RowsSortedByWorstCaseWithBothBudgets) {
  const SensitivityResult result = s60_sensitivity(
      {fixtures::tol_spec(0, "radius", 0.1, "front radius"), fixtures::tol_spec(1, "thickness", 0.1), fixtures::tol_spec(0, "index_n", 0.002)});
  ASSERT_EQ(result.rows.size(), 3u);
  EXPECT_EQ(result.rows[0].name, "S1 index_n");
  EXPECT_EQ(result.rows[1].name, "S2 thickness");
  EXPECT_EQ(result.rows[2].name, "front radius");
  const double w[] = {2.952030e-3, 1.292052e-3, 9.618010e-4};
  // The budgets come to about 3.363e-3 for the root sum of squares and 5.206e-3 for the sum. The
  // tolerance of 3e-9 allows 1e-9 for each of the three rows.
  EXPECT_NEAR(result.rss_budget, std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]), 3e-9);
  EXPECT_NEAR(result.linear_budget, w[0] + w[1] + w[2], 3e-9);
  EXPECT_LT(result.rss_budget, result.linear_budget);
}

// Zero, negative, NaN and disabled tolerances are left out. An unknown parameter, a missing
// surface or a radius on the flat image is still reported, with both merits equal to the nominal,
// so the user sees that it had no effect.
TEST(Sensitivity, InactiveSpecificationsGiveNoRowAndUnknownOnesAZeroRow) {
  const SensitivityResult result = s60_sensitivity({fixtures::tol_spec(0, "radius", 0.0),
                                                    fixtures::tol_spec(0, "radius", -0.1),
                                                    fixtures::tol_spec(0, "radius", kNan),
                                                    fixtures::tol_spec(0, "radius", 0.1, "off", false),
                                                    fixtures::tol_spec(0, "wedge", 0.1),
                                                    fixtures::tol_spec(99, "thickness", 0.1),
                                                    fixtures::tol_spec(2, "radius", 0.1)});
  ASSERT_EQ(result.rows.size(), 3u);
  for (const SensitivityRow& row : result.rows) {
    EXPECT_EQ(row.merit_plus, result.nominal_merit) << row.name;
    EXPECT_EQ(row.merit_minus, result.nominal_merit) << row.name;
    EXPECT_EQ(row.worst_case, 0.0) << row.name;
    EXPECT_EQ(row.sensitivity, 0.0) << row.name;
  }
  EXPECT_EQ(result.rows[0].name, "S1 wedge");  // equal worst cases keep their order
  EXPECT_EQ(result.rows[1].name, "S100 thickness");
  EXPECT_EQ(result.rows[2].name, "S3 radius");
}

TEST(Sensitivity, FocusCompensationAbsorbsTheImageGap) {
  // One millimetre out of focus the merit is linear in the gap.
  const SensitivityResult plain = s60_sensitivity({fixtures::tol_spec(1, "thickness", 0.01)}, false, kS60ParaxialGap + 1.0);
  EXPECT_NEAR(plain.nominal_merit, 1.324005e-2, 5e-9);  // 7 digits
  const SensitivityRow& row = plain.rows.at(0);
  EXPECT_NEAR(row.delta_merit_plus, 1.301816e-4, 1e-9);
  EXPECT_NEAR(row.delta_merit_minus, -1.301816e-4, 1e-9);
  // On the straight part of the curve the two changes cancel. Near best focus they would not, as
  // the merit rises on both sides there.
  EXPECT_LT(std::fabs(row.delta_merit_plus + row.delta_merit_minus), 1e-9);
  // With refocusing, the search takes back the 0.01 mm change of the gap, so the nominal and both
  // changed systems end at the same focus.
  const SensitivityResult refocused = s60_sensitivity({fixtures::tol_spec(1, "thickness", 0.01)}, true, kS60ParaxialGap + 1.0);
  EXPECT_LT(refocused.rows.at(0).worst_case, 1e-9);
}

// The larger absolute change wins and a NaN on one side is passed over, as std::fmax does; only
// two NaNs give NaN. An infinite change of either sign counts as +∞.
TEST(Sensitivity, WorstCaseOfTwoChanges) {
  struct Case {
    double plus, minus, worst;
  };
  for (const Case& c : {Case{1.0, -3.0, 3.0}, Case{kNan, -2.0, 2.0}, Case{0.5, kNan, 0.5},
                        Case{-std::numeric_limits<double>::infinity(), kNan,
                             std::numeric_limits<double>::infinity()}}) {
    EXPECT_EQ(worst_case_of(c.plus, c.minus), c.worst) << c.plus << " " << c.minus;
  }
  EXPECT_TRUE(std::isnan(worst_case_of(kNan, kNan)));
}

TEST(Sensitivity, StableSortTreatsNanAsEqual) {
  // Each row is named after its starting position, so the joined names spell out the resulting
  // order.
  const auto rows_of = [](std::vector<double> worst) {
    std::vector<SensitivityRow> rows;
    for (std::size_t i = 0; i < worst.size(); ++i) {
      rows.emplace_back();
      rows.back().name = std::to_string(i);
      rows.back().worst_case = worst[i];
    }
    return rows;
  };
  const auto names = [](const std::vector<SensitivityRow>& rows) {
    std::string out;
    for (const auto& row : rows) out += row.name;
    return out;
  };
  auto rows = rows_of({1.0, 3.0, 1.0, 2.0, 3.0});
  sort_by_worst_case(rows);
  // Descending, with ties in their first order: the two 3.0 rows are 1 and 4, then 2.0 is row 3,
  // then the 1.0 rows 0 and 2.
  EXPECT_EQ(names(rows), "14302");
  // Row 3 moves ahead of row 2, then stops at the NaN, which counts as equal, so 1.0 stays in
  // front. Such a comparison is no strict weak ordering, which std::stable_sort requires, so this
  // order cannot be left to the standard algorithm.
  rows = rows_of({1.0, kNan, 2.0, 3.0});  // nothing passes the NaN
  sort_by_worst_case(rows);
  EXPECT_EQ(names(rows), "0132");
}

// The merits are infinite and their differences are ∞ − ∞ = NaN. JSON can hold neither, so each
// becomes null, while the row keeps its name, surface and delta. The text is compared whole, which
// also fixes the order of the keys.
TEST(Sensitivity, NoRayAtTheImageWritesNulls) {
  const auto blocked = fixtures::blocked();
  const std::vector<double> fields{30.0};
  const SensitivityResult result =
      run_sensitivity({blocked, fields, kPrimary, 0, false, true}, {fixtures::tol_spec(0, "thickness", 0.1, "gap")});
  EXPECT_EQ(write_json(to_json(result)),
            R"({"nominal_merit":null,"rows":[{"name":"gap","surface_idx":0,"param":"thickness","delta":0.1,)"
            R"("merit_nominal":null,"merit_plus":null,"merit_minus":null,"delta_merit_plus":null,)"
            R"("delta_merit_minus":null,"worst_case":null,"sensitivity":null}],"rss_budget":null,"linear_budget":null})");
}

// Surface numbers in names start at one. The largest 64-bit index must give 2^64, where adding one
// in 64 bits would wrap round to S0.
TEST(Sensitivity, DefaultNames) {
  EXPECT_EQ(default_row_name(fixtures::tol_spec(2, "thickness", 0.1)), "S3 thickness");
  EXPECT_EQ(default_row_name(fixtures::tol_spec(0, "Tilt X", 0.1)), "S1 Tilt X");
  EXPECT_EQ(default_row_name(fixtures::tol_spec(std::numeric_limits<std::uint64_t>::max(), "radius", 0.1)),
            "S18446744073709551616 radius");
}

}  // namespace
}  // namespace kestrum
