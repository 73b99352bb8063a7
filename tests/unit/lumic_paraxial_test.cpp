#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "lumic/catalog.hpp"
#include "lumic/trace.hpp"

namespace lumic {
namespace lumic_paraxial_test {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A constant-index glass of n under a name of its own (the registry is shared).
std::string constant_glass(double n) {
  const std::string name = "KESTRUM-PARAXIAL-TEST-" + std::to_string(n);
  register_custom_glass(name, {n * n - 1.0, 0.0, 0.0, 0.0, 1.0, 1.0});
  return name;
}

JsSurface surface(std::optional<double> radius, double thick, const std::string& glass,
                  double sd = 10.0, bool image = false) {
  JsSurface s;
  s.radius = radius;
  s.thick = thick;
  s.glass = glass;
  s.sd = sd;
  s.isImg = image;
  return s;
}

JsSurface image() { return surface(std::nullopt, 0.0, "", 10.0, true); }

TEST(ParaxialTrace, EmptyAndFlatListsHaveNoPower) {
  const ParaxialTraceResult empty = paraxial_trace({}, 0.55);
  EXPECT_EQ(empty.efl, kInf);
  EXPECT_EQ(empty.bfl, kInf);
  EXPECT_EQ(empty.slope, 0.0);
  const std::vector<JsSurface> flat = {surface(std::nullopt, 5, constant_glass(1.5)),
                                       surface(1e-11, 5, ""), surface(kInf, 5, ""), image()};
  const ParaxialTraceResult r = paraxial_trace(flat, 0.55);
  EXPECT_EQ(r.efl, kInf);
  EXPECT_EQ(r.bfl, kInf);
  EXPECT_EQ(r.slope, 0.0);
}

TEST(ParaxialTrace, ThinLensFocalLength) {
  for (double n : {1.5, 1.8}) {
    const std::string glass = constant_glass(n);
    const std::vector<JsSurface> lens = {surface(50.0, 0, glass), surface(-50.0, 30, ""), image()};
    const ParaxialTraceResult r = paraxial_trace(lens, 0.55);
    EXPECT_NEAR(r.efl, 25.0 / (n - 1.0), 1e-9) << n;
    EXPECT_NEAR(r.bfl, 25.0 / (n - 1.0), 1e-9) << n;
    // Without the image flag the back focus is measured from the last surface itself.
    std::vector<JsSurface> unflagged = lens;
    unflagged.back().isImg = false;
    EXPECT_NEAR(paraxial_trace(unflagged, 0.55).bfl, 25.0 / (n - 1.0) - 30.0, 1e-9) << n;
  }
}

TEST(ParaxialTrace, ThickSingletPlateAndRealRay) {
  const double n = 1.5, r1 = 50.0, r2 = -50.0, t = 5.0;
  const double power = (n - 1) * (1 / r1 - 1 / r2 + (n - 1) * t / (n * r1 * r2));
  const double f = 1.0 / power;
  const double bfl = f * (1 - (n - 1) * t / (n * r1));
  EXPECT_NEAR(f, 50.847458, 1e-6);  // the lensmaker numbers
  EXPECT_NEAR(bfl, 49.152542, 1e-6);

  const std::string glass = constant_glass(n);
  const std::vector<JsSurface> lens = {surface(r1, t, glass), surface(r2, bfl, ""), image()};
  const ParaxialTraceResult p = paraxial_trace(lens, 0.55);
  EXPECT_NEAR(p.efl, f, 1e-9);
  EXPECT_NEAR(p.bfl, bfl, 1e-9);
  EXPECT_NEAR(p.slope, -0.1 / f, 1e-12);  // −y₀/f with y₀ = 0.01 × the largest sd

  // A real ray at height 0.01 crosses the axis at the same back focus.
  const auto [system, surface_z] = build_system(lens);
  RayBundle ray = make_bundle("polar", 7, 0.0, 0.55, 0.0);
  ray.resize(1);
  ray.y[0] = 0.01;
  const auto tr = trace_bundle(system, ray);
  const double z_cross = surface_z[2] - tr[2].y[0] * tr[2].dz[0] / tr[2].dy[0];
  EXPECT_NEAR(z_cross - surface_z[1], bfl, 1e-4);

  // A 10 mm plate of n 1.5 behind it: same efl, focus moved by t(1 − 1/n).
  const std::vector<JsSurface> with_plate = {surface(r1, t, glass), surface(r2, 5, ""),
                                             surface(std::nullopt, 10, glass),
                                             surface(std::nullopt, 40, ""), image()};
  const ParaxialTraceResult q = paraxial_trace(with_plate, 0.55);
  EXPECT_NEAR(q.efl, f, 1e-9);
  EXPECT_NEAR((5 + 10 + q.bfl) - bfl, 10.0 * (1 - 1 / 1.5), 1e-9);
  EXPECT_NEAR((5 + 10 + q.bfl) - bfl, 3.333333, 1e-6);
}

TEST(ParaxialTrace, MirrorsHavePower) {
  const struct {
    double radius, efl, bfl;
  } cases[] = {{-100, 50, -50}, {-200, 100, -100}, {100, -50, 50}};
  for (const auto& c : cases) {
    for (const char* name : {"MIRROR", "mirror"}) {
      const std::vector<JsSurface> m = {surface(c.radius, c.radius / 2, name), image()};
      const ParaxialTraceResult r = paraxial_trace(m, 0.55);
      EXPECT_NEAR(r.efl, c.efl, 1e-9) << c.radius;
      EXPECT_NEAR(r.bfl, c.bfl, 1e-9) << c.radius;
    }
  }
  // Two mirrors (a Cassegrain-like pair): efl by the two-element formula
  // f = f1·f2/(f1 + f2 − d) with f1 = 50 (concave R −100), f2 = −25 (convex
  // R −50 met travelling backwards), d = 30.
  const std::vector<JsSurface> pair = {surface(-100, -30, "mirror"), surface(-50, 60, "mirror"), image()};
  const double f1 = 50, f2 = -25, d = 30;
  EXPECT_NEAR(paraxial_trace(pair, 0.55).efl, f1 * f2 / (f1 + f2 - d), 1e-9);
}

TEST(ParaxialTrace, StartHeightAndIndices) {
  const std::string glass = constant_glass(1.5);
  std::vector<JsSurface> lens = {surface(50.0, 0, glass, 0.0), surface(-50.0, 30, "", 0.0),
                                 surface(std::nullopt, 0, "", 0.0, true)};
  EXPECT_NEAR(paraxial_trace(lens, 0.55).efl, 50.0, 1e-9);
  EXPECT_NEAR(paraxial_trace(lens, 0.55).slope, -1e-6 / 50.0, 1e-15);
  lens[0].sd = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NEAR(paraxial_trace(lens, 0.55).efl, 50.0, 1e-9);

  const std::vector<JsSurface> list = {surface(10, 1, "N-BK7"), surface(10, 1, "no such glass"),
                                       surface(10, 1, "Mirror"), surface(10, 1, "AIR"),
                                       surface(10, 1, "")};
  const std::vector<double> n = surface_indices(list, 0.5876);
  ASSERT_EQ(n.size(), 5u);
  EXPECT_NEAR(n[0], 1.516798, 1e-6);
  EXPECT_EQ(n[1], 1.0);
  EXPECT_EQ(n[2], 1.0);
  EXPECT_EQ(n[3], 1.0);
  EXPECT_EQ(n[4], 1.0);
}

TEST(EntrancePupil, PositionFromTheStop) {
  // No stop, or the stop on the first surface: the first vertex plane.
  std::vector<JsSurface> lens = {surface(50.0, 10, constant_glass(1.5)), surface(-50.0, 20, ""),
                                 image()};
  EXPECT_EQ(entrance_pupil_z(build_system(lens).system, 0.55), 0.0);
  lens[0].isSto = true;
  EXPECT_EQ(entrance_pupil_z(build_system(lens).system, 0.55), 0.0);

  // A stop 20 mm behind a flat window in air sits where it is.
  const std::vector<ParaxialElement> air = {{0.0, 1.0, false, 20.0}, {0.0, 1.0, false, 5.0}};
  EXPECT_NEAR(entrance_pupil_z(air, 1, 1.0), 20.0, 1e-12);
  // Behind a plate of n 1.5 and 15 mm: apparent depth 15/1.5.
  const std::vector<ParaxialElement> plate = {{0.0, 1.5, false, 15.0}, {0.0, 1.0, false, 0.0}};
  EXPECT_NEAR(entrance_pupil_z(plate, 1, 1.0), 10.0, 1e-12);
  // A stop 25 mm behind a thin lens of f 50: virtual image at 50 mm
  // (1/s′ = 1/f − 1/s with s = −25 seen from the front).
  const std::vector<ParaxialElement> thin = {{0.02, 1.5, false, 0.0}, {-0.02, 1.0, false, 25.0},
                                             {0.0, 1.0, false, 0.0}};
  EXPECT_NEAR(entrance_pupil_z(thin, 2, 1.0), 50.0, 1e-9);
  // A stop at the back focus: the chief ray leaves the object space parallel
  // to the axis, so there is no finite pupil and the first vertex plane serves.
  const std::vector<ParaxialElement> telecentric = {{0.02, 1.5, false, 0.0}, {-0.02, 1.0, false, 50.0},
                                                    {0.0, 1.0, false, 0.0}};
  EXPECT_EQ(entrance_pupil_z(telecentric, 2, 1.0), 0.0);
  // A concave mirror R −100 with the stop 25 mm in front of it (towards −z):
  // seen in the mirror (f 50) the stop appears 50 mm behind the vertex.
  const std::vector<ParaxialElement> mirror = {{-0.01, 1.0, true, -25.0}, {0.0, 1.0, false, 0.0}};
  EXPECT_NEAR(entrance_pupil_z(mirror, 1, 1.0), 50.0, 1e-9);
}

TEST(ExitPupil, PositionFromTheStop) {
  const auto with_stop = [](std::vector<JsSurface> lens, std::size_t stop) {
    lens[stop].isSto = true;
    return exit_pupil_z(build_system(lens).system, 0.55);
  };
  // The stop on the last surface before a 30 mm gap: the exit pupil is the
  // stop itself, 30 mm in front of the image.
  EXPECT_NEAR(with_stop({surface(50.0, 5, constant_glass(1.5)), surface(-50.0, 30, ""), image()}, 1),
              -30.0, 1e-12);
  // A stop 50 mm in front of a surface R 50 into glass of n 1.5, image plane
  // 100 mm behind it: 1.5 / s' = 0.5 / 50 - 1 / 50 puts the stop's image at
  // s' = -150, 250 mm in front of the image plane.
  EXPECT_NEAR(with_stop({surface(std::nullopt, 50, ""), surface(50.0, 100, constant_glass(1.5)), image()}, 0),
              -250.0, 1e-9);
  // A stop 25 mm behind a thin lens of f 50 with nothing after it but 40 mm
  // of air: the exit pupil is the stop, 15 mm in front of the image plane.
  EXPECT_NEAR(with_stop({surface(50.0, 0, constant_glass(1.5)), surface(-50.0, 25, ""),
                         surface(std::nullopt, 15, ""), image()}, 2),
              -15.0, 1e-9);
  // A concave mirror R -100 as the stop, image 100 mm in front of it: the
  // pupil is the mirror, 100 mm behind the image plane along +z.
  EXPECT_NEAR(with_stop({surface(-100.0, -100, "MIRROR"), image()}, 0), 100.0, 1e-9);
}

}  // namespace
}  // namespace lumic
