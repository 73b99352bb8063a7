// Finite-conjugate best focus and spot diagrams, checked against a dense
// bundle traced by a small independent tracer written here.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <vector>

#include "analysis_test_support.hpp"
#include "lumic/bundle.hpp"

namespace kestrum::testing {
namespace analysis_finite_focus_test {

// Symmetric 1:1 relay: biconvex N-BK7, R ±100 mm, 8 mm thick, the stop a flat
// surface in the middle of the glass, object and image 193.499 mm away.
constexpr double kConjugate = 193.499;
constexpr double kObjectNa = 0.05;

Json relay() {
  return Json::array({
      surface(100.0, 4.0, "N-BK7", 25.0),
      surface(std::nullopt, 4.0, "N-BK7", 20.0, true),
      surface(-100.0, kConjugate, "", 25.0),
      image_plane(),
  });
}

// N-BK7 at the d line from the maker's published Sellmeier coefficients.
double nbk7_d() {
  const double l2 = 0.5876 * 0.5876;
  const double b[3] = {1.03961212, 0.231792344, 1.01046945};
  const double c[3] = {0.00600069867, 0.0200179144, 103.560653};
  double s = 1.0;
  for (int i = 0; i < 3; ++i) s += b[i] * l2 / (l2 - c[i]);
  return std::sqrt(s);
}

struct Vec {
  double x, y, z;
};
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator*(double k, Vec a) { return {k * a.x, k * a.y, k * a.z}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Moves a ray travelling towards +z onto the sphere of radius r whose vertex
// is at z = zv, then refracts it from index n1 into n2.
void refract_at_sphere(Vec& p, Vec& u, double zv, double r, double n1, double n2) {
  const Vec centre{0.0, 0.0, zv + r};
  const Vec q = p - centre;
  const double b = dot(q, u);
  const double disc = b * b - (dot(q, q) - r * r);
  const double t = -b - (r > 0.0 ? 1.0 : -1.0) * std::sqrt(disc);
  p = p + t * u;
  Vec n = (1.0 / r) * (p - centre);
  if (dot(n, u) < 0.0) n = -1.0 * n;
  const double mu = n1 / n2;
  const double cosi = dot(n, u);
  const double cost = std::sqrt(1.0 - mu * mu * (1.0 - cosi * cosi));
  u = mu * u + (cost - mu * cosi) * n;
}

// Rays leaving a lens's last surface, on a fine square grid over the pupil.
// `last_vertex` is that surface's vertex z, from which the image gap counts.
struct Exit {
  std::vector<Vec> p, u;
  double last_vertex = 0.0;
};

// Rays leaving the relay's last surface from the axial object point, filling
// the object cone uniformly in direction cosines on a fine square grid.
Exit dense_relay_bundle(int steps = 40) {  // 40: about 5000 rays inside the disc
  const double n = nbk7_d();
  Exit out;
  out.last_vertex = 8.0;
  for (int i = -steps; i <= steps; ++i) {
    for (int j = -steps; j <= steps; ++j) {
      const double l = kObjectNa * i / steps;
      const double m = kObjectNa * j / steps;
      if (l * l + m * m > kObjectNa * kObjectNa) continue;
      Vec u{l, m, std::sqrt(1.0 - l * l - m * m)};
      Vec p{0.0, 0.0, -kConjugate};
      refract_at_sphere(p, u, 0.0, 100.0, 1.0, n);
      refract_at_sphere(p, u, 8.0, -100.0, n, 1.0);
      out.p.push_back(p);
      out.u.push_back(u);
    }
  }
  return out;
}

// RMS radius of the dense bundle on the plane `gap` behind its last vertex.
double dense_rms_at(const Exit& e, double gap) {
  const double z = e.last_vertex + gap;
  std::vector<double> xs, ys;
  double cx = 0.0, cy = 0.0;
  for (std::size_t i = 0; i < e.p.size(); ++i) {
    const double t = (z - e.p[i].z) / e.u[i].z;
    xs.push_back(e.p[i].x + t * e.u[i].x);
    ys.push_back(e.p[i].y + t * e.u[i].y);
    cx += xs.back();
    cy += ys.back();
  }
  cx /= static_cast<double>(xs.size());
  cy /= static_cast<double>(xs.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < xs.size(); ++i) sum += (xs[i] - cx) * (xs[i] - cx) + (ys[i] - cy) * (ys[i] - cy);
  return std::sqrt(sum / static_cast<double>(xs.size()));
}

// Golden-section search of the summed mean-square radius of several bundles
// (one per field) over the common gap.
double dense_best_gap(const std::vector<Exit>& fields, double lo, double hi) {
  const auto summed = [&](double gap) {
    double sum = 0.0;
    for (const Exit& e : fields) sum += dense_rms_at(e, gap) * dense_rms_at(e, gap);
    return sum;
  };
  const double g = 0.381966011250105;
  for (int i = 0; i < 200; ++i) {
    const double a = lo + g * (hi - lo);
    const double b = hi - g * (hi - lo);
    if (summed(a) < summed(b))
      hi = b;
    else
      lo = a;
  }
  return 0.5 * (lo + hi);
}

TEST(FiniteConjugateFocus, MatchesDenseBundle) {
  const Exit dense = dense_relay_bundle();
  ASSERT_GT(dense.p.size(), 4000u);
  const double dense_focus = dense_best_gap({dense}, kConjugate - 3.0, kConjugate + 3.0);
  // Spherical aberration of the positive singlet pulls the best-RMS plane
  // from the paraxial conjugate towards the lens.
  ASSERT_LT(dense_focus, kConjugate - 1.0);
  ASSERT_GT(dense_focus, kConjugate - 4.0);

  const Json answer = run("find_best_focus_rms", {{"surfaces", relay()},
                                                  {"fields", {0.0}},
                                                  {"wavelengths", {0.5876}},
                                                  {"defocusRange", 5.0},
                                                  {"nRings", 12},
                                                  {"fieldType", "object_height"},
                                                  {"objectDist", kConjugate},
                                                  {"objectNa", kObjectNa}});
  const double best = answer["best_thick"].get<double>();
  EXPECT_NEAR(best, dense_focus, 0.3);
  const double dense_rms = dense_rms_at(dense, best);
  EXPECT_GT(dense_rms, 1e-3);  // a real spot, not a point
  EXPECT_NEAR(answer["best_rms_mm"].get<double>(), dense_rms, 0.1 * dense_rms);
  std::cout << "relay: dense focus " << dense_focus << " mm, answered " << best << " mm, RMS "
            << answer["best_rms_mm"].get<double>() * 1000 << " um (dense " << dense_rms * 1000 << " um)\n";
}

// f/4.9 biconvex N-BK7 singlet, R ±100 mm, 5 mm thick, the stop on its front
// face (sd 10), collimated light at `field_deg`, on a 0.2 mm grid.
constexpr double kSingletGap = 95.9;  // near its paraxial back focus, 95.92 mm
Exit dense_singlet_bundle(double field_deg) {
  const double n = nbk7_d();
  const double theta = field_deg * 3.141592653589793 / 180.0;
  Exit out;
  out.last_vertex = 5.0;
  for (int i = -50; i <= 50; ++i) {
    for (int j = -50; j <= 50; ++j) {
      const double x = 0.2 * i, y = 0.2 * j;
      if (x * x + y * y > 100.0) continue;
      Vec p{x, y, 0.0};
      Vec u{0.0, std::sin(theta), std::cos(theta)};
      refract_at_sphere(p, u, 0.0, 100.0, 1.0, n);
      refract_at_sphere(p, u, 5.0, -100.0, n, 1.0);
      out.p.push_back(p);
      out.u.push_back(u);
    }
  }
  return out;
}

// The focus search averages over the pupil without bias, so its answer is the
// RMS focus of a dense uniform grid for every ring count, not a plane pulled
// towards the marginal focus by rays crowded at the rim.
TEST(BestFocusSampling, LandsOnTheRmsFocusOfADenseGrid) {
  const std::vector<Exit> relay_bundles = {dense_relay_bundle()};
  const double relay_focus = dense_best_gap(relay_bundles, kConjugate - 3.0, kConjugate + 3.0);
  const std::vector<Exit> singlet_bundles = {dense_singlet_bundle(0.0), dense_singlet_bundle(3.0)};
  const double singlet_focus = dense_best_gap(singlet_bundles, kSingletGap - 2.0, kSingletGap + 2.0);
  // The spherical aberration moves the RMS focus well inside the paraxial one.
  ASSERT_LT(singlet_focus, kSingletGap - 0.3);

  const Json singlet = Json::array({surface(100.0, 5.0, "N-BK7", 10.0, true),
                                    surface(-100.0, kSingletGap, "", 12.0), image_plane()});
  for (const std::uint64_t rings : {3u, 6u, 12u}) {
    SCOPED_TRACE(rings);
    const Json relay_answer = run("find_best_focus_rms", {{"surfaces", relay()},
                                                          {"fields", {0.0}},
                                                          {"wavelengths", {0.5876}},
                                                          {"defocusRange", 5.0},
                                                          {"nRings", rings},
                                                          {"fieldType", "object_height"},
                                                          {"objectDist", kConjugate},
                                                          {"objectNa", kObjectNa}});
    EXPECT_NEAR(relay_answer["best_thick"].get<double>(), relay_focus, 0.02);
    const Json singlet_answer = run("find_best_focus_rms", {{"surfaces", singlet},
                                                            {"fields", {0.0, 3.0}},
                                                            {"wavelengths", {0.5876}},
                                                            {"defocusRange", 2.0},
                                                            {"nRings", rings}});
    EXPECT_NEAR(singlet_answer["best_thick"].get<double>(), singlet_focus, 0.02);
    // Its RMS is the dense grid's there, averaged over the two fields.
    const double at = singlet_answer["best_thick"].get<double>();
    const double dense_rms = std::sqrt(0.5 * (std::pow(dense_rms_at(singlet_bundles[0], at), 2) +
                                              std::pow(dense_rms_at(singlet_bundles[1], at), 2)));
    EXPECT_NEAR(singlet_answer["best_rms_mm"].get<double>(), dense_rms, 0.03 * dense_rms);
  }
}

TEST(BestFocusSampling, GaussianRingsIntegrateOverTheDisc) {
  // Nodes of Gauss-Legendre on t = r^2 in [0, 1] by hand: one ring at 1/2;
  // two at (1 -/+ 1/sqrt 3) / 2, weights 1/2; three at 1/2 -/+ sqrt(15)/10
  // and 1/2, weights 5/18, 8/18, 5/18. Each ring holds the same even count,
  // about 3 per ring.
  const struct {
    std::uint32_t rings;
    std::size_t per_ring;
    std::vector<double> t, w;
  } cases[] = {{1, 4, {0.5}, {1.0}},
               {2, 6, {0.5 - 0.5 / std::sqrt(3.0), 0.5 + 0.5 / std::sqrt(3.0)}, {0.5, 0.5}},
               {3, 10, {0.5 - std::sqrt(15.0) / 10.0, 0.5, 0.5 + std::sqrt(15.0) / 10.0},
                {5.0 / 18.0, 8.0 / 18.0, 5.0 / 18.0}},
               {6, 18, {}, {}},
               {12, 36, {}, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rings);
    const lumic::PupilPoints points = lumic::gaussian_rings(c.rings);
    ASSERT_EQ(points.x.size(), c.rings * c.per_ring);
    ASSERT_EQ(points.weight.size(), points.x.size());
    for (std::size_t ring = 0; ring < c.t.size(); ++ring) {
      const std::size_t i = ring * c.per_ring;
      EXPECT_NEAR(points.x[i] * points.x[i] + points.y[i] * points.y[i], c.t[ring], 1e-12);
      EXPECT_NEAR(points.weight[i] * static_cast<double>(c.per_ring), c.w[ring], 1e-12);
    }
    // Over the unit disc the mean of r^(2m) is 1 / (m + 1): exact up to
    // m = 2 rings - 1. The pattern is balanced about both axes.
    for (std::uint32_t m = 0; m < 2 * c.rings; ++m) {
      double mean = 0.0;
      for (std::size_t i = 0; i < points.x.size(); ++i)
        mean += points.weight[i] * std::pow(points.x[i] * points.x[i] + points.y[i] * points.y[i], m);
      EXPECT_NEAR(mean, 1.0 / (m + 1.0), 1e-12) << "m " << m;
    }
    double cx = 0.0, cy = 0.0;
    for (std::size_t i = 0; i < points.x.size(); ++i) cx += points.x[i], cy += points.y[i];
    EXPECT_NEAR(cx, 0.0, 1e-12);
    EXPECT_NEAR(cy, 0.0, 1e-12);
  }
}

TEST(FiniteConjugateFocus, RingCountGivesThatManyPolarRings) {
  for (std::uint32_t rings = 1; rings <= 12; ++rings) {
    const double n = static_cast<double>(lumic::polar_count_for_rings(rings));
    EXPECT_EQ(static_cast<std::uint32_t>(std::floor(std::sqrt(n / 3.141592653589793))), rings) << rings;
    EXPECT_LT(static_cast<std::uint32_t>(std::floor(std::sqrt((n - 1.0) / 3.141592653589793))), rings) << rings;
  }
}

TEST(FiniteConjugateSpot, TracesAsManyRaysAsAtInfinity) {
  // hexapolar 6 rings: 1 + 3·6·7 = 127 rays; gaussian quadrature 3: 9 rays.
  struct Case {
    const char* pattern;
    int n_rays;
    std::uint64_t expected;
  };
  for (const Case c : {Case{"hexapolar", 6, 127}, Case{"gaussian_quadrature", 3, 9}}) {
    Json args = {{"surfaces", relay()},        {"fields", {0.0, 5.0, 10.0}}, {"wavelengths", {0.5876}},
                 {"nRays", c.n_rays},          {"sampling", c.pattern},     {"fieldType", "object_height"},
                 {"objectDist", kConjugate}, {"objectNa", kObjectNa}};
    const Json finite = run("spot_diagram", args);
    args["fieldType"] = "angle";
    args["fields"] = {0.0};
    const Json infinite = run("spot_diagram", args);
    const auto at_infinity = infinite["fields"][0]["per_wavelength"][0]["n_valid"].get<std::uint64_t>();
    EXPECT_EQ(at_infinity, c.expected) << c.pattern;
    for (const Json& field : finite["fields"]) {
      EXPECT_EQ(field["per_wavelength"][0]["n_valid"].get<std::uint64_t>(), at_infinity)
          << c.pattern << " at object height " << field["field_angle"];
    }
  }
}

}  // namespace
}  // namespace kestrum::testing
