#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "lumic/trace.hpp"

namespace lumic {
namespace lumic_trace_test {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Constant index n: B1 = n² − 1, C1 = 0, the other terms empty.
SellmeierCoeffs constant_glass(double n) { return {n * n - 1.0, 0.0, 0.0, 0.0, 1.0, 1.0}; }

struct Row {
  std::shared_ptr<const Shape> shape;
  std::optional<SellmeierCoeffs> glass;
  double thick = 0.0;
  double sd = 0.0;
  bool stop = false;
  bool mirror = false;
};

TracedSystem system_of(const std::vector<Row>& rows) {
  TracedSystem s = default_system();
  for (const Row& r : rows) {
    SystemSurface surface;
    surface.glass = r.glass;
    surface.thick = r.thick;
    surface.sd = r.sd;
    surface.is_stop = r.stop;
    surface.is_mirror = r.mirror;
    s.add(r.shape, surface);
  }
  return s;
}

std::shared_ptr<const Shape> plane() { return std::make_shared<StandardShape>(kInf); }
std::shared_ptr<const Shape> sphere(double r) { return std::make_shared<StandardShape>(r); }

// Rays given one by one: (x, y, dx, dy) at z = 0, dz from the unit length.
RayBundle rays(std::initializer_list<std::array<double, 4>> list, double wavelength = 0.55) {
  RayBundle b;
  b.resize(list.size());
  std::size_t i = 0;
  for (const auto& r : list) {
    b.x[i] = r[0];
    b.y[i] = r[1];
    b.z[i] = 0.0;
    b.dx[i] = r[2];
    b.dy[i] = r[3];
    b.dz[i] = std::sqrt(1.0 - r[2] * r[2] - r[3] * r[3]);
    b.wavelength[i] = wavelength;
    ++i;
  }
  return b;
}

std::vector<int> flags(const std::vector<SurfaceTrace>& trace, std::size_t ray) {
  std::vector<int> out;
  for (const SurfaceTrace& t : trace) out.push_back(t.valid[ray]);
  return out;
}

TEST(Tracer, ApertureMarginAndWhereItDoesNotApply) {
  const RayBundle b = rays({{0, 5.0009, 0, 0}, {0, 5.0011, 0, 0}});
  const auto clipped = trace_bundle(system_of({{plane(), {}, 1, 5}, {plane(), {}, 0, 5}}), b);
  EXPECT_EQ(flags(clipped, 0), (std::vector<int>{1, 1}));
  EXPECT_EQ(flags(clipped, 1), (std::vector<int>{0, 0}));
  EXPECT_EQ(clipped[0].y[1], 5.0011);  // the point reached is still recorded

  const std::vector<TracedSystem> unclipped = {
      system_of({{plane(), {}, 1, 5, true}, {plane(), {}, 0, 5}}),  // stop
      system_of({{plane(), {}, 1, 0}, {plane(), {}, 0, 5}}),        // sd 0
      system_of({{plane(), {}, 0, 5}}),                             // last surface
  };
  for (const TracedSystem& s : unclipped) EXPECT_EQ(trace_bundle(s, b).front().valid[1], 1);
  const auto off = trace_bundle(system_of({{plane(), {}, 1, 5}, {plane(), {}, 0, 5}}), b,
                                TraceOptions{.apertures = false});
  EXPECT_EQ(flags(off, 1), (std::vector<int>{1, 1}));
}

TEST(Tracer, LostRaysKeepTheirFlagOffFromTheirSurfaceOn) {
  const RayBundle b = rays({{0, 3, 0, 0}});
  const auto clipped = trace_bundle(
      system_of({{plane(), {}, 1, 10}, {plane(), {}, 1, 10}, {plane(), {}, 1, 2}, {plane(), {}, 0, 10}}),
      b);
  EXPECT_EQ(flags(clipped, 0), (std::vector<int>{1, 1, 0, 0}));

  // In glass of 1.5 at 45° the exit into air is totally reflected.
  TracedSystem tir = system_of({{plane(), constant_glass(1.5), 1, 0},
                                {plane(), constant_glass(1.5), 1, 0},
                                {plane(), {}, 1, 0},
                                {plane(), {}, 0, 0}});
  tir.object_medium = constant_glass(1.5);
  const double s45 = std::sqrt(0.5);
  const auto traced = trace_bundle(tir, rays({{0, 0, 0, s45}, {0, 0, 0, 0.6}}));
  EXPECT_EQ(flags(traced, 0), (std::vector<int>{1, 1, 1, 0}));
  EXPECT_EQ(flags(traced, 1), (std::vector<int>{1, 1, 1, 1}));  // sin 0.6 < 1/1.5
  EXPECT_NEAR(traced[3].dy[1], 0.9, 1e-12);
}

// A surface exists out to where its sag's square root stays real: a sphere
// to |R|, a conic to |R| / sqrt(1 + k), each direction of a cylinder on its
// own. A ray parallel to the axis farther out cannot meet it and is lost
// there, whatever the surface's aperture, the image surface included; one
// just inside meets it.
TEST(Tracer, ARayAimedPastASurfacesReachIsLost) {
  const struct {
    std::shared_ptr<const Shape> shape;
    double reach;  // in y
  } cases[] = {
      {sphere(10.0), 10.0},
      {sphere(-10.0), 10.0},
      {std::make_shared<ConicShape>(10.0, -0.5, std::vector<double>{}), 10.0 / std::sqrt(0.5)},
      {std::make_shared<ConicShape>(10.0, 1.0, std::vector<double>{1e-6}), 10.0 / std::sqrt(2.0)},
      {std::make_shared<OddAsphereShape>(-10.0, 0.0, std::vector<OddTerm>{{3, 1e-5}}), 10.0},
      {std::make_shared<CylindricalShape>(kInf, 10.0, 0.0, 0.0), 10.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reach);
    const RayBundle b = rays({{0, 0.99 * c.reach, 0, 0}, {0, 1.01 * c.reach, 0, 0}});
    // As a lens surface (no aperture) and as the image surface.
    const auto lens = trace_bundle(system_of({{plane(), {}, 1, 0}, {c.shape, {}, 1, 0}, {plane(), {}, 0, 0}}), b);
    EXPECT_EQ(flags(lens, 0), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(flags(lens, 1), (std::vector<int>{1, 0, 0}));
    const auto image = trace_bundle(system_of({{plane(), {}, 1, 0}, {c.shape, {}, 0, 0}}), b);
    EXPECT_EQ(flags(image, 0), (std::vector<int>{1, 1}));
    EXPECT_EQ(flags(image, 1), (std::vector<int>{1, 0}));
  }
  // A cylinder flat in x reaches any x.
  const RayBundle along_x = rays({{50.0, 0, 0, 0}});
  const auto cylinder = trace_bundle(
      system_of({{std::make_shared<CylindricalShape>(kInf, 10.0, 0.0, 0.0), {}, 0, 0}}), along_x);
  EXPECT_EQ(cylinder[0].valid[0], 1);
}

TEST(Tracer, SnellsLawBothWaysAndUnitRatio) {
  // Air to n 1.5 at 30° on a plane: sine 0.5 / 1.5.
  const auto forward = trace_bundle(system_of({{plane(), constant_glass(1.5), 10, 0}, {plane(), {}, 0, 0}}),
                                    rays({{0, 0, 0, 0.5}}));
  EXPECT_NEAR(forward[1].dx[0], 0.0, 1e-15);
  EXPECT_NEAR(forward[1].dy[0], 0.3333333, 1e-7);
  EXPECT_NEAR(forward[1].dz[0], 0.9428090, 1e-7);
  EXPECT_NEAR(forward[1].dy[0], 1.0 / 3.0, 1e-14);

  // The same interface met after a flat mirror, light travelling towards −z.
  const auto back = trace_bundle(system_of({{plane(), {}, -10, 0, false, true},
                                            {plane(), constant_glass(1.5), -10, 0},
                                            {plane(), {}, 0, 0}}),
                                 rays({{0, 0, 0, 0.5}}));
  EXPECT_NEAR(back[1].dz[0], -std::sqrt(0.75), 1e-14);
  EXPECT_NEAR(back[2].dy[0], 1.0 / 3.0, 1e-14);
  EXPECT_LT(back[2].dz[0], 0.0);
  EXPECT_EQ(flags(back, 0), (std::vector<int>{1, 1, 1}));

  // μ = 1 changes nothing, whichever way the light travels.
  const auto same = trace_bundle(system_of({{sphere(20), {}, 5, 0},
                                            {sphere(-30), {}, -5, 0, false, true},
                                            {sphere(15), {}, -5, 0},
                                            {plane(), {}, 0, 0}}),
                                 rays({{0, 2, 0.1, 0.2}}));
  EXPECT_NEAR(same[1].dx[0], 0.1, 1e-15);
  EXPECT_NEAR(same[1].dy[0], 0.2, 1e-15);
  EXPECT_NEAR(same[3].dx[0], same[2].dx[0], 1e-15);
  EXPECT_NEAR(same[3].dy[0], same[2].dy[0], 1e-15);
  EXPECT_NEAR(same[3].dz[0], same[2].dz[0], 1e-15);
}

TEST(Tracer, SphericalSurfaceAgainstGeometry) {
  // A ray at height 10 parallel to the axis into R 50, air to 1.5.
  const TracedSystem s = system_of({{sphere(50), constant_glass(1.5), 150, 0}, {plane(), {}, 0, 0}});
  const auto t = trace_bundle(s, rays({{0, 10, 0, 0}, {0, 0.01, 0, 0}}));
  EXPECT_NEAR(t[0].z[0], 50.0 - std::sqrt(2400.0), 1e-12);
  EXPECT_NEAR(t[0].z[0], 1.0102051, 1e-7);
  // Refracted sine against the normal: |d × N| = 0.2 / 1.5.
  const Vec3 n = s.shapes[0]->normal(t[0].x[0], t[0].y[0]);
  const double dy = t[1].dy[0], dz = t[1].dz[0];
  EXPECT_NEAR(std::fabs(dy * n.z - dz * n.y), 0.2 / 1.5, 1e-12);
  // Spherical aberration: the marginal ray crosses the axis before the
  // paraxial focus nR/(n − 1) = 150, the near-axial ray lands on it.
  EXPECT_LT(t[1].y[0], 0.0);
  EXPECT_NEAR(t[1].y[1], 0.0, 1e-6);
}

TEST(Tracer, ConcaveMirrorFocusesAtHalfItsRadius) {
  const TracedSystem s = system_of({{sphere(-100), {}, -50, 0, false, true}, {plane(), {}, 0, 0}});
  const auto t = trace_bundle(s, rays({{0, 0, 0, 0}, {0, 0.01, 0, 0}}));
  EXPECT_EQ(t[1].dz[0], -1.0);
  EXPECT_EQ(t[1].dy[0], 0.0);
  // Where the ray at 0.01 crosses the axis (global z).
  const double z_cross = -50.0 - t[1].y[1] * t[1].dz[1] / t[1].dy[1];
  EXPECT_NEAR(z_cross, -50.0, 1e-5);

  // A paraboloid focuses every parallel ray exactly.
  const TracedSystem parabola = system_of(
      {{std::make_shared<ConicShape>(-100.0, -1.0, std::vector<double>{}), {}, -50, 0, false, true},
       {plane(), {}, 0, 0}});
  const auto p = trace_bundle(parabola, make_bundle("hexapolar", 6, 25.0, 0.55, 0.0));
  for (std::size_t i = 0; i < p[1].size(); ++i) {
    ASSERT_EQ(p[1].valid[i], 1);
    EXPECT_LT(std::hypot(p[1].x[i], p[1].y[i]), 1e-9) << i;
  }
}

TEST(Tracer, TiltedMirrorAndDecentredPlane) {
  TracedSystem tilted = system_of({{plane(), {}, -10, 0, false, true}, {plane(), {}, 0, 0}});
  tilted.surfaces[0].tilt_x = 0.01;
  const auto t = trace_bundle(tilted, rays({{0, 0, 0, 0}}));
  EXPECT_NEAR(t[1].dx[0], 0.0, 1e-15);
  EXPECT_NEAR(t[1].dy[0], std::sin(0.02), 1e-14);
  EXPECT_NEAR(t[1].dz[0], -std::cos(0.02), 1e-14);
  // About y the same tilt turns the beam towards −x.
  tilted.surfaces[0].tilt_x = 0.0;
  tilted.surfaces[0].tilt_y = 0.01;
  const auto ty = trace_bundle(tilted, rays({{0, 0, 0, 0}}));
  EXPECT_NEAR(ty[1].dx[0], -std::sin(0.02), 1e-14);
  EXPECT_NEAR(ty[1].dy[0], 0.0, 1e-15);
  EXPECT_NEAR(ty[1].dz[0], -std::cos(0.02), 1e-14);

  const std::vector<Row> rows = {{sphere(30), constant_glass(1.6), 4, 0},
                                 {plane(), {}, 20, 0},
                                 {plane(), {}, 0, 0}};
  TracedSystem shifted = system_of(rows);
  shifted.surfaces[1].decenter_x = 1.0;
  shifted.surfaces[1].decenter_y = -2.0;
  const RayBundle b = make_bundle("hexapolar", 3, 5.0, 0.55, 5.0);
  const auto plain_trace = trace_bundle(system_of(rows), b);
  const auto shifted_trace = trace_bundle(shifted, b);
  for (std::size_t i = 0; i < b.size(); ++i) {
    EXPECT_NEAR(shifted_trace[2].x[i], plain_trace[2].x[i], 1e-12);
    EXPECT_NEAR(shifted_trace[2].y[i], plain_trace[2].y[i], 1e-12);
    EXPECT_EQ(shifted_trace[2].valid[i], 1);
    // The decentred surface records in its own frame.
    EXPECT_NEAR(shifted_trace[1].x[i], plain_trace[1].x[i] - 1.0, 1e-12);
  }
}

TEST(Tracer, ClosedFormIntersectionMatchesNewton) {
  // An odd asphere without terms has the conic's sag but no closed form.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> pos(-9.0, 9.0), dir(-0.3, 0.3);
  RayBundle b;
  b.resize(500);
  for (std::size_t i = 0; i < b.size(); ++i) {
    b.x[i] = pos(rng);
    b.y[i] = pos(rng);
    b.z[i] = 0.0;
    b.dx[i] = dir(rng);
    b.dy[i] = dir(rng);
    b.dz[i] = std::sqrt(1.0 - b.dx[i] * b.dx[i] - b.dy[i] * b.dy[i]);
    b.wavelength[i] = 0.55;
  }
  const struct {
    double r, k;
  } conics[] = {{25.0, 0.0}, {-18.0, 0.0}, {30.0, -1.0}, {-40.0, -2.5}, {22.0, 0.8}, {kInf, 0.0}};
  for (const auto& c : conics) {
    SCOPED_TRACE(c.r);
    const std::shared_ptr<const Shape> fast =
        c.k == 0.0 ? sphere(c.r) : std::shared_ptr<const Shape>(std::make_shared<ConicShape>(c.r, c.k, std::vector<double>{}));
    ASSERT_TRUE(fast->conic_profile().has_value());
    const auto slow = std::make_shared<OddAsphereShape>(c.r, c.k, std::vector<OddTerm>{});
    const auto a = trace_bundle(system_of({{fast, constant_glass(1.5), 5, 0}, {plane(), {}, 0, 0}}), b);
    const auto n = trace_bundle(system_of({{slow, constant_glass(1.5), 5, 0}, {plane(), {}, 0, 0}}), b);
    for (std::size_t i = 0; i < b.size(); ++i) {
      ASSERT_EQ(a[0].valid[i], n[0].valid[i]) << i;
      if (!a[0].valid[i]) continue;
      EXPECT_NEAR(a[0].x[i], n[0].x[i], 1e-9);
      EXPECT_NEAR(a[0].y[i], n[0].y[i], 1e-9);
      EXPECT_NEAR(a[0].z[i], n[0].z[i], 1e-9);
      EXPECT_NEAR(a[1].y[i], n[1].y[i], 1e-8);
    }
  }
}

TEST(Tracer, EveryRayRefractsAtItsOwnWavelength) {
  const TracedSystem lens = test_lens();
  RayBundle mixed = make_bundle("hexapolar", 2, 4.0, 0.4861, 3.0);
  for (std::size_t i = 1; i < mixed.size(); i += 2) mixed.wavelength[i] = 0.6563;
  const auto blue = trace_bundle(lens, make_bundle("hexapolar", 2, 4.0, 0.4861, 3.0));
  const auto red = trace_bundle(lens, make_bundle("hexapolar", 2, 4.0, 0.6563, 3.0));
  const auto both = trace_bundle(lens, mixed);
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    const auto& same = i % 2 == 0 ? blue : red;
    EXPECT_EQ(both.back().x[i], same.back().x[i]);
    EXPECT_EQ(both.back().y[i], same.back().y[i]);
  }
  EXPECT_NE(blue.back().y[3], red.back().y[3]);  // lateral colour off axis
}

TEST(Tracer, NewtonLandsOnEveryOtherShape) {
  RayBundle b = make_bundle("hexapolar", 8, 6.0, 0.55, 3.0);
  const std::vector<std::shared_ptr<const Shape>> shapes = {
      std::make_shared<ConicShape>(30.0, -0.5, std::vector<double>{2e-5, -1e-7}),
      std::make_shared<OddAsphereShape>(-25.0, 0.0, std::vector<OddTerm>{{1, 0.01}, {3, 1e-4}}),
      std::make_shared<AxiconShape>(5.0),
      std::make_shared<CylindricalShape>(kInf, 15.0, 0.0, -1.0),
  };
  for (const auto& shape : shapes) {
    const auto t = trace_bundle(system_of({{shape, constant_glass(1.5), 5, 0}, {plane(), {}, 0, 0}}), b);
    for (std::size_t i = 0; i < b.size(); ++i) {
      ASSERT_EQ(t[0].valid[i], 1);
      EXPECT_NEAR(t[0].z[i], shape->sag(t[0].x[i], t[0].y[i]), 1e-9);
      // On the ray's own line.
      const double s = t[0].z[i] / b.dz[i];
      EXPECT_NEAR(t[0].x[i], b.x[i] + s * b.dx[i], 1e-9);
      EXPECT_NEAR(t[0].y[i], b.y[i] + s * b.dy[i], 1e-9);
    }
  }
}

TEST(Tracer, ParallelFormGivesTheSameRecords) {
  const TracedSystem s = test_lens();
  const RayBundle b = make_bundle("polar", 30000, 9.0, 0.5876, 7.0);
  ASSERT_GT(b.size(), 10000u);
  const auto serial = trace_bundle(s, b);
  const auto parallel = trace_bundle(s, b, TraceOptions{.parallel = true});
  ASSERT_EQ(serial.size(), parallel.size());
  std::size_t lost = 0;
  for (std::size_t i = 0; i < serial.size(); ++i) {
    EXPECT_EQ(serial[i].x, parallel[i].x);
    EXPECT_EQ(serial[i].y, parallel[i].y);
    EXPECT_EQ(serial[i].z, parallel[i].z);
    EXPECT_EQ(serial[i].dx, parallel[i].dx);
    EXPECT_EQ(serial[i].dy, parallel[i].dy);
    EXPECT_EQ(serial[i].dz, parallel[i].dz);
    EXPECT_EQ(serial[i].valid, parallel[i].valid);
  }
  for (auto v : serial.back().valid) lost += v == 0;
  EXPECT_GT(lost, 0u);  // the 9 mm beam is vignetted: both forms clip alike
}

TEST(Tracer, EmptyInputsAndBadNumbers) {
  EXPECT_TRUE(trace_bundle(default_system(), make_bundle("polar", 7, 1, 0.55, 0)).empty());
  const auto none = trace_bundle(test_lens(), RayBundle{});
  ASSERT_EQ(none.size(), 7u);
  EXPECT_EQ(none[3].size(), 0u);

  // Rays that cannot be traced are lost, never a crash.
  RayBundle b = rays({{0, 1, 0, 0}, {0, 1, 0, 0}, {0, 1, 0, 0}});
  b.dy[0] = std::numeric_limits<double>::quiet_NaN();
  b.x[1] = kInf;
  b.wavelength[2] = 0.077;  // just below the first pole of N-BK7: n² < 0
  TracedSystem s = test_lens();
  const auto t = trace_bundle(s, b);
  EXPECT_EQ(t.back().valid, (RecordColumn<std::uint8_t>{0, 0, 0}));
  // An infinite thickness sends the ray to infinity: lost at the next surface,
  // clipped or not.
  TracedSystem endless = system_of({{sphere(40), constant_glass(1.5), 2, 0}, {plane(), {}, kInf, 0},
                                    {plane(), {}, 0, 0}});
  EXPECT_EQ(flags(trace_bundle(endless, rays({{0, 1, 0, 0}})), 0), (std::vector<int>{1, 1, 0}));
  EXPECT_THROW(hexapolar_points(kMaxHexapolarRings + 1), std::length_error);
  // A flat surface met by rays in its vertex plane converges at once.
  const auto flat = trace_bundle(system_of({{plane(), {}, 1, 0}, {plane(), {}, 0, 0}}),
                                 rays({{0, 0, 0, 0}}));
  EXPECT_EQ(flat[0].z[0], 0.0);
  EXPECT_EQ(flat[1].z[0], 0.0);
  EXPECT_EQ(flat[1].valid[0], 1);
}

}  // namespace
}  // namespace lumic
