/*
 * Checks how a list of JsSurface rows becomes a traceable system and which refractive indices come
 * out of it. Most tests build rows with surface(), pass them to build_system and look at the
 * shapes, surfaces or vertex positions it returns. The index tests go one step further, through
 * medium_indices for a single wavelength or through surface_columns and sellmeier_many for a list
 * of them. Glass names are already resolved in the built system, so a custom glass has to be
 * registered before the build.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "lumic/catalog.hpp"
#include "lumic/system.hpp"

namespace lumic {
namespace lumic_system_test {

// N-BK7 at 0.5876 µm from its Sellmeier coefficients, worked by hand.
constexpr double kBk7At5876 = 1.516798;

// An empty radius means a plane and an empty glass name means index 1 behind the surface. The type
// is left at its default, so tests that need another shape set it afterwards.
JsSurface surface(std::optional<double> radius, double thick, const char* glass, double sd = 10.0) {
  JsSurface s;
  s.radius = radius;
  s.thick = thick;
  s.glass = glass;
  s.sd = sd;
  return s;
}

TEST(BuildSystem, VertexPositionsAreRunningSums) {
  const std::vector<JsSurface> list = {surface(10.0, 5, ""), surface(-10.0, 3, ""),
                                       surface(std::nullopt, 10, "")};
  const auto [system, surface_z] = build_system(list);
  // Each vertex sits at the sum of the thicknesses before it: 0, 0 + 5, 5 + 3. The last thickness,
  // 10, enters no position.
  EXPECT_EQ(surface_z, (std::vector<double>{0.0, 5.0, 8.0}));
  EXPECT_EQ(system.shapes.size(), 3u);
  EXPECT_EQ(system.surfaces.size(), 3u);
  EXPECT_FALSE(system.object_medium.has_value());

  const auto empty = build_system({});
  EXPECT_EQ(empty.system.size(), 0u);
  EXPECT_TRUE(empty.surface_z.empty());
}

TEST(BuildSystem, ShapeSelectionFollowsTheTypeByteForByte) {
  JsSurface huge = surface(2e10, 1, "");
  JsSurface none = surface(std::nullopt, 1, "");
  JsSurface zero = surface(0.0, 1, "");
  JsSurface lower_conic = surface(20.0, 1, "");
  lower_conic.type = "conic";
  lower_conic.k = -1.0;
  JsSurface conic = lower_conic;
  conic.type = "Conic";
  JsSurface far_conic = surface(2e10, 1, "");
  far_conic.type = "Conic";
  const std::vector<JsSurface> list = {huge, none, zero, lower_conic, conic, far_conic};
  const auto built = build_system(list);
  const auto& shapes = built.system.shapes;
  // Three routes to a plane: a radius beyond the flat limit, no radius, and radius 0.
  for (int i : {0, 1, 2}) {
    EXPECT_EQ(shapes[i]->sag(3, 4), 0.0) << i;
    EXPECT_EQ(shapes[i]->normal(3, 4).z, 1.0) << i;
  }
  // "conic" is not "Conic": a sphere of radius 20.
  EXPECT_NEAR(shapes[3]->sag(0, 10), 20.0 - std::sqrt(300.0), 1e-12);
  // 2.5 for the parabola against about 2.68 for the sphere above, so the two shapes can't be
  // mistaken for each other.
  EXPECT_NEAR(shapes[4]->sag(0, 10), 100.0 / 40.0, 1e-12);  // parabola c·r²/2
  // Only Standard flattens radii beyond 1e10.
  EXPECT_NEAR(shapes[5]->sag(0, 100), 5e-11 * 1e4 / 2, 1e-18);
  EXPECT_GT(shapes[5]->sag(0, 100), 0.0);
}

TEST(BuildSystem, MirrorNamesAndGlasses) {
  const std::vector<JsSurface> list = {surface(-100.0, -50, "MIRROR"), surface(-100.0, 5, "Mirror"),
                                       surface(-100.0, 5, "mirror"), surface(-100.0, 5, "mirror "),
                                       surface(10.0, 5, "N-BK7"), surface(10.0, 5, "AIR")};
  const auto built = build_system(list);
  const auto& s = built.system.surfaces;
  for (int i : {0, 1, 2}) {
    EXPECT_TRUE(s[i].is_mirror) << i;
    EXPECT_FALSE(s[i].glass.has_value()) << i;
  }
  // The trailing space defeats the match: the row is neither a mirror nor a glass.
  EXPECT_FALSE(s[3].is_mirror);
  EXPECT_FALSE(s[3].glass.has_value());
  EXPECT_TRUE(s[4].glass.has_value());
  EXPECT_FALSE(s[5].glass.has_value());
  EXPECT_EQ(s[0].thick, -50.0);
  const std::vector<double> n = medium_indices(built.system, 0.5876);
  // One more entry than there are surfaces: n[0] is the medium in front of the first, n[i + 1] the
  // one behind surface i.
  ASSERT_EQ(n.size(), 7u);
  EXPECT_EQ(n[4], 1.0);  // "mirror " resolves to nothing
  EXPECT_NEAR(n[5], kBk7At5876, 1e-6);
}

TEST(BuildSystem, OddPowersRoundHalfAwayAndClamp) {
  JsSurface s = surface(std::nullopt, 1, "");
  s.type = "OddAsphere";
  // 2.5 tells rounding half away from zero (3) from rounding half to even (2). Negative powers and
  // NaN end at 0, and 5e9 at the largest 32-bit unsigned value. Terms keep their order, and the
  // two that land on power 0 aren't merged.
  s.oddCoeffs = {{2.5, 1.0}, {2.4, 2.0}, {-1.0, 3.0}, {5e9, 4.0},
                 {std::numeric_limits<double>::quiet_NaN(), 5.0}};
  const auto built = build_system(std::vector<JsSurface>{s});
  const auto* shape = dynamic_cast<const OddAsphereShape*>(built.system.shapes[0].get());
  ASSERT_NE(shape, nullptr);
  const std::vector<OddTerm> expected = {{3, 1.0}, {2, 2.0}, {0, 3.0}, {4294967295u, 4.0}, {0, 5.0}};
  EXPECT_EQ(shape->terms(), expected);
}

TEST(BuildSystem, SingletIndices) {
  const std::vector<JsSurface> list = {surface(50.0, 5, "N-BK7"), surface(-50.0, 40, "")};
  const auto built = build_system(list);
  const std::vector<double> n = medium_indices(built.system, 0.5876);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0], 1.0);
  EXPECT_NEAR(n[1], kBk7At5876, 1e-6);
  EXPECT_EQ(n[2], 1.0);
}

TEST(SellmeierMany, LengthRules) {
  const std::vector<JsSurface> list = {surface(50.0, 5, "N-BK7"), surface(-50.0, 40, "")};
  const auto built = build_system(list);
  const SurfaceColumns cols = surface_columns(built.system.surfaces);
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols.has_glass, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(cols.c1[1], 1.0);

  const std::vector<double> five = {0.4861, 0.5876, 0.5876, 0.6563, 1.0};
  // Shorter than the wavelength list: only the first three wavelengths are evaluated, and nothing
  // may be written past the end.
  std::vector<double> out(3, -1.0);
  sellmeier_many(cols, 0, five, out);
  EXPECT_NEAR(out[1], kBk7At5876, 1e-6);
  EXPECT_GT(out[0], out[1]);  // normal dispersion

  const std::vector<double> three = {0.4861, 0.5876, 0.6563};
  // The -1 filling shows which entries were written: with three wavelengths the last two must keep
  // it.
  std::vector<double> wide(5, -1.0);
  sellmeier_many(cols, 0, three, wide);
  EXPECT_NEAR(wide[1], kBk7At5876, 1e-6);
  EXPECT_EQ(wide[3], -1.0);
  EXPECT_EQ(wide[4], -1.0);
  sellmeier_many(cols, 1, three, wide);
  // Without glass the whole output is set to 1, including the two entries that have no wavelength.
  EXPECT_EQ(wide, std::vector<double>(5, 1.0));
}

TEST(SellmeierMany, DispersionlessGlassStaysFiniteAtOneMicron) {
  // A one-term glass padded with B = 0, C = 1 terms: the pole of the empty
  // terms at 1 µm must not turn the index into NaN.
  register_custom_glass("KESTRUM-TEST-FLAT-1.6", {1.56, 0.0, 0.0, 0.0, 1.0, 1.0});
  const std::vector<JsSurface> list = {surface(std::nullopt, 5, "KESTRUM-TEST-FLAT-1.6")};
  const auto built = build_system(list);
  // Only the first term counts: n² = 1 + 1.56 = 2.56, so n = 1.6.
  EXPECT_NEAR(medium_indices(built.system, 1.0)[1], 1.6, 1e-12);
}

TEST(DefaultSystem, CarriesDefaultsOnly) {
  const TracedSystem s = default_system();
  EXPECT_EQ(s.size(), 0u);
  ASSERT_EQ(s.wavelengths.size(), 3u);
  EXPECT_EQ(s.wavelengths[1].wavelength, 0.5876);
  EXPECT_EQ(s.wavelengths[2].weight, 1.0);
  EXPECT_EQ(s.fields.size(), 1u);
}

}  // namespace
}  // namespace lumic
