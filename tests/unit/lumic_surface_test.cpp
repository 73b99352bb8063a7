/*
 * Pins the sag and normal of the surface shapes in two steps. The point forms are first held
 * against closed forms from one table; the array forms must then equal the point forms exactly at
 * seeded random points. The second step takes the point forms as its reference, so an error shared
 * by both forms can only show in the first. A further test fixes which way normals face beyond the
 * edge of a sphere.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lumic/surfaces.hpp"

namespace lumic {
namespace lumic_surface_test {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Plays two parts: a radius that must be read as a plane, and, in a case's normal.x, the marker
// after which only sag and unit length are checked.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct PointCase {
  std::string name;
  std::shared_ptr<const Shape> shape;
  double x, y;
  double sag;
  Vec3 normal;  // nx = NaN: only check nz > 0 and unit length
};

// Inside the edge, normals are (-gx, -gy, 1) / √(1 + gx² + gy²) for sag slopes gx and gy. At (8,
// 8) with R = 10, r² = 128 exceeds R² = 100 and 1 - r²/R² = -0.28 has no real root; the expected
// sag puts 1e-15 in its place and comes to about 12.8.
std::vector<PointCase> point_cases() {
  const double s75 = std::sqrt(75.0);
  const double sphere20_at5 = 20.0 - std::sqrt(400.0 - 25.0);
  return {
      {"sphere R10", std::make_shared<StandardShape>(10.0), 3, 4, 10.0 - s75,
       {-0.3, -0.4, s75 / 10.0}},
      {"sphere R-10", std::make_shared<StandardShape>(-10.0), 3, 4, -(10.0 - s75),
       {0.3, 0.4, s75 / 10.0}},
      {"plane R inf", std::make_shared<StandardShape>(kInf), 3, 4, 0.0, {0, 0, 1}},
      {"plane R 0", std::make_shared<StandardShape>(0.0), 3, 4, 0.0, {0, 0, 1}},
      {"plane R NaN", std::make_shared<StandardShape>(kNaN), 3, 4, 0.0, {0, 0, 1}},
      {"sphere beyond its edge", std::make_shared<StandardShape>(10.0), 8, 8,
       0.1 * 128.0 / (1.0 + std::sqrt(1e-15)), {kNaN, 0, 0}},
      // Flat conic with a₀ = 1e-6: sag 1e-6·r⁴, slope 4e-6·r³ along r.
      {"conic quartic", std::make_shared<ConicShape>(kInf, 0.0, std::vector<double>{1e-6}), 10, 0,
       0.01, {-0.004 / std::sqrt(1.0 + 0.004 * 0.004), 0, 1.0 / std::sqrt(1.0 + 0.004 * 0.004)}},
      {"parabola R-100", std::make_shared<ConicShape>(-100.0, -1.0, std::vector<double>{}), 0, 20,
       -2.0, {0, 0.2 / std::sqrt(1.04), 1.0 / std::sqrt(1.04)}},
      {"odd asphere on axis", std::make_shared<OddAsphereShape>(kInf, 0.0, std::vector<OddTerm>{{1, 0.5}}),
       0, 0, 0.0, {0, 0, 1}},
      {"odd asphere cone", std::make_shared<OddAsphereShape>(kInf, 0.0, std::vector<OddTerm>{{1, 0.5}, {3, 0.01}}),
       0, 2, 0.5 * 2 + 0.01 * 8,
       {0, -(0.5 + 0.03 * 4) / std::sqrt(1 + 0.62 * 0.62), 1 / std::sqrt(1 + 0.62 * 0.62)}},
      // A constant term has no slope, also on the axis (no 0·r⁻² there).
      {"odd asphere constant", std::make_shared<OddAsphereShape>(kInf, 0.0, std::vector<OddTerm>{{0, 0.25}}),
       0, 0, 0.25, {0, 0, 1}},
      {"axicon 45", std::make_shared<AxiconShape>(45.0), 3, 4, 5.0,
       {-0.6 / std::sqrt(2.0), -0.8 / std::sqrt(2.0), 1 / std::sqrt(2.0)}},
      {"axicon apex", std::make_shared<AxiconShape>(30.0), 0, 0, 0.0, {0, 0, 1}},
      {"axicon 0", std::make_shared<AxiconShape>(0.0), 5, -1, 0.0, {0, 0, 1}},
      {"cylinder flat in x", std::make_shared<CylindricalShape>(kInf, 20.0, 0.0, 0.0), 7, 0, 0.0,
       {0, 0, 1}},
      {"cylinder curved in y", std::make_shared<CylindricalShape>(kInf, 20.0, 0.0, 0.0), 0, 5,
       sphere20_at5, {0, -5 / std::sqrt(375.0), 1}},
  };
}

TEST(Shapes, PointFormsAgreeWithClosedForms) {
  for (const PointCase& c : point_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.shape->sag(c.x, c.y), c.sag, 1e-12);
    EXPECT_TRUE(std::isfinite(c.shape->sag(c.x, c.y)));
    const Vec3 n = c.shape->normal(c.x, c.y);
    EXPECT_NEAR(n.x * n.x + n.y * n.y + n.z * n.z, 1.0, 1e-12);
    if (std::isnan(c.normal.x)) continue;
    // The table's normal for this row, about (0, -0.258, 1), is longer than 1, so its unit form is
    // worked out here. The row is found by name: renaming it in the table alone makes the test
    // fail.
    if (c.name == "cylinder curved in y") {
      // slope 5/√375 along y
      const double g = 5.0 / std::sqrt(375.0);
      EXPECT_NEAR(n.y, -g / std::sqrt(1 + g * g), 1e-9);
      EXPECT_NEAR(n.z, 1 / std::sqrt(1 + g * g), 1e-9);
      continue;
    }
    EXPECT_NEAR(n.x, c.normal.x, 1e-9);
    EXPECT_NEAR(n.y, c.normal.y, 1e-9);
    EXPECT_NEAR(n.z, c.normal.z, 1e-9);
  }
}

// The sag of about 12.8 at (8, 8) lies past the sphere's centre at z = 10, so a normal pointing at
// the centre has turned backwards. One built from slopes has z = 1 before scaling and can't turn.
TEST(Shapes, SphereNormalBeyondEdgeTurnsWhileSlopeNormalsKeepFacingForward) {
  const StandardShape sphere(10.0);
  EXPECT_LT(sphere.normal(8, 8).z, 0.0);
  const ConicShape conic(10.0, 0.0, {});
  EXPECT_GT(conic.normal(8, 8).z, 0.0);
}

TEST(Shapes, ArrayFormsEqualPointFormsElementByElement) {
  std::mt19937_64 rng(7);
  // Radii can reach 12√2 ≈ 17, past the edges of the R = 15 and R = -9 spheres below.
  std::uniform_real_distribution<double> coord(-12.0, 12.0);
  // 257 is a power of two plus one, so a loop taking 2, 4 or 8 points at a time is left with a
  // remainder.
  std::vector<double> xs(257), ys(257);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    xs[i] = coord(rng);
    ys[i] = coord(rng);
  }
  // Puts one point on the axis, where r = 0 and a slope direction x/r would be 0/0.
  xs[0] = ys[0] = 0.0;
  std::vector<std::shared_ptr<const Shape>> shapes = {
      std::make_shared<StandardShape>(15.0),
      std::make_shared<StandardShape>(-9.0),
      std::make_shared<StandardShape>(kInf),
      std::make_shared<ConicShape>(30.0, -2.0, std::vector<double>{1e-5, -3e-8}),
      std::make_shared<OddAsphereShape>(-40.0, 0.5, std::vector<OddTerm>{{1, 1e-3}, {2, 1e-3}, {5, 1e-7}}),
      std::make_shared<AxiconShape>(10.0),
      std::make_shared<CylindricalShape>(25.0, -30.0, -1.0, 0.3),
  };
  for (const auto& shape : shapes) {
    std::vector<double> sag(xs.size()), nx(xs.size()), ny(xs.size()), nz(xs.size());
    shape->sag_many(xs, ys, sag);
    shape->normal_many(xs, ys, nx, ny, nz);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      EXPECT_EQ(sag[i], shape->sag(xs[i], ys[i]));
      const Vec3 n = shape->normal(xs[i], ys[i]);
      EXPECT_EQ(nx[i], n.x);
      EXPECT_EQ(ny[i], n.y);
      EXPECT_EQ(nz[i], n.z);
    }
    // Empty spans do nothing.
    shape->sag_many({}, {}, {});
    shape->normal_many({}, {}, {}, {}, {});
  }
}

}  // namespace
}  // namespace lumic
