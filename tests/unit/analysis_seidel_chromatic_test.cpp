/*
 * Runs the seidel_aberrations and chromatic_aberration commands through the router and compares
 * their JSON replies with closed-form optics. Two small wrappers build the argument objects, and
 * the tests feed them designs simple enough to solve by hand: zero-thickness lenses, single
 * mirrors and a flat plate. Degenerate designs must still give complete replies holding exact
 * zeros. Custom glasses go into a process-wide registry, so the tests that define one register it
 * under a name of its own.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "unit/analysis_test_support.hpp"

namespace kestrum {
namespace analysis_seidel_chromatic_test {

using testing::constant_glass;
using testing::image_plane;
using testing::run;
using testing::surface;

using testing::kDeg;

// The field angle is in degrees; the default wavelength, in micrometres, is also the one the
// chromatic tests measure focal shifts from.
Json seidel(const Json& surfaces, double field_angle, double wavelength = 0.58756) {
  return run("seidel_aberrations",
             {{"surfaces", surfaces}, {"fieldAngle", field_angle}, {"wavelength", wavelength}});
}

const char* kSums[] = {"si", "sii", "siii", "siv", "sv", "cl", "ct", "lagrange_invariant"};

TEST(Seidel, DegenerateDesignsGiveZeros) {
  const std::string glass = constant_glass("analysis-seidel-zero", 1.5);
  const Json one = seidel(Json::array({surface(50.0, 5.0, glass, 10.0, true)}), 1.0);
  // A stop of semi-diameter 0 lets in no marginal height, so the sums vanish although the design
  // is still walked and lists its three surfaces. The single surface above yields no per-surface
  // entries at all.
  const Json closed = seidel(Json::array({surface(50.0, 0.0, glass, 0.0, true),
                                          surface(std::nullopt, 50.0, "", 0.0), image_plane()}),
                             1.0);
  for (const char* key : kSums) {
    EXPECT_EQ(one[key].get<double>(), 0.0) << key;
    EXPECT_EQ(closed[key].get<double>(), 0.0) << key;
  }
  EXPECT_TRUE(one["per_surface"].empty());
  EXPECT_EQ(closed["per_surface"].size(), 3u);
  EXPECT_EQ(closed["per_surface"][2]["label"], "S3");
}

// Thin plano-convex lens at the stop, curved side first: y = 10, K = 0.01.
Json thin_plano_convex(const std::string& glass, bool stop_on_first = true,
                       bool flat_first = false) {
  // The stop's sd of 10 sets y, and the power is (1.5 - 1) / 50 = 0.01. With no thickness between
  // the two faces, both see the same ray height.
  Json curved = surface(50.0, 0.0, glass, 10.0, stop_on_first);
  Json flat = surface(std::nullopt, 100.0, "", 10.0, !stop_on_first);
  if (flat_first) {
    // Turned round, the power stays (1 - 1.5) / -50 = 0.01. The glass belongs to the gap after a
    // surface, so it moves to the flat one, which now comes first.
    curved = surface(-50.0, 100.0, "", 10.0, !stop_on_first);
    flat = surface(std::nullopt, 0.0, glass, 10.0, stop_on_first);
    return Json::array({flat, curved, image_plane()});
  }
  return Json::array({curved, flat, image_plane()});
}

TEST(Seidel, ThinLensAtTheStopMatchesTheThinLensFormulas) {
  const double n = 1.5, y = 10.0, k = 0.01, theta = 1.0 * kDeg;
  const std::string glass = constant_glass("analysis-seidel-n150", n);
  const Json r = seidel(thin_plano_convex(glass), 1.0);

  // Shape factor B = 1, conjugate factor C = -1 (object at infinity).
  const double b = 1.0, c = -1.0;
  // For n = 1.5 this is 1 - 2.5 / 3.5 = 0.285714. Below, the bracket becomes 9 + 0.761905 -
  // 0.428571 = 9.33333, and times 1e4 * 1e-6 / 4 = 0.0025 that gives 0.0233333.
  const double shape = b + 2.0 * (n * n - 1.0) * c / (n + 2.0);
  const double si =
      std::pow(y, 4) * std::pow(k, 3) / 4.0 *
      (std::pow(n / (n - 1.0), 2) + (n + 2.0) / (n * std::pow(n - 1.0, 2)) * shape * shape -
       n * c * c / (n + 2.0));
  EXPECT_NEAR(si, 0.0233333, 1e-7);
  // The invariant takes the angle in radians, not its tangent: at 1 degree the two differ by about
  // 1.8e-6, far above the 1e-15 tolerance below.
  const double h = -y * theta;
  EXPECT_NEAR(r["si"].get<double>(), si, 1e-9);
  EXPECT_NEAR(r["siii"].get<double>(), h * h * k, 1e-12);
  EXPECT_NEAR(r["siv"].get<double>(), h * h * k / n, 1e-12);
  EXPECT_NEAR(r["sv"].get<double>(), 0.0, 1e-12);
  EXPECT_NEAR(r["lagrange_invariant"].get<double>(), h, 1e-15);

  // The stop flag on the second (coincident) surface changes no Petzval term.
  const Json moved = seidel(thin_plano_convex(glass, false), 1.0);
  EXPECT_NEAR(moved["siv"].get<double>(), r["siv"].get<double>(), 1e-15);

  // Flat side first: the flat stop in collimated light has A = 0 but still
  // contributes distortion, which the curved side cancels.
  const Json flat_first = seidel(thin_plano_convex(glass, true, true), 1.0);
  // Without this check, two surfaces that both gave zero would also pass the sum test below.
  EXPECT_GT(std::abs(flat_first["per_surface"][0]["sv"].get<double>()), 1e-9);
  EXPECT_NEAR(flat_first["sv"].get<double>(), 0.0, 1e-12);
}

TEST(Seidel, OnAxisOnlySphericalAndAxialColour) {
  const Json r = seidel(thin_plano_convex("N-BK7"), 0.0);
  // These two sums do not depend on the field; showing that they are non-zero keeps the exact
  // zeros below from passing on an empty result.
  EXPECT_GT(std::abs(r["si"].get<double>()), 0.0);
  EXPECT_GT(std::abs(r["cl"].get<double>()), 0.0);
  for (const char* key : {"sii", "siii", "siv", "sv", "ct", "lagrange_invariant"}) {
    EXPECT_EQ(r[key].get<double>(), 0.0) << key;
  }
  // Axial colour of a thin lens: y^2 c1 (nF - nC); N-BK7 from its Sellmeier terms.
  auto bk7 = [](double l) {
    const double l2 = l * l;
    return std::sqrt(1.0 + 1.03961212 * l2 / (l2 - 0.00600069867) +
                     0.231792344 * l2 / (l2 - 0.0200179144) + 1.01046945 * l2 / (l2 - 103.560653));
  };
  // Here y^2 is 100 and c1 is 1 / 50 = 0.02, which gives about 0.016.
  EXPECT_NEAR(r["cl"].get<double>(), 100.0 * 0.02 * (bk7(0.48613) - bk7(0.65627)), 1e-6);
}

TEST(Seidel, MirrorsReflectAndConicsCorrect) {
  // Spherical mirror R -100 with its stop on it: S_I = 2 y^4 / |R|^3.
  const Json sphere = seidel(testing::spherical_mirror(10.0), 0.0);
  EXPECT_NEAR(sphere["si"].get<double>(), 2.0 * 1e4 / 1e6, 1e-12);
  const Json parabola = seidel(testing::parabolic_mirror(10.0), 0.0);
  EXPECT_NEAR(parabola["si"].get<double>(), 0.0, 1e-12);
}

TEST(Seidel, MirrorWithItsStopAtTheCentreOfCurvatureHasNoComaOrAstigmatism) {
  // The stop is the second surface, so the chief ray is traced back to surface 0.
  const Json design = Json::array({surface(std::nullopt, 50.0, "", 20.0),
                                   surface(std::nullopt, 100.0, "", 10.0, true),
                                   surface(-100.0, -50.0, "MIRROR", 20.0), image_plane()});
  // The stop lies 100 before a mirror of radius -100, at its centre of curvature, so the chief ray
  // meets the mirror along its normal. With no chief-ray incidence angle, coma and astigmatism
  // vanish, while spherical aberration keeps the value 0.02 of the on-axis mirror.
  const Json r = seidel(design, 2.0);
  EXPECT_NEAR(r["si"].get<double>(), 2.0 * 1e4 / 1e6, 1e-12);
  EXPECT_NEAR(r["sii"].get<double>(), 0.0, 1e-12);
  EXPECT_NEAR(r["siii"].get<double>(), 0.0, 1e-12);
  const double h = -10.0 * 2.0 * kDeg;
  EXPECT_NEAR(r["lagrange_invariant"].get<double>(), h, 1e-12);
  EXPECT_NEAR(r["siv"].get<double>(), -2.0 * h * h / 100.0, 1e-12);  // Petzval of a mirror: 2 H^2 c
}

TEST(Seidel, HugeGapsCarryTheHeights) {
  const std::string glass = constant_glass("analysis-seidel-gap", 1.5);
  // The field must be 0 here: a collimated axial beam keeps its height over a gap of 1e7, while a
  // tilted one would drift far off the lens.
  const Json near =
      Json::array({surface(std::nullopt, 1e7, "", 10.0, true), surface(50.0, 0.0, glass, 10.0),
                   surface(std::nullopt, 100.0, "", 10.0), image_plane()});
  const Json r = seidel(near, 0.0);
  // The lens after the gap sees the full marginal height 10, like the thin lens at the stop.
  EXPECT_NEAR(r["si"].get<double>(), 0.0233333, 1e-7);
}

Json chromatic(const Json& surfaces, const Json& fields, std::uint64_t n_rays = 60) {
  return run("chromatic_aberration",
             {{"surfaces", surfaces}, {"fields", fields}, {"nRays", n_rays}});
}

TEST(Chromatic, EmptyAndAfocalDesignsGiveZeros) {
  const std::string glass = constant_glass("analysis-chromatic-plate", 1.5);
  // Two flat faces have no power, so there is no focus to compare between wavelengths; the reply
  // falls back to zeros as it does for an empty design.
  const Json plate = Json::array({surface(std::nullopt, 5.0, glass, 5.0, true),
                                  surface(std::nullopt, 5.0, "", 5.0), image_plane()});
  for (const Json& design : {Json::array(), plate}) {
    const Json r = chromatic(design, {0.0, 5.0});
    ASSERT_EQ(r["focal_shift_mm"].size(), 40u);
    for (const auto& v : r["focal_shift_mm"]) EXPECT_EQ(v.get<double>(), 0.0);
    for (const char* key :
         {"focus_f_mm", "focus_c_mm", "axial_color_mm", "secondary_spectrum_mm"}) {
      EXPECT_EQ(r[key].get<double>(), 0.0) << key;
    }
    EXPECT_EQ(r["field_angles_deg"], Json::array({0.0, 5.0}));
  }
  EXPECT_EQ(chromatic(Json::array(), {0.0, 5.0})["lateral_color_um"], Json::array({0.0, 0.0}));
  const Json no_fields = chromatic(plate, Json::array());
  EXPECT_TRUE(no_fields["field_angles_deg"].empty());
  EXPECT_TRUE(no_fields["lateral_color_um"].empty());
  EXPECT_DOUBLE_EQ(no_fields["focal_shift_wavelengths"][39].get<double>(), 0.7);
}

TEST(Chromatic, ThinLensFocalShiftsFollowTheIndex) {
  auto bk7 = [](double l) {
    const double l2 = l * l;
    return std::sqrt(1.0 + 1.03961212 * l2 / (l2 - 0.00600069867) +
                     0.231792344 * l2 / (l2 - 0.0200179144) + 1.01046945 * l2 / (l2 - 103.560653));
  };
  // A thin plano-convex lens has f = R / (n - 1). The image plane sits at this length for 0.58756,
  // so the shifts are zero at that wavelength.
  auto focal = [&](double l) { return 50.0 / (bk7(l) - 1.0); };
  const Json lens = Json::array({surface(50.0, 0.0, "N-BK7", 10.0, true),
                                 surface(std::nullopt, focal(0.58756), "", 10.0), image_plane()});
  const Json r = chromatic(lens, {0.0, 5.0});
  for (int i = 0; i < 40; ++i) {
    const double l = r["focal_shift_wavelengths"][i].get<double>();
    EXPECT_NEAR(l, 0.4 + i * 0.3 / 39.0, 1e-15);
    EXPECT_NEAR(r["focal_shift_mm"][i].get<double>(), focal(l) - focal(0.58756), 1e-6) << l;
  }
  // The index is higher at 0.48613, so that focus falls short (about -1.03), while at 0.65627 it
  // falls long (about +0.47). The secondary spectrum checked below is the midpoint of the two,
  // about -0.28, measured from the 0.58756 focus.
  const double f_shift = focal(0.48613) - focal(0.58756);
  const double c_shift = focal(0.65627) - focal(0.58756);
  EXPECT_NEAR(r["focus_f_mm"].get<double>(), f_shift, 1e-6);
  EXPECT_NEAR(r["focus_c_mm"].get<double>(), c_shift, 1e-6);
  EXPECT_NEAR(r["axial_color_mm"].get<double>(), focal(0.48613) - focal(0.65627), 1e-6);
  EXPECT_NEAR(r["secondary_spectrum_mm"].get<double>(), (f_shift + c_shift) / 2.0, 1e-6);
  EXPECT_NEAR(r["lateral_color_um"][0].get<double>(), 0.0, 1e-9);
}

}  // namespace
}  // namespace kestrum
