// The thin-film calculator against closed forms (bare substrate, quarter-wave
// and absentee layers, a quarter-wave mirror) and values from an independent
// characteristic-matrix computation. Tables hold float32 values, so the
// closed forms use the same widened indices.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures/coatings/npy_writer.hpp"
#include "fixtures/glass/temp_folder.hpp"
#include "lumic/coating.hpp"

namespace lumic {
namespace lumic_coating_tmm_test {

using namespace kestrum_test;

double widened(float v) { return static_cast<double>(v); }

class Tmm : public ::testing::Test {
 protected:
  void SetUp() override {
    folder.write("L.npy", npy_constant(1.38f, 0.0f));
    folder.write("H.npy", npy_constant(2.35f, 0.0f));
    folder.write("S.npy", npy_constant(1.46f, 0.0f));
    folder.write("Abs.npy", npy_constant(2.0f, 0.1f));
    folder.write("Weak.npy", npy_constant(2.0f, 1e-5f));
    folder.write("Empty.npy", npy_prefix(npy_header_text("(3, 0)")));
  }

  CoatingSpectrum at_550(const std::vector<JsCoatingLayer>& layers, double n_substrate = 1.52) {
    auto spectrum = coating_tmm(library, layers, {550.0}, n_substrate);
    EXPECT_TRUE(spectrum) << spectrum.error();
    return spectrum ? spectrum.value() : CoatingSpectrum{{NAN}, {NAN}};
  }

  TempFolder folder;
  CoatingLibrary library{folder.path()};
};

TEST_F(Tmm, BareSubstrate) {
  const auto bare = coating_tmm(library, {}, {400.0, 550.0, 700.0}, 1.52);
  ASSERT_TRUE(bare);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(bare.value().r[i], 0.0425799950, 1e-9);  // ((1 − 1.52)/(1 + 1.52))²
    EXPECT_NEAR(bare.value().t[i], 0.9574200050, 1e-9);
  }
  const auto opposite = at_550({}, -1.0);  // B + C = 0
  EXPECT_EQ(opposite.r[0], 0.0);
  EXPECT_EQ(opposite.t[0], 1.0);
}

TEST_F(Tmm, QuarterAndHalfWaveLayers) {
  const double n = widened(1.38f);
  const double quarter = 550.0 / (4.0 * n);
  const double closed = std::pow((1.52 - n * n) / (1.52 + n * n), 2);
  const auto qw = at_550({{"L", quarter}});
  EXPECT_NEAR(qw.r[0], closed, 1e-12);
  EXPECT_NEAR(qw.r[0], 0.0126007902, 1e-9);
  EXPECT_EQ(qw.t[0], 1.0 - qw.r[0]);
  const auto issue_thickness = at_550({{"L", 99.637681}});
  EXPECT_NEAR(issue_thickness.r[0], 0.0126007902, 1e-9);
  // Twice the thickness is an absentee layer.
  EXPECT_NEAR(at_550({{"L", 2 * quarter}}).r[0], 0.0425799950, 1e-9);
}

TEST_F(Tmm, QuarterWaveMirrorHighIndexOutermost) {
  const double h = widened(2.35f), l = widened(1.46f);
  std::vector<JsCoatingLayer> stack;
  for (int i = 0; i < 10; ++i) {
    stack.push_back({"H", 550.0 / (4 * h)});
    stack.push_back({"S", 550.0 / (4 * l)});
  }
  const double y = std::pow(h / l, 20) * 1.52;
  const auto mirror = at_550(stack);
  EXPECT_NEAR(mirror.r[0], std::pow((1 - y) / (1 + y), 2), 1e-10);
  EXPECT_NEAR(mirror.r[0], 0.99980686, 1e-8);
  EXPECT_EQ(mirror.t[0], 1.0 - mirror.r[0]);
  // Reversed (low index outermost, high on the substrate): Y = (l/h)^20 · 1.52.
  std::vector<JsCoatingLayer> reversed(stack.rbegin(), stack.rend());
  const double y_reversed = std::pow(l / h, 20) * 1.52;
  EXPECT_NEAR(at_550(reversed).r[0], std::pow((1 - y_reversed) / (1 + y_reversed), 2), 1e-10);
}

TEST_F(Tmm, AbsorbingLayers) {
  const double k = widened(0.1f);
  const auto absorbing = at_550({{"Abs", 100.0}});
  EXPECT_NEAR(absorbing.r[0], 0.1275325885, 1e-9);
  EXPECT_NEAR(absorbing.t[0], (1 - absorbing.r[0]) * std::exp(-4 * M_PI * k * 100 / 550), 1e-12);
  EXPECT_NEAR(absorbing.t[0], 0.6942595187, 1e-8);

  const auto empty_table = at_550({{"Empty", 10.0}});  // n = k = 1.0
  EXPECT_NEAR(empty_table.r[0], 0.0775538281, 1e-9);
  EXPECT_NEAR(empty_table.t[0], 0.7340297493, 1e-9);

  // k = 1e-5 on one layer switches the wavelength to the absorbing rule.
  const auto weak = at_550({{"L", 50.0}, {"Weak", 80.0}});
  EXPECT_LT(weak.t[0], 1.0 - weak.r[0]);
  EXPECT_NEAR(weak.t[0], (1 - weak.r[0]) * std::exp(-4 * M_PI * widened(1e-5f) * 80 / 550), 1e-12);
  EXPECT_LE(weak.r[0] + weak.t[0], 1.0);
}

TEST_F(Tmm, FirstMissingMaterialFailsTheWholeStack) {
  const auto failed = coating_tmm(library, {{"L", 100}, {"Nope", 10}, {"Other", 5}}, {500, 600}, 1.52);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "read " + (folder.path() / "Nope.npy").string() + ": No such file or directory");
}

TEST_F(Tmm, NotANumberLimits) {
  // A zero wavelength with a layer: R is NaN before its limits, so 1; T then 0.
  const auto zero = coating_tmm(library, {{"L", 100}}, {0.0}, 1.52);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero.value().r[0], 1.0);
  EXPECT_EQ(zero.value().t[0], 0.0);
  // k = −inf: R is NaN (so 1) and the absorbing rule gives (1 − 1)·e^inf, NaN, so T is 0.
  folder.write("NegInf.npy", npy_constant(2.0f, -std::numeric_limits<float>::infinity()));
  const auto wild = at_550({{"NegInf", 10.0}});
  EXPECT_EQ(wild.r[0], 1.0);
  EXPECT_EQ(wild.t[0], 0.0);
}

TEST(CoatingGrid, PointsAndOrder) {
  EXPECT_EQ(coating_wavelength_grid(400, 700, 3).size(), 10u);
  EXPECT_EQ(coating_wavelength_grid(400, 700, 1000).size(), 500u);
  EXPECT_EQ(coating_wavelength_grid(400, 700, 0).size(), 10u);
  const auto grid = coating_wavelength_grid(380, 760, 150);
  ASSERT_EQ(grid.size(), 150u);
  EXPECT_EQ(grid[0], 380.0);
  EXPECT_EQ(grid[1], 382.5503355704698);
  EXPECT_EQ(grid[67], 550.8724832214765);
  EXPECT_EQ(grid[149], 760.0);
  const auto descending = coating_wavelength_grid(700, 400, 10);
  EXPECT_EQ(descending.front(), 700.0);
  EXPECT_EQ(descending.back(), 400.0);
  const auto flat = coating_wavelength_grid(500, 500, 10);
  EXPECT_TRUE(std::all_of(flat.begin(), flat.end(), [](double w) { return w == 500.0; }));
}

TEST(InterpTable, EndsSamplesAndGuards) {
  const std::vector<double> xs{0.4, 0.5, 0.7}, ys{1.0, 2.0, 4.0};
  struct Case {
    double x, expected;
  };
  const Case cases[] = {{0.1, 1.0}, {0.4, 1.0}, {0.5, 2.0}, {0.6, 3.0}, {0.45, 1.5}, {0.7, 4.0}, {3.0, 4.0}};
  for (const auto& c : cases) EXPECT_NEAR(interp_table(c.x, xs, ys), c.expected, 1e-12) << c.x;
  EXPECT_EQ(interp_table(0.5, {}, {}), 1.0);
  EXPECT_TRUE(std::isnan(interp_table(std::numeric_limits<double>::quiet_NaN(), xs, ys)));
  // A table that does not ascend: any value, but no reading outside it.
  const std::vector<double> zigzag{0.1, 0.9, 0.2, 0.8, 1.0}, values{1, 2, 3, 4, 5};
  for (double x : {0.15, 0.5, 0.85, 0.95}) EXPECT_FALSE(std::isinf(interp_table(x, zigzag, values))) << x;
}

}  // namespace
}  // namespace lumic
