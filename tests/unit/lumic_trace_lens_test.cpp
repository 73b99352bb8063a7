/*
 * Checks lens prescriptions and the aiming of ray bundles at a lens's stop. Surface lists are
 * built into a traceable system, a bundle is launched through it, and the per-surface records are
 * compared with hand-set figures. Passing the system to make_bundle aims the beam at the entrance
 * pupil; leaving it out gives the unaimed beam used as the contrast.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lumic/trace.hpp"

namespace lumic {
namespace lumic_trace_lens_test {

std::size_t valid_count(const SurfaceTrace& t) {
  std::size_t n = 0;
  // Flags are 0 or 1, one per ray, so their sum is the number of rays still alive at this surface.
  for (auto v : t.valid) n += v;
  return n;
}

TEST(TestLens, PrescriptionAndOnAxisBeam) {
  const TracedSystem lens = test_lens();
  ASSERT_EQ(lens.size(), 7u);
  double z = 0.0;
  const std::vector<double> vertices = {0, 3.5, 8.5, 9.5, 13.5, 17.0, 57.0};
  for (std::size_t i = 0; i < 7; ++i) {
    // Compared before the thickness is added, so z is the sum of the gaps in front of surface i:
    // 0, then 3.5, then 3.5 + 5 = 8.5.
    EXPECT_NEAR(z, vertices[i], 1e-12) << i;
    z += lens.surfaces[i].thick;
    EXPECT_EQ(lens.surfaces[i].is_stop, i == 3) << i;
    EXPECT_FALSE(lens.surfaces[i].is_mirror) << i;
  }
  const std::vector<double> n = medium_indices(lens, 0.5876);
  EXPECT_NEAR(n[1], 1.516798, 1e-6);  // N-BK7
  EXPECT_NEAR(n[3], 1.647686, 1e-6);  // SF2
  EXPECT_EQ(n[2], 1.0);

  const RayBundle beam = make_bundle("polar", 200, 5.0, 0.5876, 0.0);
  // The requested 200 is not the ray count: the polar pattern yields 113 here.
  ASSERT_EQ(beam.size(), 113u);
  const auto trace = trace_bundle(lens, beam);
  for (const SurfaceTrace& t : trace) EXPECT_EQ(valid_count(t), 113u);
}

// The Cooke triplet of the sample designs (N-SK16 / F2, stop on surface 4).
std::vector<JsSurface> cooke_triplet() {
  const struct {
    double radius, thick;
    const char* glass;
    double sd;
  } rows[] = {{22.01359, 3.25896, "N-SK16", 7.5}, {-435.76044, 6.00755, "", 7.5},
              {-22.21328, 0.99997, "F2", 5.5},    {20.29192, 4.75041, "", 5.0},
              {79.6836, 2.95208, "N-SK16", 5.5},  {-18.39533, 42.20778, "", 8.0}};
  std::vector<JsSurface> list;
  for (const auto& r : rows) {
    JsSurface s;
    s.radius = r.radius;
    s.thick = r.thick;
    s.glass = r.glass;
    s.sd = r.sd;
    list.push_back(s);
  }
  // Index 3 is the fourth surface, whose semi-diameter of 5.0 is the pupil radius the aiming tests
  // use.
  list[3].isSto = true;
  JsSurface image;
  image.sd = 22.0;
  image.isImg = true;
  list.push_back(image);
  return list;
}

TEST(RayAiming, CookeTripletBundlesFillTheStop) {
  const auto [system, surface_z] = build_system(cooke_triplet());
  const double pupil_radius = 5.0;  // the stop semi-diameter
  for (double field : {0.0, 14.0, 20.0}) {
    const RayBundle b = make_bundle(system, "hexapolar", 6, pupil_radius, 0.55, field);
    const auto t = trace_bundle(system, b, TraceOptions{.apertures = false});
    // The central ray is the chief ray: it crosses the stop near its centre
    // (paraxial aiming; the pupil's own aberration grows to 4.5 % at 20°).
    const double tolerance = field < 15.0 ? 0.02 : 0.05;
    // In millimetres the limit is 0.02 x 5 = 0.1 up to 14 degrees and 0.05 x 5 = 0.25 at 20.
    EXPECT_LT(std::hypot(t[3].x[0], t[3].y[0]), tolerance * 5.0) << field;
  }
  const struct {
    double field;
    std::size_t aimed_min, aimed_max, unaimed;
  } cases[] = {{0.0, 127, 127, 127}, {14.0, 112, 118, 77}, {20.0, 79, 85, 39}};
  for (const auto& c : cases) {
    const auto aimed = trace_bundle(system, make_bundle(system, "hexapolar", 6, pupil_radius, 0.55, c.field));
    const std::size_t kept = valid_count(aimed.back());
    EXPECT_GE(kept, c.aimed_min) << c.field;
    EXPECT_LE(kept, c.aimed_max) << c.field;
    const auto plain = trace_bundle(system, make_bundle("hexapolar", 6, pupil_radius, 0.55, c.field));
    EXPECT_EQ(valid_count(plain.back()), c.unaimed) << c.field;
  }
}

TEST(RayAiming, StopOnTheFirstSurfaceKeepsTheUnaimedBundle) {
  std::vector<JsSurface> list = cooke_triplet();
  // With the stop on the first surface the entrance pupil lies at that vertex, so aiming has
  // nothing to shift and the bundles must match exactly.
  list[3].isSto = false;
  list[0].isSto = true;
  const auto built = build_system(list);
  const RayBundle aimed = make_bundle(built.system, "hexapolar", 6, 5.0, 0.55, 20.0);
  const RayBundle plain = make_bundle("hexapolar", 6, 5.0, 0.55, 20.0);
  EXPECT_EQ(aimed.x, plain.x);
  EXPECT_EQ(aimed.y, plain.y);
  EXPECT_EQ(aimed.dy, plain.dy);
}

TEST(RayAiming, TripletFocalLengthIsThePublishedFifty) {
  EXPECT_NEAR(paraxial_trace(cooke_triplet(), 0.55).efl, 50.0, 0.01);
}

TEST(RayAiming, EntrancePupilOfTheTripletIsThePupilImage) {
  // Independent check: a ray launched from the entrance-pupil centre at a
  // small angle reaches the stop centre (paraxially).
  const auto [system, surface_z] = build_system(cooke_triplet());
  const double z_ep = entrance_pupil_z(system, 0.55);
  EXPECT_GT(z_ep, 0.0);
  // The gaps in front of index 4 add up to 15.01689 mm.
  EXPECT_LT(z_ep, surface_z[4]);
  const double u = 1e-4;
  RayBundle b = make_bundle("polar", 7, 0.0, 0.55, 0.0);
  b.resize(1);
  // Starting this far below the axis, the ray crosses it at z_ep: the slope u / sqrt(1 - u²)
  // differs from u by only about u³ / 2, far inside the 1e-9 tolerance.
  b.y[0] = -z_ep * u;
  b.dy[0] = u;
  b.dz[0] = std::sqrt(1 - u * u);
  const auto t = trace_bundle(system, b);
  EXPECT_NEAR(t[3].y[0], 0.0, 1e-9);
}

}  // namespace
}  // namespace lumic
