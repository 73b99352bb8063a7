/*
 * Checks the analyses that depend on the field angle or the image distance: distortion, vignetting
 * and the search for best focus. Small designs are built as JSON surfaces, sent through the
 * commands by short helpers, and the returned JSON is compared with closed formulas, an
 * independent count of rays or known limits. The distortion tests also call the chief-ray aiming
 * directly, to tie the command's heights to the rays behind them. The last test sends extreme
 * designs and numbers through many commands and asks only that they come back.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/distortion.hpp"
#include "router/surface_json.hpp"
#include "unit/analysis_test_support.hpp"

namespace kestrum {
namespace analysis_field_test {

using testing::constant_glass;
using testing::image_plane;
using testing::run;
using testing::surface;

using testing::distortion;
using testing::kDeg;

TEST(Distortion, SamplingRules) {
  const std::string glass = constant_glass("analysis-distortion-n150", 1.5);
  // The arguments of a surface are radius, thickness, glass, semi-diameter and whether it is the
  // stop; a missing radius is a flat. With n = 1.5 this lens has f = 50 / 0.5 = 100, which is
  // where the image plane stands.
  const Json lens = Json::array({surface(50.0, 0.0, glass, 10.0, true),
                                 surface(std::nullopt, 100.0, "", 10.0), image_plane()});
  // The number of points is held between 5 and 51, so 0 gives 5 and 100 gives 51. A largest field
  // of zero or below is replaced by 1 degree.
  const struct {
    double max_field;
    std::uint64_t n_points;
    std::size_t samples;
    double last;
  } cases[] = {{10.0, 0, 5, 10.0},    {10.0, 5, 5, 10.0}, {10.0, 21, 21, 10.0},
               {10.0, 100, 51, 10.0}, {0.0, 21, 21, 1.0}, {-3.0, 21, 21, 1.0}};
  for (const auto& c : cases) {
    const Json r = distortion(lens, c.max_field, c.n_points);
    ASSERT_EQ(r["field_angles_deg"].size(), c.samples);
    EXPECT_EQ(r["distortion_pct"].size(), c.samples);
    EXPECT_DOUBLE_EQ(r["field_angles_deg"][c.samples - 1].get<double>(), c.last);
    // The samples are evenly spaced from the axis: 21 of them up to 10 degrees lie 10 / 20 = 0.5
    // apart.
    EXPECT_DOUBLE_EQ(r["field_angles_deg"][1].get<double>(),
                     c.last / static_cast<double>(c.samples - 1));
    for (const char* key :
         {"field_angles_deg", "actual_heights_mm", "ideal_heights_mm", "distortion_pct"}) {
      EXPECT_EQ(r[key][0].get<double>(), 0.0) << key;
    }
  }
  // Without surfaces the command still answers, with a focal length of 50 and heights of 50 *
  // tan(angle). Five samples up to 10 degrees lie 2.5 apart, which is the factor in the loop
  // below.
  const Json empty = distortion(Json::array(), 10.0, 5);
  EXPECT_EQ(empty["efl_mm"].get<double>(), 50.0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(empty["actual_heights_mm"][i].get<double>(), 50.0 * std::tan(2.5 * i * kDeg));
    EXPECT_EQ(empty["distortion_pct"][i].get<double>(), 0.0);
  }
}

TEST(Distortion, ThinLensAtTheStopIsDistortionFree) {
  const std::string glass = constant_glass("analysis-distortion-thin", 1.5);
  // Both surfaces add the same power, 0.5 * (1/50 + 1/50) = 0.02, so f = 50. With no thickness and
  // the stop at the lens, the chief ray goes through the centre undeviated and lands at f *
  // tan(angle), so any distortion beyond rounding comes from the calculation.
  const Json lens = Json::array(
      {surface(50.0, 0.0, glass, 10.0, true), surface(-50.0, 50.0, "", 10.0), image_plane()});
  const Json r = distortion(lens, 30.0, 31);
  EXPECT_NEAR(r["efl_mm"].get<double>(), 50.0, 1e-9);
  for (std::size_t i = 0; i < 31; ++i) {
    EXPECT_LT(std::abs(r["distortion_pct"][i].get<double>()), 1e-7) << i;
  }
}

TEST(Distortion, TripletChiefRayIsAimedAtTheStop) {
  const Json triplet = testing::cooke_triplet();
  // The aiming functions take a built system, so the JSON is read and built here, while the
  // command further down gets the same triplet as JSON.
  std::vector<lumic::JsSurface> surfaces;
  for (const auto& s : triplet) surfaces.push_back(read_js_surface(s));
  const lumic::BuiltSystem built = lumic::build_system(surfaces);
  const ChiefRay chief = aim_chief_ray(built.system, 3, 20.0, 0.55, 5.0);
  ASSERT_TRUE(chief.ok);
  EXPECT_LT(std::abs(chief.stop_height), 1e-9);

  // Aimed together, every angle gets what it gets alone, a lost one included.
  const std::vector<double> angles{20.0, 3.0, 0.0, 14.0, 75.0};
  const std::vector<ChiefRay> together = aim_chief_rays(built.system, 3, angles, 0.55, 5.0);
  ASSERT_EQ(together.size(), angles.size());
  EXPECT_FALSE(together.back().ok);
  for (std::size_t i = 0; i < angles.size(); ++i) {
    const ChiefRay alone = aim_chief_ray(built.system, 3, angles[i], 0.55, 5.0);
    // Compared exactly, without a tolerance. The heights of the lost ray are compared as well, so
    // they have to be ordinary numbers: a NaN is not equal to itself and would fail.
    EXPECT_EQ(together[i].ok, alone.ok) << angles[i];
    EXPECT_EQ(together[i].launch_height, alone.launch_height) << angles[i];
    EXPECT_EQ(together[i].image_height, alone.image_height) << angles[i];
  }

  // 21 samples up to 20 degrees lie one degree apart, so index 20 is the angle aimed alone above
  // and its height must be that ray's. The bounds on the distortion only say that a real lens has
  // some, and less than 10 per cent.
  const Json r = distortion(triplet, 20.0, 21);
  const double at_20 = r["distortion_pct"][20].get<double>();
  EXPECT_GT(std::abs(at_20), 1e-3);
  EXPECT_LT(std::abs(at_20), 10.0);
  EXPECT_DOUBLE_EQ(r["actual_heights_mm"][20].get<double>(), chief.image_height);
}

TEST(Distortion, ALostChiefRayIsReportedAsUnknown) {
  // The chief ray meets the back of the glass beyond the critical angle at 60 degrees.
  const std::string glass = constant_glass("analysis-distortion-tir", 1.5);
  const Json prism = Json::array({surface(std::nullopt, 5.0, glass, 10.0, true),
                                  surface(std::nullopt, 5.0, "", 0.0), image_plane()});
  std::vector<lumic::JsSurface> surfaces;
  for (const auto& s : prism) surfaces.push_back(read_js_surface(s));
  // The radius is changed on the parsed surface, so the design is turned back into JSON before it
  // is sent.
  surfaces[1].radius = 4.0;  // steep back surface: sin(incidence) above 1/1.5 off axis
  Json design = Json::array();
  for (const auto& s : surfaces) design.push_back(jssurface_to_json(s));
  // Five samples up to 80 degrees lie 20 apart, so index 4 is the 80-degree one. A lost ray gives
  // null for the height and the distortion rather than a made-up number, while the ideal height is
  // still given.
  const Json r = distortion(design, 80.0, 5);
  EXPECT_TRUE(r["distortion_pct"][4].is_null());
  EXPECT_TRUE(r["actual_heights_mm"][4].is_null());
  EXPECT_FALSE(r["ideal_heights_mm"][4].is_null());
}

// Sends the two counts as they are, so that a test can try values outside the command's limits.
Json vignetting(const Json& surfaces, double max_field, std::uint64_t n_rays,
                std::uint64_t samples) {
  return run("vignetting_map", {{"surfaces", surfaces},
                                {"maxField", max_field},
                                {"wavelength", 0.55},
                                {"nRays", n_rays},
                                {"nFieldSamples", samples}});
}

TEST(Vignetting, TwoAperturesMatchACountOfThePupilPoints) {
  // Two flat openings of radius 5 in air, 10 apart. Nothing bends the rays, so what passes can be
  // worked out by geometry alone.
  const Json pair = Json::array({surface(std::nullopt, 10.0, "", 5.0, true),
                                 surface(std::nullopt, 10.0, "", 5.0), image_plane()});
  const Json r = vignetting(pair, 20.0, 200, 21);
  // One centre point and 4 * (1 + 2 + ... + 7) = 112 on the rings make 113, all of which pass on
  // axis. That number is the divisor of every transmission below.
  EXPECT_EQ(r["n_rays_ref"].get<std::uint64_t>(), 113u);
  // The polar pattern of 200 rays: centre, then 7 rings of 4, 8, ..., 28 points.
  std::vector<std::pair<double, double>> pupil{{0.0, 0.0}};
  for (int ring = 1; ring <= 7; ++ring) {
    const int points = 4 * ring;
    for (int k = 0; k < points; ++k) {
      const double a = 2.0 * M_PI * k / points;
      pupil.emplace_back(ring / 7.0 * std::cos(a), ring / 7.0 * std::sin(a));
    }
  }
  ASSERT_EQ(pupil.size(), 113u);
  for (int i = 0; i < 21; ++i) {
    const double theta = r["field_angles_deg"][i].get<double>() * kDeg;
    int passing = 0;
    for (auto [px, py] : pupil) {
      // A ray through the stop at (5 px, 5 py) has moved by 10 * tan(theta) when it reaches the
      // second opening: 3.64 at 20 degrees. The extra 0.001 keeps points on the rim, at exactly 5,
      // from being dropped by rounding.
      if (std::hypot(5.0 * px, 5.0 * py + 10.0 * std::tan(theta)) <= 5.001) ++passing;
    }
    EXPECT_NEAR(r["transmission"][i].get<double>(), passing / 113.0, 1e-12) << i;
  }
}

TEST(Vignetting, ClampsFirstSampleAndEmptyDesign) {
  const Json pair = Json::array({surface(std::nullopt, 10.0, "", 5.0, true), image_plane()});
  // The field samples are held between 5 and 51 and the rays between 100 and 500. For 100 rays the
  // pattern has 5 rings, 1 + 4 * (1 + ... + 5) = 61 points.
  EXPECT_EQ(vignetting(pair, 5.0, 0, 0)["transmission"].size(), 5u);
  EXPECT_EQ(vignetting(pair, 5.0, 0, 1000)["transmission"].size(), 51u);
  EXPECT_EQ(vignetting(pair, 5.0, 0, 5)["n_rays_ref"].get<std::uint64_t>(), 61u);      // 100 rays
  EXPECT_EQ(vignetting(pair, 5.0, 1000, 5)["n_rays_ref"].get<std::uint64_t>(), 262u);  // 500 rays
  EXPECT_DOUBLE_EQ(vignetting(pair, -1.0, 200, 5)["field_angles_deg"][4].get<double>(), 1.0);

  // With no surfaces the reference count is 1 rather than 0, which keeps the division defined, and
  // only the sample on the axis reports light.
  const Json empty = vignetting(Json::array(), 5.0, 200, 5);
  EXPECT_EQ(empty["n_rays_ref"].get<std::uint64_t>(), 1u);
  EXPECT_EQ(empty["transmission"], Json::array({1.0, 0.0, 0.0, 0.0, 0.0}));

  // Every ray lost even on axis: reference 1, first sample still 1.
  const Json blocked = Json::array({surface(std::nullopt, 10.0, "", 5.0, true),
                                    surface(std::nullopt, 10.0, "", 1e-6), image_plane()});
  const Json b = vignetting(blocked, 5.0, 100, 5);
  EXPECT_EQ(b["transmission"][0].get<double>(), 1.0);
  EXPECT_LE(b["transmission"][1].get<double>(), 1.0);
}

// A null centre lets the search start from the design's own last gap. The field type and the
// object settings are sent as null to leave them at the command's defaults.
Json best_focus(const Json& surfaces, const Json& fields, const Json& wavelengths, double range,
                const Json& centre = nullptr, std::uint64_t rings = 6) {
  return run("find_best_focus_rms", {{"surfaces", surfaces},
                                     {"fields", fields},
                                     {"wavelengths", wavelengths},
                                     {"defocusRange", range},
                                     {"centerThick", centre},
                                     {"nRings", rings},
                                     {"fieldType", nullptr},
                                     {"objectDist", nullptr},
                                     {"objectNa", nullptr}});
}

TEST(BestFocus, FindsTheFocusOfAParabola) {
  // On axis a parabola brings all rays to one point, so the spot at the focus shrinks to almost
  // nothing. After a mirror the gap is negative: from -49.3 to the focus at -50 the defocus is
  // -0.7.
  const Json r = best_focus(testing::parabolic_mirror(10.0, -49.3), {0.0}, {0.55}, 2.0);
  EXPECT_NEAR(r["best_thick"].get<double>(), -50.0, 1e-4);
  EXPECT_NEAR(r["best_defocus"].get<double>(), -0.7, 1e-4);
  EXPECT_LT(r["best_rms_mm"].get<double>(), 1e-4);
}

TEST(BestFocus, SearchBounds) {
  const std::string glass = constant_glass("analysis-focus-n150", 1.5);
  // Thin lens f = 50: the focus lies far outside most of these searches.
  auto lens = [&](double gap) {
    return Json::array(
        {surface(50.0, 0.0, glass, 5.0, true), surface(-50.0, gap, "", 5.0), image_plane()});
  };
  // Centred on 50 while the mirror sits 45 from its image: defocus from 45.
  const Json centred =
      best_focus(testing::parabolic_mirror(10.0, -45.0), {0.0}, {0.55}, 2.0, -50.0);
  EXPECT_NEAR(centred["best_thick"].get<double>(), -50.0, 1e-4);
  // The defocus is measured from the design's own gap, not from the centre of the search: -50 -
  // (-45) = -5.
  EXPECT_NEAR(centred["best_defocus"].get<double>(), -5.0, 1e-4);

  // A best point on the edge of the range moves the range there with twice
  // its width until the minimum is inside: from ±2 about 0.5, through
  // ±4, ±8 and ±16, to ±32 about 30.5, which holds the focus near 50.
  const Json widened = best_focus(lens(0.5), {0.0}, {0.55}, 2.0);
  EXPECT_TRUE(widened["found"].get<bool>());
  // Each move goes to the upper edge: 0.5 + 2 = 2.5, then 6.5, 14.5 and 30.5 as the half range
  // doubles. Around 30.5 it is 32, which reaches 62.5 and so has the focus inside.
  EXPECT_EQ(widened["half_range_mm"].get<double>(), 32.0);
  EXPECT_GT(widened["best_thick"].get<double>(), 48.0);
  EXPECT_LT(widened["best_thick"].get<double>(), 50.0);  // spherical aberration: short of f
  EXPECT_LT(widened["best_rms_mm"].get<double>(), widened["start_rms_mm"].get<double>());
  // A half range of 40 reaches only 40.5 and has to move as well, yet it must settle on the same
  // focus: the answer may not depend on where the search began.
  EXPECT_NEAR(best_focus(lens(0.5), {0.0}, {0.55}, 40.0)["best_thick"].get<double>(),
              widened["best_thick"].get<double>(), 1e-3);

  // A diverging lens has no real focus: the best point stays on the floor
  // (0.001) and the search reports that it found none.
  const Json diverging = best_focus(
      Json::array({surface(-50.0, 0.0, glass, 5.0, true), surface(50.0, 10.0, "", 5.0), image_plane()}),
      {0.0}, {0.55}, 2.0);
  EXPECT_FALSE(diverging["found"].get<bool>());
  EXPECT_TRUE(diverging["best_thick"].is_null());
  // The spot of the design as it stands can still be measured, so the starting value is a number
  // even when no focus is found.
  EXPECT_TRUE(diverging["start_rms_mm"].is_number());

  // Floor above the range (C = -5): answers, no crash.
  const Json reversed = best_focus(lens(-5.0), {0.0}, {0.55}, 2.0);
  EXPECT_TRUE(reversed["found"].is_boolean());

  // One mirror: the gap stays at or below -0.001.
  const Json near_mirror = best_focus(testing::spherical_mirror(5.0, -1.0), {0.0}, {0.55}, 2.0);
  EXPECT_LE(near_mirror["best_thick"].get<double>(), -0.001 + 1e-12);
}

TEST(BestFocus, EmptyListsGiveZero) {
  // Without fields or wavelengths there are no spots to average and the size is 0. Without
  // surfaces, further down, it is null, so the two cases can be told apart.
  const Json r = best_focus(testing::parabolic_mirror(10.0), Json::array(), {0.55}, 2.0);
  EXPECT_EQ(r["best_rms_mm"].get<double>(), 0.0);
  const Json w = best_focus(testing::parabolic_mirror(10.0), {0.0}, Json::array(), 2.0);
  EXPECT_EQ(w["best_rms_mm"].get<double>(), 0.0);
  // Nothing to trace: no focus found, nothing to apply.
  const Json none = best_focus(Json::array(), {0.0}, {0.55}, 2.0);
  EXPECT_FALSE(none["found"].get<bool>());
  EXPECT_TRUE(none["best_rms_mm"].is_null());
  EXPECT_TRUE(none["best_thick"].is_null());
}

// Every body answers degenerate input with a degenerate answer, never a crash.
TEST(AnalysisCommands, DegenerateInputsAlwaysResolve) {
  const std::string glass = constant_glass("analysis-degenerate", 1.5);
  // In turn: no surfaces; a single one with zero radius and opening; radii and thicknesses whose
  // squares overflow or vanish, with a negative opening and a mirror; and two stops with no space
  // between them.
  const Json designs[] = {
      Json::array(),
      Json::array({surface(0.0, 0.0, "", 0.0, true)}),
      Json::array({surface(-1e300, -1e300, glass, -5.0, true),
                   surface(1e-300, 1e300, "MIRROR", 1e300), image_plane(0.0)}),
      Json::array({surface(1.0, 0.0, glass, 1e6, true), surface(-1.0, 0.0, glass, 0.0, true),
                   image_plane()}),
  };
  const Json numbers[] = {0.0, -1.0, 1e300, -1e300};
  for (const Json& design : designs) {
    for (const Json& x : numbers) {
      // The value stands twice in the fields, so repeated angles are tried along with zero,
      // negative and overflowing ones.
      const Json fields = Json::array({x, 0.0, x});
      const Json wavelengths = Json::array({x, 0.55});
      // Huge counts are clamped by every body; one value of x is enough for them.
      std::vector<std::uint64_t> counts{0};
      // The count of 2^40 is tried with the first value only. Each design thus gets 2 + 1 + 1 + 1
      // = 5 passes through the commands, 20 in all, which keeps the test short.
      if (x == numbers[0]) counts.push_back(std::uint64_t{1} << 40);
      for (std::uint64_t count : counts) {
        // The results are dropped: here it only matters that each command comes back.
        run("paraxial_analysis", {{"surfaces", design}, {"wavelength", x}});
        run("trace_prescription",
            {{"surfaces", design}, {"fields", fields}, {"wavelength", x}, {"nRays", count}});
        // Spot diagrams run twice, once with fields as object heights at a finite object and once
        // with the other sampling, since the two options take different inputs.
        run("spot_diagram", {{"surfaces", design},
                             {"fields", fields},
                             {"wavelengths", wavelengths},
                             {"nRays", count},
                             {"fieldType", "OBJECT_HEIGHT"},
                             {"objectDist", x},
                             {"objectNa", x}});
        run("spot_diagram", {{"surfaces", design},
                             {"fields", fields},
                             {"wavelengths", wavelengths},
                             {"nRays", count},
                             {"sampling", "gq"}});
        run("ray_fan", {{"surfaces", design},
                        {"fields", fields},
                        {"wavelengths", wavelengths},
                        {"nRays", count}});
        run("ray_fan", {{"surfaces", design},
                        {"fields", fields},
                        {"wavelengths", wavelengths},
                        {"nRays", count},
                        {"fieldType", "object_height"},
                        {"objectNa", x}});
        run("seidel_aberrations", {{"surfaces", design}, {"fieldAngle", x}, {"wavelength", x}});
        run("chromatic_aberration", {{"surfaces", design}, {"fields", fields}, {"nRays", count}});
        run("distortion_curve",
            {{"surfaces", design}, {"maxField", x}, {"wavelength", x}, {"nPoints", count}});
        run("vignetting_map", {{"surfaces", design},
                               {"maxField", x},
                               {"wavelength", x},
                               {"nRays", count},
                               {"nFieldSamples", count}});
        run("find_best_focus_rms", {{"surfaces", design},
                                    {"fields", fields},
                                    {"wavelengths", wavelengths},
                                    {"defocusRange", x},
                                    {"centerThick", x},
                                    {"nRings", count}});
        // This command is sent no surfaces, so only the angle and the count vary.
        run("trace_with_field", {{"fieldAngle", x}, {"nRays", count}});
      }
    }
  }
}

}  // namespace
}  // namespace kestrum
