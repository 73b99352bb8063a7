/*
 * Checks the ray bundles that start a trace, for objects at infinity and at a finite distance.
 * make_bundle lays a pupil pattern on the plane z = 0 and gives its rays one common direction set
 * by the field angle. polar_bundle and the two fans instead spread a cone from an object point and
 * record where its rays cross z = 0. Both kinds accept a pupil position, which shifts or turns the
 * bundle so that it is centred on the pupil there. The last test uses the overload that takes that
 * position from the system's stop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "lumic/bundle.hpp"
#include "lumic/surface.hpp"
#include "lumic/system.hpp"

namespace lumic {
namespace lumic_trace_bundle_test {

TEST(MakeBundle, RayCountsOfEveryPattern) {
  // Hexapolar has 1 + 3n(n + 1) rays for n rings, with n held to 1 ... 12: count 0 gives 7 and
  // count 20 gives the 469 of 12 rings. Gaussian quadrature has three rays per ring and 1 ... 6
  // rings, so 9 gives 18. Names match byte for byte, and an unknown one falls back to polar: "
  // polar" with 64 gives 41 like "polar".
  const struct {
    const char* pattern;
    std::uint64_t count;
    std::size_t rays;
  } cases[] = {
      {"hexapolar", 0, 7},   {"hexapolar", 1, 7},     {"hexapolar", 2, 19},  {"hexapolar", 3, 37},
      {"hexapolar", 6, 127}, {"hexapolar", 12, 469},  {"hexapolar", 20, 469},
      {"gq", 0, 3},          {"gaussian_quadrature", 4, 12}, {"gq", 9, 18},
      {"polar", 0, 8},       {"polar", 3, 8},         {"polar", 7, 8},       {"polar", 10, 11},
      {"polar", 20, 16},     {"polar", 50, 32},       {"polar", 64, 41},     {"polar", 100, 61},
      {"polar", 200, 113},   {"polar", 300, 163},     {"polar", 500, 262},   {"polar", 512, 271},
      {"Hexapolar", 6, 8},   {" polar", 64, 41},      {"", 100, 61},         {"GQ", 2, 8},
  };
  for (const auto& c : cases) {
    const RayBundle b = make_bundle(c.pattern, c.count, 1.0, 0.55, 0.0);
    EXPECT_EQ(b.size(), c.rays) << '"' << c.pattern << "\" " << c.count;
    EXPECT_EQ(b.valid.size(), c.rays);
    EXPECT_EQ(b.weight.size(), c.rays);
  }
}

TEST(MakeBundle, GaussianQuadratureRadiiAndNoCentre) {
  const RayBundle one = make_bundle("gq", 0, 1.0, 0.55, 0.0);
  for (std::size_t i = 0; i < one.size(); ++i)
    EXPECT_NEAR(std::hypot(one.x[i], one.y[i]), 0.70711, 1e-12);
  // The radius is the five-decimal figure itself. √0.5 = 0.70710678... differs from it by about
  // 3e-6 and would fail the 1e-12 tolerance above.
  EXPECT_EQ(one.x[0], 0.70711);
  EXPECT_EQ(one.y[0], 0.0);
}

TEST(MakeBundle, RingsStartOnPlusXAndTurnTowardsPlusY) {
  for (const char* pattern : {"hexapolar", "polar", "gq"}) {
    const RayBundle b = make_bundle(pattern, 3, 2.0, 0.55, 0.0);
    // Gaussian quadrature has no centre ray, so its first ring starts at index 0; the other
    // patterns keep index 0 for the centre.
    const std::size_t first = std::string(pattern) == "gq" ? 0 : 1;
    EXPECT_GT(b.x[first], 0.0) << pattern;
    EXPECT_EQ(b.y[first], 0.0) << pattern;
    EXPECT_GT(b.y[first + 1], 0.0) << pattern;
  }
  const RayBundle hex = make_bundle("hexapolar", 1, 2.0, 0.55, 0.0);
  EXPECT_EQ(hex.x[0], 0.0);
  EXPECT_NEAR(hex.x[2], 1.0, 1e-15);  // 60° on the unit ring times 2
  EXPECT_NEAR(hex.y[2], std::sqrt(3.0), 1e-15);
}

TEST(MakeBundle, FieldAngleSetsTheDirectionOnly) {
  const RayBundle flat = make_bundle("hexapolar", 3, 4.0, 0.55, 0.0);
  const RayBundle tilted = make_bundle("hexapolar", 3, 4.0, 0.55, -10.0);
  ASSERT_EQ(flat.size(), tilted.size());
  for (std::size_t i = 0; i < flat.size(); ++i) {
    EXPECT_EQ(tilted.x[i], flat.x[i]);
    EXPECT_EQ(tilted.y[i], flat.y[i]);
    EXPECT_EQ(tilted.z[i], 0.0);
    EXPECT_EQ(tilted.dx[i], 0.0);
    EXPECT_NEAR(tilted.dy[i], -std::sin(10.0 * std::numbers::pi / 180.0), 1e-15);
    EXPECT_NEAR(tilted.dz[i], std::cos(10.0 * std::numbers::pi / 180.0), 1e-15);
    EXPECT_EQ(flat.dz[i], 1.0);
    EXPECT_EQ(tilted.wavelength[i], 0.55);
    EXPECT_EQ(tilted.weight[i], 1.0);
    EXPECT_EQ(tilted.valid[i], 1);
  }
  // With radius 0 the pattern shrinks onto the axis but keeps its rays.
  const RayBundle point = make_bundle("polar", 64, 0.0, 0.55, 5.0);
  for (std::size_t i = 0; i < point.size(); ++i) EXPECT_EQ(std::hypot(point.x[i], point.y[i]), 0.0);
}

TEST(MakeBundle, AimedPatternCrossesThePupilPlane) {
  const double pupil_z = 12.0;
  const RayBundle b = make_bundle("hexapolar", 2, 3.0, 0.55, 14.0, pupil_z);
  const RayBundle plain = make_bundle("hexapolar", 2, 3.0, 0.55, 14.0);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Path length to the pupil plane, as dz is the cosine to the axis. At 14° the starting points
    // have to lie 12·tan 14° ≈ 2.99 lower than in the plain bundle for the pattern to arrive
    // centred.
    const double s = pupil_z / b.dz[i];
    EXPECT_NEAR(b.x[i] + s * b.dx[i], plain.x[i], 1e-12);
    EXPECT_NEAR(b.y[i] + s * b.dy[i], plain.y[i], 1e-12);
    EXPECT_EQ(b.z[i], 0.0);
  }
  // One ray count past the limit has to throw, not be cut down to the limit.
  EXPECT_THROW(make_bundle("polar", kMaxBundleCount + 1, 1.0, 0.55, 0.0), std::length_error);
}

// Counts up to 3 share the smallest bundle, a centre ray and three on the rim. That floor is lower
// than make_bundle's 8 rays for "polar", though both give 41, 61 and 113 rays for 64, 100 and 200.
TEST(FiniteBundles, PolarCountsAndRim) {
  const struct {
    std::uint64_t n;
    std::size_t rays;
  } cases[] = {{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 5}, {6, 7}, {7, 8}, {64, 41}, {100, 61}, {200, 113}};
  for (const auto& c : cases)
    EXPECT_EQ(polar_bundle(0.0, 100.0, 0.1, c.n, 0.55).size(), c.rays) << c.n;

  const RayBundle b = polar_bundle(0.0, 100.0, 0.1, 2, 0.55);
  EXPECT_EQ(b.x[0], 0.0);
  EXPECT_EQ(b.dz[0], 1.0);
  // NA is the sine of the cone's half angle, so the rim lies at distance · tan(asin NA), not at
  // distance · NA = 10.
  EXPECT_NEAR(b.x[1], 100.0 * 0.1 / std::sqrt(0.99), 1e-12);  // 10.050378
  EXPECT_NEAR(b.x[1], 10.050378, 1e-6);
  EXPECT_NEAR(b.dx[1], 0.1, 1e-15);
  EXPECT_NEAR(b.dz[1], std::sqrt(0.99), 1e-15);
  // Three rim rays are 120° apart, the first on +x, so index 2 is the second of them.
  EXPECT_NEAR(std::atan2(b.y[2], b.x[2]), 2.0 * std::numbers::pi / 3.0, 1e-12);
}

TEST(FiniteBundles, TangentialAndSagittalFans) {
  const double rim = 100.0 * std::tan(std::asin(0.1));
  const TangentialFan fan = finite_tangential_fan(2.0, 100.0, 0.1, 5, 0.55);
  EXPECT_EQ(fan.pupil, (std::vector<double>{-1.0, -0.5, 0.0, 0.5, 1.0}));
  EXPECT_NEAR(fan.bundle.y[0], 2.0 - rim, 1e-12);
  EXPECT_NEAR(fan.bundle.y[4], 2.0 + rim, 1e-12);
  EXPECT_NEAR(fan.bundle.y[4], 2.0 + 10.050378, 1e-6);
  EXPECT_EQ(fan.bundle.y[2], 2.0);
  EXPECT_EQ(fan.bundle.dz[2], 1.0);
  EXPECT_EQ(fan.bundle.x[4], 0.0);

  // A single ray has no spacing to derive from the count, so it goes to the centre of the pupil
  // and not to its lower rim.
  EXPECT_EQ(finite_tangential_fan(2.0, 100.0, 0.1, 1, 0.55).pupil, std::vector<double>{0.0});
  EXPECT_EQ(finite_tangential_fan(2.0, 100.0, 0.1, 2, 0.55).pupil, (std::vector<double>{-1.0, 1.0}));
  EXPECT_EQ(finite_tangential_fan(2.0, 100.0, 0.1, 0, 0.55).bundle.size(), 0u);

  const RayBundle sag = finite_sagittal_fan(3.0, 100.0, 0.2, 7, 0.55);
  for (std::size_t j = 0; j < sag.size(); ++j) {
    EXPECT_EQ(sag.y[j], 3.0);
    EXPECT_EQ(sag.dy[j], 0.0);
    // The mirror image of index 3 among seven rays is itself, so this also puts the middle ray at
    // x = 0.
    EXPECT_NEAR(sag.x[j], -sag.x[sag.size() - 1 - j], 1e-12);
  }

  // NA 0: every ray from the object height along the axis.
  const RayBundle polar0 = polar_bundle(1.5, 100.0, 0.0, 20, 0.55);
  const RayBundle tan0 = finite_tangential_fan(1.5, 100.0, 0.0, 5, 0.55).bundle;
  const RayBundle sag0 = finite_sagittal_fan(1.5, 100.0, 0.0, 5, 0.55);
  for (const RayBundle* b : {&polar0, &tan0, &sag0}) {
    for (std::size_t j = 0; j < b->size(); ++j) {
      EXPECT_EQ(b->x[j], 0.0);
      EXPECT_EQ(b->y[j], 1.5);
      EXPECT_EQ(b->dz[j], 1.0);
    }
  }
}

// At NA 1 the cosine is 0 and the rim would lie at infinity; above 1 the root in it turns to NaN.
// Clamped, the cosine is about 4.5e-4, which puts the rim of a cone 10 in front at roughly 22,400:
// far out, but finite. The sign is kept.
TEST(FiniteBundles, NumericalApertureOfOneOrMoreIsClamped) {
  EXPECT_EQ(clamp_object_na(1.0), 0.9999999);
  EXPECT_EQ(clamp_object_na(-3.0), -0.9999999);
  EXPECT_EQ(clamp_object_na(0.5), 0.5);
  const RayBundle b = polar_bundle(0.0, 10.0, 1.5, 20, 0.55);
  for (std::size_t j = 0; j < b.size(); ++j) {
    EXPECT_TRUE(std::isfinite(b.x[j]));
    EXPECT_TRUE(std::isfinite(b.y[j]));
  }
  const TangentialFan fan = finite_tangential_fan(0.0, 10.0, 1.0, 3, 0.55);
  EXPECT_TRUE(std::isfinite(fan.bundle.y[0]));
}

TEST(FiniteBundles, AimedConeIsCentredOnThePupil) {
  // Object point 4 mm high, 100 mm in front; pupil 20 mm behind the first vertex.
  const RayBundle b = polar_bundle(4.0, 100.0, 0.05, 64, 0.55, 20.0);
  // The centre ray heads for (0, 0, 20).
  EXPECT_NEAR(b.y[0] + 20.0 * b.dy[0] / b.dz[0], 0.0, 1e-12);
  const TangentialFan fan = finite_tangential_fan(4.0, 100.0, 0.05, 5, 0.55, 20.0);
  EXPECT_NEAR(fan.bundle.y[2] + 20.0 * fan.bundle.dy[2] / fan.bundle.dz[2], 0.0, 1e-12);
  const RayBundle sag = finite_sagittal_fan(4.0, 100.0, 0.05, 5, 0.55, 20.0);
  EXPECT_NEAR(sag.y[2] + 20.0 * sag.dy[2] / sag.dz[2], 0.0, 1e-12);
  // Every ray still leaves the object point.
  for (std::size_t j = 0; j < b.size(); ++j) {
    // Negative path length that takes a ray from z = 0 back to the object plane at z = -100.
    const double back = -100.0 / b.dz[j];
    EXPECT_NEAR(b.x[j] + back * b.dx[j], 0.0, 1e-9);
    EXPECT_NEAR(b.y[j] + back * b.dy[j], 4.0, 1e-9);
  }
}

}  // namespace
}  // namespace lumic

namespace lumic {
namespace lumic_trace_bundle_test {

// With the stop on surface 0, or no stop at all, an object point's cone stays
// on the axis direction; only a stop behind surface 0 turns it to the pupil.
TEST(FiniteBundles, ConeStaysOnAxisWithoutAStopBehindSurfaceZero) {
  // Stop -1 marks no row at all.
  const auto surfaces_with_stop_at = [](int stop) {
    std::vector<JsSurface> rows(3);
    rows[0].radius = 40.0;
    rows[0].thick = 5.0;
    rows[0].glass = "N-BK7";
    rows[0].sd = 10.0;
    rows[1].thick = 10.0;
    rows[1].sd = 10.0;
    rows[2].thick = 0.0;
    rows[2].sd = 10.0;
    rows[2].isImg = true;
    if (stop >= 0) rows[static_cast<std::size_t>(stop)].isSto = true;
    return rows;
  };
  for (int stop : {-1, 0}) {
    const auto rows = surfaces_with_stop_at(stop);
    const BuiltSystem built = build_system(rows);
    // NA 0 closes the cone, so every ray has the direction of the centre ray and shows whether the
    // cone was turned.
    const RayBundle b = polar_bundle(built.system, 5.0, 100.0, 0.0, 10, 0.55);
    for (std::size_t i = 0; i < b.size(); ++i) {
      EXPECT_DOUBLE_EQ(b.dy[i], 0.0) << "stop " << stop;
      EXPECT_DOUBLE_EQ(b.dz[i], 1.0) << "stop " << stop;
    }
  }
  const auto rows = surfaces_with_stop_at(1);
  const RayBundle aimed = polar_bundle(build_system(rows).system, 5.0, 100.0, 0.0, 10, 0.55);
  // The object point is 5 above the axis, so a ray aimed at a pupil centred on the axis has to
  // descend.
  EXPECT_LT(aimed.dy[0], 0.0);  // towards the pupil behind the lens
}

}  // namespace
}  // namespace lumic
