#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "diffraction/through_focus.hpp"
#include "fixtures_diffraction.hpp"
#include "lumic/psf_mtf.hpp"
#include "router/command.hpp"
#include "router/diffraction_json.hpp"

namespace kestrum {
namespace diffraction_through_focus_test {

constexpr double kLambda = 0.5876;

double circular_mtf(double x) {
  return x >= 1.0 ? 0.0 : 2.0 / M_PI * (std::acos(x) - x * std::sqrt(1.0 - x * x));
}

TEST(ThroughFocus, PerfectSingletPeaksAtFocusAtTheDiffractionLimit) {
  // What the page asks for: 21 steps over +-0.2 mm on a 16 grid.
  const auto r = through_focus_mtf(fixtures::stigmatic_singlet(), 0.0, kLambda, 50.0, 0.2, 21, 16, 5.0);
  ASSERT_EQ(r.defocus_mm.size(), 21u);
  EXPECT_EQ(r.defocus_mm.front(), -0.2);
  EXPECT_NEAR(r.defocus_mm[1], -0.18, 1e-15);
  EXPECT_NEAR(r.defocus_mm[10], 0.0, 1e-15);
  EXPECT_EQ(r.defocus_mm.back(), 0.2);
  EXPECT_NEAR(r.best_focus_t, 0.0, 1e-15);
  EXPECT_NEAR(r.best_focus_s, 0.0, 1e-15);
  EXPECT_NEAR(r.mtf_tangential[10], circular_mtf(50.0 / 340.368), 0.02);
  EXPECT_NEAR(r.mtf_sagittal[10], r.mtf_tangential[10], 1e-9);
  EXPECT_LT(r.mtf_tangential[0], 0.5 * r.mtf_tangential[10]);
  EXPECT_EQ(r.frequency, 50.0);
  EXPECT_NEAR(r.cutoff, 340.368, 1e-3);
}

TEST(ThroughFocus, DefocusStepMatchesTheKnownDefocusMtf) {
  // 0.03 mm behind focus the MTF at 85.09 c/mm (a quarter of the cut-off) is 0.5772.
  const auto r =
      through_focus_mtf(fixtures::stigmatic_singlet(), 0.0, kLambda, 85.092, 0.03, 5, 32, 5.0);
  ASSERT_EQ(r.defocus_mm.size(), 5u);
  EXPECT_NEAR(r.defocus_mm[4], 0.03, 1e-15);
  EXPECT_NEAR(r.mtf_tangential[4], 0.5772, 0.01);
  EXPECT_NEAR(r.mtf_sagittal[4], 0.5772, 0.01);
  EXPECT_NEAR(r.mtf_tangential[0], 0.5772, 0.01);
}

TEST(ThroughFocus, ClampsAndStandIns) {
  const auto singlet = fixtures::stigmatic_singlet();
  const auto five = through_focus_mtf(singlet, 0, kLambda, 50, 0.1, 3, 8, 5).defocus_mm;
  const double expected[5] = {-0.1, -0.05, 0.0, 0.05, 0.1};
  ASSERT_EQ(five.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(five[i], expected[i], 1e-15);
  EXPECT_EQ(through_focus_mtf(singlet, 0, kLambda, 50, 0.1, 100, 8, 5).defocus_mm.size(), 61u);
  for (double bad_range : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    const auto r = through_focus_mtf(singlet, 0, kLambda, 50, bad_range, 5, 8, 5);
    EXPECT_EQ(r.defocus_mm.front(), -0.2);
    EXPECT_EQ(r.defocus_mm.back(), 0.2);
  }
  for (double bad_fno : {0.0, -3.0, std::numeric_limits<double>::infinity()})
    EXPECT_NEAR(through_focus_mtf(singlet, 0, kLambda, 50, 0.1, 5, 8, bad_fno).cutoff, 212.730, 1e-3);
  // Above 0.99 of the cut-off the MTF is read at 0.99 of it; the answer keeps the request.
  const auto high = through_focus_mtf(singlet, 0, kLambda, 1000.0, 0.1, 5, 16, 5);
  EXPECT_EQ(high.frequency, 1000.0);
  EXPECT_GT(high.mtf_tangential[2], 0.0);
}

TEST(ThroughFocus, NothingToMoveOrNothingToTrace) {
  const auto empty = through_focus_mtf({}, 0, kLambda, 50, 0.2, 5, 8, 5);
  EXPECT_EQ(empty.mtf_tangential, std::vector<double>(5, 0.0));
  EXPECT_EQ(empty.best_focus_t, 0.2);  // among equal values the last wins
  EXPECT_EQ(empty.best_focus_s, 0.2);
  EXPECT_EQ(empty.cutoff, 0.0);
  // Only an image surface: traced unchanged at every step, flat curves.
  fixtures::register_g15();
  const auto only_image = through_focus_mtf({fixtures::image(5.0)}, 0, kLambda, 50, 0.2, 5, 8, 5);
  for (double value : only_image.mtf_tangential) EXPECT_EQ(value, only_image.mtf_tangential[0]);
  EXPECT_EQ(only_image.best_focus_t, 0.2);
}

TEST(ThroughFocusHelpers, InterpolationAndBestIndex) {
  const std::vector<double> f = {0, 10, 20}, y = {1.0, 0.5, 0.1};
  EXPECT_EQ(interpolate_mtf(f, y, -1.0), 1.0);
  EXPECT_NEAR(interpolate_mtf(f, y, 15.0), 0.3, 1e-15);
  EXPECT_EQ(interpolate_mtf(f, y, 10.0), 0.5);
  EXPECT_EQ(interpolate_mtf(f, y, 20.0), 0.0);
  EXPECT_EQ(interpolate_mtf(std::vector<double>{0}, std::vector<double>{1}, 0.0), 0.0);
  EXPECT_EQ(best_focus_index(std::vector<double>{0.1, 0.3, 0.2, 0.3, 0.1}), 3u);
  // Steps without a figure are left out; none at all gives none.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(best_focus_index(std::vector<double>{nan, 0.2, 0.4, nan}), 2u);
  EXPECT_FALSE(best_focus_index(std::vector<double>{nan, nan}).has_value());
}

// Far from focus the defocus of a fast lens spans more waves than any grid
// samples: those steps have no figure, the steps near focus keep theirs. The
// stigmatic singlet at F/5 and 0.5876 µm: W = dz (1 - cos u) / lambda, 0.83
// waves per 0.1 mm at the rim; 30 mm out it is some 250 waves.
TEST(ThroughFocusMtf, StepsNoGridResolvesHaveNoFigure) {
  const auto design = fixtures::stigmatic_singlet();
  const ThroughFocusResult r = through_focus_mtf(design, 0.0, kLambda, 50.0, 30.0, 5, 32, 5.0);
  ASSERT_EQ(r.defocus_mm.size(), 5u);
  EXPECT_FALSE(r.undersampled);  // the step at focus has its figure
  for (std::size_t i : {0u, 4u}) {
    EXPECT_TRUE(std::isnan(r.mtf_tangential[i])) << i;
    EXPECT_TRUE(std::isnan(r.mtf_sagittal[i])) << i;
  }
  EXPECT_NEAR(r.mtf_tangential[2], lumic::diffraction_limited_mtf(50.0 / r.cutoff), 0.01);
  EXPECT_EQ(r.best_focus_t, 0.0);
  EXPECT_EQ(r.best_focus_s, 0.0);
}

TEST(ThroughFocusCommand, BindsEightKeysAndAnswersEightInOrder) {
  Json surfaces = Json::array();
  for (const auto& s : fixtures::stigmatic_singlet()) {
    Json row = {{"thick", s.thick}, {"glass", s.glass}, {"sd", s.sd}, {"isSto", s.isSto},
                {"isImg", s.isImg}, {"type", s.type},   {"k", s.k}};
    if (s.radius) row["radius"] = *s.radius;
    surfaces.push_back(row);
  }
  const std::string text =
      Json{{"surfaces", surfaces}, {"fieldAngle", 0.0},     {"wavelength", kLambda},
           {"targetFrequency", 50.0}, {"defocusRange", 0.2}, {"nSteps", 21},
           {"gridSize", 16},          {"fNumber", 5.0}}
          .dump();
  NullEventSink sink;
  RunControl control;
  CommandContext context{sink, control};
  const Reply reply = run_command(*find_command("through_focus_mtf"), Json::parse(text), context);
  ASSERT_TRUE(reply.ok) << reply.text;
  const Json answer = Json::parse(reply.text);
  std::vector<std::string> keys;
  for (const auto& item : answer.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"defocus_mm", "mtf_tangential", "mtf_sagittal",
                                            "frequency", "best_focus_t", "best_focus_s", "cutoff", "undersampled",
                                            "traced_grid_size"}));
  EXPECT_EQ(answer["defocus_mm"].size(), 21u);

  Json bad = Json::parse(text);
  bad["nSteps"] = -3;
  EXPECT_FALSE(run_command(*find_command("through_focus_mtf"), bad, context).ok);
}

}  // namespace
}  // namespace kestrum
