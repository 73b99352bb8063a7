// The analyses that run their fields, wavelengths, focus steps or pupil rays
// in parallel answer bit for bit what a single thread answers. Whole answers are compared
// as written text: the shortest round-trip form tells every double apart.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <functional>
#include <string>
#include <vector>

#include "analysis/distortion.hpp"
#include "analysis/ray_fan.hpp"
#include "analysis/spot_diagram.hpp"
#include "analysis/vignetting.hpp"
#include "diffraction/mtf_curves.hpp"
#include "diffraction/through_focus.hpp"
#include "diffraction/wavefront_map.hpp"
#include "fixtures_diffraction.hpp"
#include "router/analysis_json.hpp"
#include "router/diffraction_json.hpp"

namespace kestrum {
namespace analysis_parallel_test {

// The spot and fan test has the counts of these two lists written in as 3, so a value added here
// needs those checks changed too. The MTF test takes its field count from the list itself.
const std::vector<double> kFields{0.0, 10.0, 14.0};
const std::vector<double> kWavelengths{0.4861, 0.5876, 0.6563};

// The answer with one thread, then with eight.
std::pair<std::string, std::string> one_and_eight(const std::function<std::string()>& answer) {
  std::string one, eight;
  {
    // The limit holds only while this object lives. When several limits are alive, TBB applies the
    // smallest, so the inner braces are needed: without them the limit of one would still hold
    // during the second run, and both texts would come from a single thread.
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    one = answer();
  }
  {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
    eight = answer();
  }
  return {one, eight};
}

TEST(ParallelAnalyses, SpotsAndFansEqualTheSingleThreadAnswer) {
  const auto triplet = fixtures::cooke_triplet();
  const FieldMode angles;
  const FieldMode object_height = field_mode("object_height", 200.0, 0.02);
  // Each case keeps its call as a function, not as a finished text, because the analysis has to
  // start inside the thread limits that one_and_eight sets. The lambdas hold references to the
  // lens and field modes above, so they must not outlive this test.
  const struct {
    const char* name;
    std::function<std::string()> answer;
  } cases[] = {
      {"spots, angles",
       [&] {
         return to_json(spot_diagram(triplet, kFields, kWavelengths, 6, angles, std::string("hexapolar")))
             .text;
       }},
      {"spots, object heights",
       [&] {
         // Here the field list holds object heights, not angles. It still has three entries, since
         // the shared size checks below count three fields in every case.
         return to_json(spot_diagram(triplet, {0.0, 2.0, 5.0}, kWavelengths, 80, object_height,
                                     std::string("polar")))
             .text;
       }},
      {"fans, angles",
       [&] { return to_json(ray_fan(triplet, kFields, kWavelengths, 41, angles)).text; }},
      {"fans, object heights",
       [&] {
         return to_json(ray_fan(triplet, {0.0, 2.0, 5.0}, kWavelengths, 41, object_height))
             .text;
       }},
  };
  for (const auto& c : cases) {
    const auto [one, eight] = one_and_eight(c.answer);
    EXPECT_EQ(one, eight) << c.name;
    // Nine pairs, each with its own wavelength in declared order.
    const Json parsed = Json::parse(eight);
    // Equal texts alone would also pass if both runs gave the same empty or misordered answer, so
    // the shape is checked as well. The size checks are fatal because the loops index by position
    // afterwards.
    ASSERT_EQ(parsed["fields"].size(), 3u) << c.name;
    for (const Json& field : parsed["fields"]) {
      ASSERT_EQ(field["per_wavelength"].size(), 3u) << c.name;
      // Exact equality is right here: the wavelength is written in a form that reads back as the
      // same double. A result stored in the wrong slot by a parallel loop would show up as a
      // wavelength out of place.
      for (std::size_t w = 0; w < 3; ++w)
        EXPECT_EQ(field["per_wavelength"][w]["wavelength"].get<double>(), kWavelengths[w]) << c.name;
    }
  }
}

TEST(ParallelAnalyses, MtfCurvesOfEveryMethodEqualTheSingleThreadAnswer) {
  const auto triplet = fixtures::cooke_triplet();
  for (std::uint64_t method = 0; method < kMtfMethodCount; ++method) {
    const auto [one, eight] = one_and_eight(
        [&] { return to_json(compute_mtf_curves_worker(triplet, kFields, kWavelengths, 1, method)).text; });
    EXPECT_EQ(one, eight) << "method " << method;
    const Json parsed = Json::parse(eight);
    // The answer has a slot for each method whichever one was asked for. Only the slot of the
    // requested method is checked for one entry per field.
    ASSERT_EQ(parsed.size(), kMtfMethodCount);
    EXPECT_EQ(parsed[method].size(), kFields.size()) << "method " << method;
  }
}

TEST(ParallelAnalyses, ThroughFocusEqualsTheSingleThreadAnswer) {
  const auto triplet = fixtures::cooke_triplet();
  const auto [one, eight] = one_and_eight(
      [&] { return to_json(through_focus_mtf(triplet, 14.0, 0.5876, 50.0, 0.2, 21, 16, 5.0)).text; });
  EXPECT_EQ(one, eight);
  const Json parsed = Json::parse(eight);
  ASSERT_EQ(parsed["defocus_mm"].size(), 21u);
  // 21 steps over -0.2 to 0.2 mm lie 0.02 apart, so step 10 is -0.2 + 10 x 0.02 = 0. The small
  // tolerance allows for rounding in that sum.
  EXPECT_NEAR(parsed["defocus_mm"][0].get<double>(), -0.2, 1e-15);
  EXPECT_NEAR(parsed["defocus_mm"][10].get<double>(), 0.0, 1e-15);
  // 1 / (F# lambda) of the last step: 1 / (5 x 0.0005876 mm).
  EXPECT_NEAR(parsed["cutoff"].get<double>(), 1.0 / (5.0 * 0.0005876), 1e-9);
}

TEST(ParallelAnalyses, DistortionAndVignettingEqualTheSingleThreadAnswer) {
  // The page's sampling: 21 field points up to the largest field.
  const auto triplet = fixtures::cooke_triplet();
  const auto distortion =
      one_and_eight([&] { return to_json(distortion_curve(triplet, 20.0, 0.55, 21)).text; });
  EXPECT_EQ(distortion.first, distortion.second);
  // The length check keeps two equal but empty curves from passing.
  EXPECT_EQ(Json::parse(distortion.second)["distortion_pct"].size(), 21u);
  const auto vignetting =
      one_and_eight([&] { return to_json(vignetting_map(triplet, 20.0, 0.55, 200, 21)).text; });
  EXPECT_EQ(vignetting.first, vignetting.second);
  EXPECT_EQ(Json::parse(vignetting.second)["transmission"].size(), 21u);
}

TEST(ParallelAnalyses, WavefrontMapsEqualTheSingleThreadAnswer) {
  // The page's grid (64) and a finer one asked for, at the three fields.
  const auto triplet = fixtures::cooke_triplet();
  for (const std::size_t grid : {64u, 128u}) {
    for (const double field : {0.0, 14.0, 20.0}) {
      const auto [one, eight] = one_and_eight(
          [&] { return to_json(wavefront_map(triplet, field, 0.55, grid, 5.0)).text; });
      EXPECT_EQ(one, eight) << field;
      const Json parsed = Json::parse(eight);
      EXPECT_EQ(parsed["grid_size"].get<std::size_t>(), grid) << field;
      // The PSF is one flat array of grid x grid values: 4096 entries for 64 and 16384 for 128.
      EXPECT_EQ(parsed["psf"].size(), grid * grid) << field;
    }
  }
}

}  // namespace
}  // namespace kestrum
