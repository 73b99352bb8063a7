// The tolerancing merit: the perturbed sphere model, the pooled RMS radius,
// the wavelength rule and focus compensation, checked against an independent
// sphere trace of the S60 singlet.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lumic/surfaces.hpp"
#include "optim/tolerance_merit.hpp"
#include "unit/fixtures_s60.hpp"
#include "unit/tolerance_reference.hpp"

namespace kestrum {
namespace tolerance_merit_test {

using fixtures::kS60ParaxialGap;
// The merit that stands for a lost system, and the radius that stands for a plane; the tests
// compare both with EXPECT_EQ, which holds for equal infinities.
constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN never compares equal or less, so it shows which way a floor or a search branches when a
// comparison fails.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
const std::vector<double> kOnAxis{0.0};
const std::vector<double> kPrimary{0.5876};

// The engine's side of each comparison: one on-axis field at 0.5876 µm. The singlet is built anew
// on each call, so no change carries over to the next.
double s60_merit(const std::vector<Perturbation>& perturbations, double gap = kS60ParaxialGap) {
  return tolerance_merit(fixtures::s60(gap), kOnAxis, 0.5876, perturbations);
}

// The pupil radius of 1.0 must match the aperture of the front surface, which is the stop of the
// reference singlet. Another value would scale the ray heights and break the agreement with the
// engine.
double reference_merit(const std::vector<reference::Surface>& surfaces) {
  return reference::rms_radius(surfaces, 1.0, kOnAxis);
}

// One change of the S60 singlet, its merit from the independent trace (the
// reference model gets the same change), and that value to 7 digits.
struct ChangeCase {
  // Becomes the test's name suffix, so it has to be unique in the suite and made of letters,
  // digits and underscores.
  const char* label;
  Perturbation change;
  double expected;
};

// Covers only the changes listed in the suite below: a radius or index change on surface 0, a
// thickness change on surface 1, and a shift or tilt of a surface. Another combination, such as a
// radius change on surface 1, silently returns the nominal model, so extend this function before
// adding such a case.
std::vector<reference::Surface> reference_model(const Perturbation& p) {
  const double gap = kS60ParaxialGap + (p.surface_idx == 1 && p.param == "thickness" ? p.value : 0.0);
  const double r1 = 50.0 + (p.surface_idx == 0 && p.param == "radius" ? p.value : 0.0);
  // The index change enters through B1, so the reference has the same dispersion formula behind it
  // as the glass and not just a shifted number.
  const double dn = p.param == "index_n" && p.surface_idx == 0 ? p.value : 0.0;
  auto model = reference::s60(gap, r1, fixtures::kS60R2, dn);
  // The index is not checked here and must be 0, 1 or 2; cases with a surface past the end belong
  // in the tests that use the engine alone.
  reference::Surface& s = model[p.surface_idx];
  if (p.param == "decenter_x") s.decenter_x = p.value;
  if (p.param == "decenter_y") s.decenter_y = p.value;
  if (p.param == "tilt_x") s.tilt_x = p.value;
  if (p.param == "tilt_y") s.tilt_y = p.value;
  return model;
}

class S60Change : public ::testing::TestWithParam<ChangeCase> {};

// Both tracers are held to the same literal. If only the engine's line fails, the engine moved; if
// the reference line fails, the literal or the reference model no longer fits the case.
TEST_P(S60Change, MatchesTheIndependentTrace) {
  const ChangeCase& c = GetParam();
  const double merit = s60_merit({c.change});
  EXPECT_NEAR(reference_merit(reference_model(c.change)), c.expected, 1e-9);
  EXPECT_NEAR(merit, c.expected, 1e-9);
}

// The gap cases are uneven because the best RMS focus lies 0.017 mm inside the paraxial one. From
// there the gaps are off by 0.117 and 0.083 mm, a ratio of 1.41, which is also the ratio of
// 1.525e-3 to 1.083e-3.
INSTANTIATE_TEST_SUITE_P(
    Tolerance, S60Change,
    ::testing::Values(ChangeCase{"nominal", {"thickness", 0, 0.0}, 2.330021e-4},
                      ChangeCase{"index_plus", {"index_n", 0, 0.002}, 3.185032e-3},
                      ChangeCase{"index_minus", {"index_n", 0, -0.002}, 2.742443e-3},
                      ChangeCase{"gap_plus", {"thickness", 1, 0.1}, 1.525054e-3},
                      ChangeCase{"gap_minus", {"thickness", 1, -0.1}, 1.082747e-3},
                      ChangeCase{"radius_plus", {"radius", 0, 0.1}, 7.492047e-4},
                      ChangeCase{"radius_minus", {"radius", 0, -0.1}, 1.194803e-3},
                      ChangeCase{"decenter_front", {"decenter_y", 0, 0.1}, 2.348936e-4},
                      ChangeCase{"decenter_back", {"decenter_y", 1, 0.1}, 2.358601e-4},
                      ChangeCase{"tilt_back", {"tilt_x", 1, 0.001}, 2.344167e-4}),
    [](const auto& info) { return std::string(info.param.label); });

// The on-axis polar pattern is mirror-symmetric, so ± decenters and tilts agree.
TEST(ToleranceMerit, DecentersAndTiltsAreSymmetric) {
  for (const char* param : {"decenter_x", "decenter_y", "tilt_x", "tilt_y"})
    for (std::uint64_t surface : {0u, 1u}) {
      // The first letter tells tilts from decenters. Tilts get the smaller number since they are
      // angles in radians, while decenters are in millimetres.
      const double value = param[0] == 't' ? 0.002 : 0.2;
      const double plus = s60_merit({{param, surface, value}});
      const double minus = s60_merit({{param, surface, -value}});
      // The mirrored rays are summed in another order, so the merits agree only to rounding; the
      // tolerance is therefore relative to the merit.
      EXPECT_NEAR(plus, minus, 1e-12 * plus) << param << " " << surface;
      // Symmetry alone would also hold if both changes were ignored. A merit above the nominal
      // shows that they were applied.
      EXPECT_GT(plus, 2.330021e-4) << param << " " << surface;
    }
}

// A change of zero, an unknown parameter or a missing surface has to leave the arithmetic itself
// untouched, hence exact comparison instead of a tolerance.
TEST(ToleranceMerit, ChangesThatChangeNothing) {
  const double nominal = s60_merit({});
  for (const char* param : {"radius", "thickness", "index_n", "decenter_x", "decenter_y", "tilt_x", "tilt_y"})
    EXPECT_EQ(s60_merit({{param, 0, 0.0}}), nominal) << param;  // bit-identical
  EXPECT_EQ(s60_merit({{"wedge", 0, 0.1}}), nominal);
  EXPECT_EQ(s60_merit({{"Radius", 0, 0.1}}), nominal);  // letter case counts
  // An index past the last surface is skipped, not an error.
  EXPECT_EQ(s60_merit({{"thickness", 99, 0.1}}), nominal);
  EXPECT_EQ(s60_merit({{"radius", 2, 0.1}}), nominal);  // the flat image stays flat
  // The changes of one parameter are summed: 0.1 and −0.1 give exactly 0.0, so the radius is 50
  // again. The check below relies on 0.05 + 0.05 being exactly 0.1 in binary too.
  EXPECT_EQ(s60_merit({{"radius", 0, 0.1}, {"radius", 0, -0.1}}), nominal);
  // Several changes of one parameter add up.
  EXPECT_EQ(s60_merit({{"thickness", 1, 0.05}, {"thickness", 1, 0.05}}), s60_merit({{"thickness", 1, 0.1}}));
}

// An index change acts through a glass's dispersion data. Where the name gives none, as for air, a
// mirror or an unknown glass, the change has nothing to act on and must be dropped.
TEST(ToleranceMerit, IndexChangeNeedsAResolvedGlass) {
  for (const char* glass : {"", "air", "MIRROR", "Unobtainium-9"}) {
    auto surfaces = fixtures::s60();
    surfaces[1].glass = glass;
    // Taken with the replaced glass, not from the nominal singlet, because the replacement can
    // alter the merit by itself.
    const double before = tolerance_merit(surfaces, kOnAxis, 0.5876, {});
    const Perturbation shift[] = {{"index_n", 1, 0.01}};
    const double after = tolerance_merit(surfaces, kOnAxis, 0.5876, shift);
    EXPECT_TRUE(before == after || (std::isinf(before) && std::isinf(after))) << glass;
  }
}

// The tolerancing model reads only the radius of a surface. Type, conic constant and both kinds of
// aspheric coefficients are ignored, so the merit must equal the plain singlet's to the last bit.
TEST(ToleranceMerit, EverySurfaceIsTheSphereOfItsRadius) {
  auto conic = fixtures::s60();
  conic[0].type = "Conic";
  conic[0].k = -1.0;
  conic[0].asphereCoeffs = {1e-4};
  conic[1].type = "OddAsphere";
  conic[1].oddCoeffs = {{{3.0, 1e-3}}};
  EXPECT_EQ(tolerance_merit(conic, kOnAxis, 0.5876, {}), s60_merit({}));
}

// Sums below 0.001 mm are raised to it: 3 − 5 = −2 becomes 0.001, and so does an untouched 0.0005.
// NaN must land on the floor as well, which depends on how the comparison is written:
// std::max(0.001, t) returns the floor for a NaN t, while std::max(t, 0.001) returns NaN.
TEST(PerturbedSystem, ThicknessesAreFlooredOnEverySurface) {
  struct Case {
    double thick, change, modelled;
  };
  for (const Case& c : {Case{3.0, 0.5, 3.5}, Case{3.0, -5.0, 0.001}, Case{0.0, 0.0, 0.001},
                        Case{-2.0, 0.0, 0.001}, Case{3.0, kNan, 0.001}, Case{0.0005, 0.0, 0.001}}) {
    std::vector<lumic::JsSurface> surfaces(1);
    surfaces[0].thick = c.thick;
    const Perturbation change[] = {{"thickness", 0, c.change}};
    EXPECT_EQ(perturbed_system(surfaces, change).surfaces[0].thick, c.modelled) << c.thick << " " << c.change;
  }
}

// A concave spherical mirror (R −100, pupil 1 mm) imaging on its paraxial
// focus 50 mm in front of it: the gap is negative after the mirror and keeps
// its sign and length. A ray at height h crosses the axis R/(2 cos θ) from the
// centre of curvature (sin θ = h/|R|); its height at the focal plane follows.
TEST(ToleranceMerit, MirrorsKeepTheirReturnGap) {
  std::vector<lumic::JsSurface> mirror(2);
  mirror[0].radius = -100.0;
  // The light travels backwards after the mirror, so the distance to the image is negative.
  mirror[0].thick = -50.0;
  mirror[0].glass = "MIRROR";
  mirror[0].sd = 1.0;
  mirror[0].isSto = true;
  mirror[1].sd = 5.0;
  mirror[1].isImg = true;
  double sum = 0.0;
  // Ring i holds 4i rays at height i/4. The centre ray lands on the axis and adds nothing to the
  // sum, yet it counts in the 41 = 1 + 4 + 8 + 12 + 16. By symmetry the centroid is on the axis,
  // so y itself is the distance to it.
  for (int ring = 1; ring <= 4; ++ring) {
    const double h = ring / 4.0;
    const double cos_theta = std::sqrt(1.0 - h * h / 1e4);
    // The sphere's centre is at z = −100, so the ray at h = 1 meets the mirror at about z =
    // −0.005.
    const double z_hit = -100.0 + std::sqrt(1e4 - h * h);
    const double z_axis = -100.0 + 50.0 / cos_theta;
    // Similar triangles between the hit point and the axis crossing. For h = 1 the crossing is at
    // −49.9975, which leaves y of about −5.0e-5 mm at the focal plane.
    const double y = h * (-50.0 - z_axis) / (z_hit - z_axis);
    sum += 4 * ring * y * y;
  }
  const double expected = std::sqrt(sum / 41.0);
  EXPECT_NEAR(tolerance_merit(mirror, kOnAxis, 0.5876, {}), expected, 1e-12);
  // Shortening the return gap by 0.5 mm defocuses by 0.5 mm at f/25.
  const Perturbation shorter[] = {{"thickness", 0, 0.5}};
  // Defocus alone gives about 0.5/50 · sqrt(25/41) = 0.0078 mm, well over the limit, while the
  // nominal merit is below 1e-4.
  EXPECT_GT(tolerance_merit(mirror, kOnAxis, 0.5876, shorter), 0.005);
  // −50 + 60 would be +10 and turn the ray path round. After a mirror the floor applies to the
  // length, so the gap stops at −0.001 instead.
  const Perturbation collapse[] = {{"thickness", 0, 60.0}};
  EXPECT_EQ(perturbed_system(mirror, collapse).surfaces[0].thick, -0.001);
  EXPECT_EQ(perturbed_system(mirror, {}).surfaces[1].thick, -0.001);  // the image, still reversed
}

// The limit works on the size of the summed radius and is exclusive: 9.9e9 + 2e8 = 1.01e10 becomes
// a plane, −1e10 stays a sphere. A surface without a radius remains a plane whatever the change.
TEST(PerturbedSystem, RadiiBeyondTenBillionMillimetresArePlanes) {
  struct Case {
    std::optional<double> radius;
    double change, modelled;
  };
  for (const Case& c : {Case{50.0, 0.25, 50.25}, Case{std::nullopt, 0.1, kInf}, Case{9.9e9, 2e8, kInf},
                        Case{-1e10, 0.0, -1e10}, Case{50.0, kInf, kInf}}) {
    std::vector<lumic::JsSurface> surfaces(1);
    surfaces[0].radius = c.radius;
    const Perturbation change[] = {{"radius", 0, c.change}};
    const auto system = perturbed_system(surfaces, change);
    // Planes use the same shape class, with an infinite radius. The cast is asserted first since
    // the next line reads through the pointer.
    const auto* sphere = dynamic_cast<const lumic::StandardShape*>(system.shapes[0].get());
    ASSERT_NE(sphere, nullptr);
    EXPECT_EQ(sphere->radius(), c.modelled);
  }
}

// Checks the built system itself, before any ray is traced: repeated changes are summed per
// surface and parameter, and each sum reaches its own field.
TEST(PerturbedSystem, IndexShiftMovesB1AndTheSlotsTakeTheSums) {
  std::vector<lumic::JsSurface> surfaces = fixtures::s60();
  surfaces[1].glass = "MIRROR";
  // The shifts and tilts are binary fractions, so 0.0625 + 0.0625 is exactly 0.125 and the slots
  // can be compared without a tolerance. The last entry aims an index change at the mirror, which
  // has no glass to take it.
  const std::vector<Perturbation> changes = {{"index_n", 0, 0.001},     {"index_n", 0, 0.001},
                                             {"decenter_x", 1, 0.25},   {"decenter_y", 1, -0.5},
                                             {"tilt_x", 1, 0.125},      {"tilt_y", 1, 0.0625},
                                             {"tilt_y", 1, 0.0625},     {"index_n", 1, 0.5}};
  const auto system = perturbed_system(surfaces, changes);
  const double nd = reference::nbk7_index(0.5876);
  ASSERT_TRUE(system.surfaces[0].glass.has_value());
  // Two changes of 0.001 make Δn = 0.002, which raises n² by about 0.00607 and B1 by about
  // 0.00597. The other Sellmeier terms stay as they are.
  EXPECT_NEAR(system.surfaces[0].glass->b1, 1.03961212 + reference::nbk7_b1_shift(0.002), 1e-15);
  EXPECT_EQ(system.surfaces[0].glass->b2, 0.231792344);
  // The shifted index rises by Δn itself.
  EXPECT_NEAR(reference::nbk7_index(0.5876, reference::nbk7_b1_shift(0.002)) - nd, 0.002, 1e-12);
  const lumic::SystemSurface& mirror = system.surfaces[1];
  EXPECT_TRUE(mirror.is_mirror);
  EXPECT_FALSE(mirror.glass.has_value());
  EXPECT_EQ(mirror.decenter_x, 0.25);
  EXPECT_EQ(mirror.decenter_y, -0.5);
  EXPECT_EQ(mirror.tilt_x, 0.125);
  EXPECT_EQ(mirror.tilt_y, 0.125);
  // The stop flag and the apertures pass through unchanged.
  EXPECT_TRUE(system.surfaces[0].is_stop);
  EXPECT_EQ(system.surfaces[2].sd, 2.0);
}

// No surfaces, no fields and no surviving ray end alike: an empty pool has no RMS radius, and
// infinity ranks it behind every finite merit.
TEST(ToleranceMerit, NothingToTraceIsInfinite) {
  EXPECT_EQ(tolerance_merit({}, kOnAxis, 0.5876, {}), kInf);
  EXPECT_EQ(tolerance_merit(fixtures::s60(), {}, 0.5876, {}), kInf);
  const auto blocked = fixtures::blocked();
  // At 30° the bundle has moved 10·tan 30° = 5.77 mm sideways at the second surface, so even its
  // nearest ray misses the 1 mm aperture.
  EXPECT_EQ(tolerance_merit(blocked, {30.0}, 0.5876, {}), kInf);
  // Fields without a valid ray add nothing to the pool.
  EXPECT_EQ(tolerance_merit(blocked, {30.0, 0.0}, 0.5876, {}), tolerance_merit(blocked, {0.0}, 0.5876, {}));
}

// A stop 10 mm behind a window with a 1.2 mm aperture 1 mm after it: a 10°
// bundle aimed at the stop passes whole and keeps its pupil pattern, whose
// RMS radius is sqrt(Σ 4i·(i/4)² / 41) = sqrt(25/41) of the stop radius.
TEST(ToleranceMerit, OffAxisBundlesAreAimedAtTheStop) {
  std::vector<lumic::JsSurface> surfaces(4);
  surfaces[0].thick = 10.0;
  surfaces[0].sd = 5.0;
  surfaces[1].thick = 1.0;
  surfaces[1].sd = 1.0;
  surfaces[1].isSto = true;
  surfaces[2].thick = 1.0;
  // The margin is tight on purpose of the geometry: 1 mm behind the stop the 10° bundle is shifted
  // by 0.176 mm, so its edge reaches 1.176 mm. A bundle centred on the window would arrive 1.76 mm
  // off at the stop and be clipped here.
  surfaces[2].sd = 1.2;
  surfaces[3].sd = 5.0;
  surfaces[3].isImg = true;
  EXPECT_NEAR(tolerance_merit(surfaces, {10.0}, 0.5876, {}), std::sqrt(25.0 / 41.0), 1e-12);
}

// At a focal length of 60 mm the two image spots lie about 1.05 mm apart. A common centroid would
// let that distance swamp the spot size, so each field is measured about its own and only the
// squares are pooled.
TEST(ToleranceMerit, PoolsFieldsAboutTheirOwnCentroids) {
  const std::vector<double> fields{0.0, 1.0};
  const auto surfaces = fixtures::s60();
  std::vector<reference::Surface> model = reference::s60(kS60ParaxialGap);
  EXPECT_NEAR(tolerance_merit(surfaces, fields, 0.5876, {}), reference::rms_radius(model, 1.0, fields), 1e-12);
}

TEST(MeritOverWavelengths, PrimaryOrMean) {
  const auto surfaces = fixtures::s60();
  const std::vector<double> wavelengths{0.48613, 0.5876, 0.65627};
  // Expected values come from single-wavelength merits, so this test checks the choice and
  // averaging of wavelengths, not the tracing.
  const auto at = [&](double w) { return tolerance_merit(surfaces, kOnAxis, w, {}); };
  struct Case {
    std::vector<double> wavelengths;
    std::uint64_t primary;
    bool polychromatic;
    double expected;
  };
  // Without the polychromatic flag the primary index picks the wavelength, and an index past the
  // end falls back to 0.5876. With the flag the primary is ignored and the plain mean is taken, in
  // list order since the comparison is exact; an empty list again means 0.5876.
  for (const Case& c : {Case{wavelengths, 2, false, at(0.65627)},
                        Case{wavelengths, 7, false, at(0.5876)},
                        Case{{}, 0, true, at(0.5876)},
                        Case{{0.65627}, 0, true, at(0.65627)},
                        Case{wavelengths, 7, true, (at(0.48613) + at(0.5876) + at(0.65627)) / 3.0}}) {
    const ToleranceDesign design{surfaces, kOnAxis, c.wavelengths, c.primary, c.polychromatic, false};
    EXPECT_EQ(merit_over_wavelengths(design, {}), c.expected) << c.primary << " " << c.polychromatic;
  }
}

// The search covers ±3 and shrinks the interval 40 times. The 43 calls fit two starting points,
// one new point per step and one at the result. The final half-width is 3 · 0.618^40, about
// 1.3e-8, which is where the tolerance of 2e-8 comes from.
TEST(GoldenSectionFocus, FindsTheMinimumInFortyThreeCalls) {
  int calls = 0;
  const FocusSearch parabola = golden_section_focus([&](double x) {
    ++calls;
    return (x - 1.234) * (x - 1.234);
  });
  EXPECT_EQ(calls, 43);
  EXPECT_NEAR(parabola.offset, 1.234, 2e-8);
  // The merit belongs to the returned offset itself, not to the best point probed on the way.
  EXPECT_EQ(parabola.merit, (parabola.offset - 1.234) * (parabola.offset - 1.234));
  // Ties move the lower end: a flat objective climbs to the upper end.
  calls = 0;
  const FocusSearch flat = golden_section_focus([&](double) { return ++calls, 1.0; });
  EXPECT_EQ(calls, 43);
  // With the lower end moving at each step, the upper end stays at 3 and the result is the middle
  // of the last interval.
  EXPECT_NEAR(flat.offset, 3.0 - 3.0 * std::pow(0.6180339887498949, 40), 1e-12);
  EXPECT_NEAR(flat.offset, 3.0, 2e-8);
  // NaN compares like a tie.
  EXPECT_NEAR(golden_section_focus([](double) { return kNan; }).offset, 3.0, 2e-8);
}

TEST(CompensatedMerit, RefocusesOnTheGapBeforeTheImage) {
  // The RMS focus lies 0.0170 mm inside the paraxial one (independent trace).
  constexpr double kRefocused = 7.228942e-5;
  // Started 1.5 mm too long, the search must move by about −1.517 mm, still inside its range of
  // ±3, and reach the same focus.
  for (const double gap : {kS60ParaxialGap, kS60ParaxialGap + 1.5}) {
    const auto surfaces = fixtures::s60(gap);
    const ToleranceDesign design{surfaces, kOnAxis, kPrimary, 0, false, true};
    EXPECT_NEAR(compensated_merit(design, {}), kRefocused, 1e-9) << gap;
    EXPECT_NEAR(reference_merit(reference::s60(kS60ParaxialGap - 0.0170148)), kRefocused, 1e-9);
  }
}

// Refocusing needs a surface before the image whose gap can change. One system has no image at
// all, the other has it first. The extra 1 mm of defocus makes a wrongly applied search obvious.
TEST(CompensatedMerit, WithoutATargetTheMeritIsUncompensated) {
  auto no_image = fixtures::s60(kS60ParaxialGap + 1.0);
  no_image[2].isImg = false;
  auto image_first = no_image;
  image_first[0].isImg = true;
  for (const auto* surfaces : {&no_image, &image_first}) {
    const ToleranceDesign design{*surfaces, kOnAxis, kPrimary, 0, false, true};
    EXPECT_EQ(compensated_merit(design, {}), s60_merit({}, kS60ParaxialGap + 1.0));
  }
  // The target is the surface in front of the image: index 1 for an image at index 2.
  EXPECT_EQ(focus_target(fixtures::s60()), 1u);
  EXPECT_EQ(focus_target({}), std::nullopt);
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace tolerance_merit_test {

// "index_n" moves n_d by the stated amount, whatever the glass's dispersion.
TEST(PerturbedSystem, IndexChangeIsExactAtTheDLine) {
  // Coefficients of the three-term Sellmeier formula, in the order of its terms.
  struct Glass {
    const char* name;
    double b[3], c[3];  // Schott data sheets
  };
  const Glass glasses[] = {
      {"N-BK7", {1.03961212, 0.231792344, 1.01046945}, {0.00600069867, 0.0200179144, 103.560653}},
      {"N-SK16", {1.34317774, 0.241144399, 0.994317969}, {0.00704687339, 0.0229005, 92.7508526}},
      {"F2", {1.34533359, 0.209073176, 0.937357162}, {0.00997743871, 0.0470450767, 111.886764}},
  };
  const double l = 0.5876 * 0.5876;
  for (const Glass& g : glasses) {
    double n2 = 1.0;
    // n² − 1 is the sum of b·λ²/(λ² − c), with λ in micrometres.
    for (int i = 0; i < 3; ++i) n2 += g.b[i] * l / (l - g.c[i]);
    const double nd = std::sqrt(n2);
    // The largest step exposes shortcuts. Dropping the Δn² term would be off by about 3e-5, and
    // using N-BK7's slope for F2 by about 1.2e-4, both far over the tolerance of 1e-9.
    for (const double dn : {0.001, -0.002, 0.01}) {
      std::vector<lumic::JsSurface> surfaces = fixtures::s60();
      surfaces[0].glass = g.name;
      const Perturbation change[] = {{"index_n", 0, dn}};
      const auto system = perturbed_system(surfaces, change);
      ASSERT_TRUE(system.surfaces[0].glass.has_value()) << g.name;
      EXPECT_NEAR(lumic::sellmeier_index(*system.surfaces[0].glass, 0.5876) - nd, dn, 1e-9) << g.name << " " << dn;
    }
  }
}

}  // namespace
}  // namespace kestrum
