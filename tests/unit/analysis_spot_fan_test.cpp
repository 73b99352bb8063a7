/*
 * Tests the spot_diagram and ray_fan commands, mostly through the router, plus direct calls to the
 * reduction of points to a spot and to the fan-size rule. Wrappers fill in the arguments, and
 * replies are read by field and then by wavelength. Flat surfaces in air make ray paths solvable
 * by hand, mirrors give known aberrations, and a Cooke triplet covers vignetting with an aimed
 * beam. Lost rays matter throughout: a spot drops them from its points, while a fan keeps their
 * places and clears their flags.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/ray_fan.hpp"
#include "analysis/spot_diagram.hpp"
#include "unit/analysis_test_support.hpp"

namespace kestrum {
namespace analysis_spot_fan_test {

using testing::image_plane;
using testing::run;
using testing::surface;

// A flat stop and an image plane in air: nothing is vignetted.
Json open_design() {
  return Json::array({surface(std::nullopt, 10.0, "", 5.0, true), image_plane(100.0)});
}

// The optional arguments default to JSON null and are sent as such, so the command has to accept
// null as "not given".
Json spots(const Json& surfaces, const Json& fields, const Json& wavelengths, std::uint64_t n_rays,
           const Json& sampling = nullptr, const Json& field_type = nullptr) {
  return run("spot_diagram", {{"surfaces", surfaces},
                              {"fields", fields},
                              {"wavelengths", wavelengths},
                              {"nRays", n_rays},
                              {"fieldType", field_type},
                              {"objectDist", nullptr},
                              {"objectNa", nullptr},
                              {"sampling", sampling}});
}

TEST(SpotDiagram, PatternAndCountRules) {
  // Hexapolar patterns hold 1 + 3r(r + 1) rays for r rings: 6 rings give 127, a request for 0
  // still gives one ring (7), and 25 stops at ten rings (331). Null sampling behaves as hexapolar.
  // Names are case-sensitive here: "Hexapolar" gives the counts of "polar".
  const struct {
    Json sampling;
    std::uint64_t n_rays;
    std::uint64_t rays;
  } cases[] = {
      {nullptr, 6, 127},
      {"hexapolar", 0, 7},
      {"hexapolar", 25, 331},
      {"gaussian_quadrature", 8, 18},
      {"gq", 2, 6},
      {"polar", 6, 32},
      {"polar", 1000, 262},
      {"Hexapolar", 6, 32},
      {"Hexapolar", 1000, 262},
  };
  for (const auto& c : cases) {
    const Json r = spots(open_design(), {0.0}, {0.55}, c.n_rays, c.sampling);
    // Nothing is vignetted in this design, so the valid count equals the size of the pattern.
    EXPECT_EQ(r["fields"][0]["per_wavelength"][0]["n_valid"].get<std::uint64_t>(), c.rays)
        << c.sampling << " " << c.n_rays;
  }
  // Object heights fill the object point's cone with the same pattern: as
  // many rays as at infinity (hexapolar 6 rings: 127).
  const Json object = spots(open_design(), {1.0}, {0.55}, 6, "hexapolar", "object_height");
  EXPECT_EQ(object["fields"][0]["per_wavelength"][0]["n_valid"].get<std::uint64_t>(), 127u);
}

TEST(SpotDiagram, ObjectPointWithZeroApertureIsOnePoint) {
  // A collimated beam would spread over the stop and give a non-zero radius. The zero radius below
  // therefore also shows that the mixed-case field type is read as an object height.
  const Json r = run("spot_diagram", {{"surfaces", open_design()},
                                      {"fields", {2.0}},
                                      {"wavelengths", {0.55}},
                                      {"nRays", 6u},
                                      {"fieldType", "Object_Height"},
                                      {"objectNa", 0.0}});
  const Json& spot = r["fields"][0]["per_wavelength"][0];
  EXPECT_EQ(spot["n_valid"].get<std::uint64_t>(), 127u);
  EXPECT_EQ(spot["centroid_x"].get<double>(), 0.0);
  EXPECT_NEAR(spot["rms_radius"].get<double>(), 0.0, 1e-12);  // one line: every ray alike
}

TEST(SpotDiagram, ReductionOfOnePointAndOfNone) {
  const SpotWavelength one = spot_from_points({1.5}, {-2.0}, 0.55);
  EXPECT_EQ(one.centroid_x, 1.5);
  EXPECT_EQ(one.centroid_y, -2.0);
  EXPECT_EQ(one.rms_radius, 0.0);
  EXPECT_EQ(one.geometric_radius, 0.0);
  EXPECT_EQ(one.n_valid, 1u);

  // The four corners centre on the origin and lie sqrt(2) from it, so the RMS and the largest
  // distance agree.
  const SpotWavelength square = spot_from_points({1, -1, 1, -1}, {1, 1, -1, -1}, 0.55);
  EXPECT_NEAR(square.rms_radius, std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(square.geometric_radius, std::sqrt(2.0), 1e-15);

  // A pinhole 10 mm behind the stop passes the axis at 0 degrees and nothing at 10.
  const Json pinhole = Json::array({surface(std::nullopt, 10.0, "", 5.0, true),
                                    surface(std::nullopt, 10.0, "", 1e-4), image_plane()});
  // At 10 degrees the beam centre reaches the pinhole 10 * tan(10) = 1.76 mm off axis, far outside
  // its 1e-4 opening. The lost field comes first, so the second one also shows that a lost field
  // does not spoil the next.
  const Json r = spots(pinhole, {10.0, 0.0}, {0.55}, 1);
  const Json& lost = r["fields"][0]["per_wavelength"][0];
  // With no rays the radii are null, because zero would read as a perfect focus, but the centroid
  // stays a number. Comparing the whole object also fixes the set of keys.
  EXPECT_EQ(lost,
            Json::parse(R"({"x":[],"y":[],"rms_radius":null,"geometric_radius":null,)"
                        R"("centroid_x":0.0,"centroid_y":0.0,"n_valid":0,"wavelength":0.55})"));
  const Json& kept = r["fields"][1]["per_wavelength"][0];
  EXPECT_EQ(kept["n_valid"].get<std::uint64_t>(), 1u);
  EXPECT_EQ(kept["rms_radius"].get<double>(), 0.0);
}

TEST(SpotDiagram, EmptyInputsGiveEmptyShapes) {
  // Without surfaces the reply keeps one entry per field and wavelength, so a reader can index it
  // as usual.
  const Json no_surfaces = spots(Json::array(), {0.0, 5.0}, {0.5, 0.6}, 6);
  ASSERT_EQ(no_surfaces["fields"].size(), 2u);
  for (const auto& field : no_surfaces["fields"]) {
    ASSERT_EQ(field["per_wavelength"].size(), 2u);
    for (const auto& spot : field["per_wavelength"]) {
      EXPECT_EQ(spot["n_valid"].get<std::uint64_t>(), 0u);
      EXPECT_TRUE(spot["rms_radius"].is_null());
    }
  }
  EXPECT_EQ(spots(open_design(), Json::array(), {0.55}, 6)["fields"], Json::array());
  EXPECT_EQ(spots(open_design(), {0.0, 1.0}, Json::array(), 6)["fields"][1]["per_wavelength"],
            Json::array());
}

TEST(SpotDiagram, ParabolaIsPerfectOnAxisAndSphereGrowsWithTheCubeOfTheAperture) {
  const Json parabola = spots(testing::parabolic_mirror(25.0), {0.0}, {0.55}, 10);
  const Json& p = parabola["fields"][0]["per_wavelength"][0];
  EXPECT_EQ(p["n_valid"].get<std::uint64_t>(), 331u);
  EXPECT_LT(p["rms_radius"].get<double>(), 1e-9);

  // The image lies at the paraxial focus, where the blur of a sphere grows as the cube of the
  // aperture: doubling it gives 2^3 = 8. The 3 % margin leaves room for higher orders.
  const double rms10 = spots(testing::spherical_mirror(10.0), {0.0}, {0.55},
                             10)["fields"][0]["per_wavelength"][0]["rms_radius"];
  const double rms5 = spots(testing::spherical_mirror(5.0), {0.0}, {0.55},
                            10)["fields"][0]["per_wavelength"][0]["rms_radius"];
  EXPECT_NEAR(rms10 / rms5, 8.0, 8.0 * 0.03);
}

TEST(SpotDiagram, OffAxisBundleFillsTheStopOfTheTriplet) {
  const Json r = spots(testing::cooke_triplet(), {0.0, 20.0}, {0.55}, 6);
  EXPECT_EQ(r["fields"][0]["per_wavelength"][0]["n_valid"].get<std::uint64_t>(), 127u);
  // The semi-diameters of the elements vignette the aimed beam at 20 degrees,
  // but far less than an unaimed beam (39 rays).
  EXPECT_GT(r["fields"][1]["per_wavelength"][0]["n_valid"].get<std::uint64_t>(), 70u);
}

Json fans(const Json& surfaces, const Json& fields, const Json& wavelengths, std::uint64_t n_rays) {
  return run("ray_fan", {{"surfaces", surfaces},
                         {"fields", fields},
                         {"wavelengths", wavelengths},
                         {"nRays", n_rays},
                         {"fieldType", nullptr},
                         {"objectDist", nullptr},
                         {"objectNa", nullptr}});
}

TEST(RayFan, FanSizeIsOddFrom21To101) {
  // Requests are held between 21 and 101, and even ones go up by one (22 to 23, 100 to 101). An
  // odd size puts one sample at the pupil centre, such as index 20 of 41.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 21}, {9, 21}, {21, 21}, {22, 23}, {41, 41}, {100, 101}, {101, 101}, {1000, 101}};
  for (auto [requested, size] : cases) EXPECT_EQ(ray_fan_size(requested), size) << requested;
  const Json r = fans(open_design(), {0.0}, {0.55}, 41);
  const Json& fan = r["fields"][0]["per_wavelength"][0];
  ASSERT_EQ(fan["tan_pupil"].size(), 41u);
  // With 41 samples from -1 to 1 the step is 2 / 40 = 0.05, so the second lies at -0.95.
  EXPECT_DOUBLE_EQ(fan["tan_pupil"][1].get<double>(), -0.95);
  EXPECT_EQ(fan["sag_pupil"], fan["tan_pupil"]);
}

TEST(RayFan, EmptyDesignGivesZerosAndFalseFlags) {
  const Json r = fans(Json::array(), {0.0, 3.0}, {0.55}, 0);
  for (const auto& field : r["fields"]) {
    const Json& fan = field["per_wavelength"][0];
    // A request for 0 rays still gives 21 samples. With no design the offsets are zeros, whereas
    // rays lost inside a real design give null; the flags are false in both cases.
    ASSERT_EQ(fan["tan_dy"].size(), 21u);
    for (int i = 0; i < 21; ++i) {
      EXPECT_EQ(fan["tan_dy"][i].get<double>(), 0.0);
      EXPECT_EQ(fan["sag_dx"][i].get<double>(), 0.0);
      EXPECT_FALSE(fan["tan_valid"][i].get<bool>());
      EXPECT_FALSE(fan["sag_valid"][i].get<bool>());
    }
  }
}

TEST(RayFan, AllRaysLostKeepsFlagsFalse) {
  const Json pinhole = Json::array({surface(std::nullopt, 10.0, "", 5.0, true),
                                    surface(std::nullopt, 10.0, "", 1e-4), image_plane()});
  // With 21 samples the tangential rays are 0.5 mm apart, and at the pinhole the nearest is still
  // about 0.24 mm off axis. The sagittal rays all arrive 1.76 mm off axis, so both fans are lost
  // entirely.
  const Json r = fans(pinhole, {10.0}, {0.55}, 21);
  const Json& fan = r["fields"][0]["per_wavelength"][0];
  for (const auto& v : fan["tan_valid"]) EXPECT_FALSE(v.get<bool>());
  for (const auto& v : fan["sag_valid"]) EXPECT_FALSE(v.get<bool>());
}

TEST(RayFan, LostMiddleRayMakesTheMeanTheReference) {
  // A 2 mm aperture 10 mm behind a flat stop (sd 5) at 15 degrees: the middle
  // ray passes it at 2.68 mm and is lost; the rays below it get through.
  const Json design = Json::array({surface(std::nullopt, 10.0, "", 5.0, true),
                                   surface(std::nullopt, 10.0, "", 2.0), image_plane()});
  const Json r = fans(design, {15.0}, {0.55}, 41);
  const Json& fan = r["fields"][0]["per_wavelength"][0];
  const double tan_t = std::tan(15.0 * 0.017453292519943295);
  std::vector<double> image_y;
  std::vector<bool> passes;
  for (int k = 0; k < 41; ++k) {
    const double y0 =
        5.0 * (2.0 * k / 40.0 - 1.0);  // stop on a flat first surface: no aiming offset
    // Samples are 0.25 mm apart and none lands between 2 and 2.001, so the slack only absorbs
    // rounding. Those with k from 2 to 17 pass, 16 rays in all.
    passes.push_back(std::abs(y0 + 10.0 * tan_t) <= 2.001);
    // The ray crosses both 10 mm gaps before it reaches the image.
    image_y.push_back(y0 + 20.0 * tan_t);
  }
  // Guards the premise: if the middle ray passed, it would be the reference and the mean would go
  // untested.
  ASSERT_FALSE(passes[20]);
  double sum = 0.0;
  int count = 0;
  for (int k = 0; k < 41; ++k) {
    if (passes[k]) {
      sum += image_y[k];
      ++count;
    }
  }
  ASSERT_GT(count, 0);
  for (int k = 0; k < 41; ++k) {
    EXPECT_EQ(fan["tan_valid"][k].get<bool>(), passes[k]) << k;
    if (passes[k]) {
      // Offsets count from the mean of the surviving rays. Their mean start height is -2.625, so k
      // = 2, which starts at -4.5, must give -1.875.
      EXPECT_NEAR(fan["tan_dy"][k].get<double>(), image_y[k] - sum / count, 1e-9) << k;
    } else {
      EXPECT_TRUE(fan["tan_dy"][k].is_null()) << k;  // lost: no offset, never a number
    }
  }
}

TEST(RayFan, MirrorsAgainstClosedForms) {
  const Json parabola = fans(testing::parabolic_mirror(10.0), {0.0}, {0.55}, 41);
  const Json& p = parabola["fields"][0]["per_wavelength"][0];
  for (int i = 0; i < 41; ++i) {
    EXPECT_LT(std::abs(p["tan_dy"][i].get<double>()), 1e-9);
    EXPECT_LT(std::abs(p["sag_dx"][i].get<double>()), 1e-9);
  }
  // Spherical mirror R -100 at its paraxial focus: transverse aberration h^3 / (2 R^2).
  const Json sphere = fans(testing::spherical_mirror(10.0), {0.0}, {0.55}, 41);
  const Json& s = sphere["fields"][0]["per_wavelength"][0];
  for (int i = 0; i < 41; ++i) {
    // On axis the fan is odd about the centre, so mirrored samples must cancel.
    EXPECT_NEAR(s["tan_dy"][i].get<double>(), -s["tan_dy"][40 - i].get<double>(), 1e-12);
  }
  // For h = 10 and R = 100 this is 0.05 mm. Rim rays cross the axis before the paraxial focus, so
  // the upper one lands below it, hence the minus sign; the 5 % margin covers higher orders.
  const double rim = 1000.0 / (2.0 * 100.0 * 100.0);
  EXPECT_NEAR(s["tan_dy"][40].get<double>(), -rim, 0.05 * rim);
  EXPECT_NEAR(s["tan_dy"][0].get<double>(), rim, 0.05 * rim);
}

TEST(RayFan, AimedFanCentresOnTheStop) {
  // Cooke triplet at 20 degrees: the middle ray reaches the image, so it is the reference.
  const Json r = fans(testing::cooke_triplet(), {20.0}, {0.55}, 41);
  const Json& fan = r["fields"][0]["per_wavelength"][0];
  EXPECT_TRUE(fan["tan_valid"][20].get<bool>());
  // Exact equality holds because the middle ray is subtracted from itself.
  EXPECT_EQ(fan["tan_dy"][20].get<double>(), 0.0);
  EXPECT_TRUE(fan["sag_valid"][20].get<bool>());
}

}  // namespace
}  // namespace kestrum
