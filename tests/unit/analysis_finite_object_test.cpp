// First order, Seidel sums and distortion with the object at a finite
// distance, and distortion at infinity against closed forms; each checked
// against numbers worked out here (lens formulas, exact ray geometry, an own
// meridional trace of the UV projection sample).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "unit/analysis_test_support.hpp"

namespace kestrum {
namespace analysis_finite_object_test {

using testing::constant_glass;
using testing::image_plane;
using testing::run;
using testing::surface;

using testing::distortion;
using testing::kDeg;
using testing::with_object;

Json paraxial(const Json& surfaces, std::optional<std::array<double, 2>> object,
              double wavelength = 0.55) {
  Json args = {{"surfaces", surfaces}, {"wavelength", wavelength}};
  if (object) args = with_object(args, (*object)[0], (*object)[1]);
  return run("paraxial_analysis", args);
}

TEST(FiniteObject, ThickLensAtTwiceItsFocalLengthImagesAtUnitMagnification) {
  // Equiconvex lens: P = 2(n-1)/R - (n-1)^2 t/(n R^2); its front principal
  // plane lies f (n-1) t/(n R) behind the first vertex, and by symmetry the
  // object 2f in front of it images at -1 with the cone's own angle.
  const double n = 1.5, r = 50.0, t = 2.0;
  const std::string glass = constant_glass("finite-object-equiconvex", n);
  const double f = 1.0 / (2.0 * (n - 1.0) / r - (n - 1.0) * (n - 1.0) * t / (n * r * r));
  const double s = 2.0 * f - f * (n - 1.0) * t / (n * r);
  const Json lens = Json::array({surface(r, t, glass, 10.0, true), surface(-r, s, "", 10.0),
                                 image_plane()});
  const Json at_infinity = paraxial(lens, std::nullopt);
  const Json finite = paraxial(lens, std::array{s, 0.01});
  EXPECT_NEAR(finite["magnification"].get<double>(), -1.0, 1e-9);
  EXPECT_NEAR(finite["na"].get<double>(), 0.01, 1e-5);  // spherical aberration: ~NA^3
  EXPECT_NEAR(finite["fno"].get<double>(), 1.0 / (2.0 * finite["na"].get<double>()), 1e-12);
  EXPECT_NEAR(finite["efl"].get<double>(), f, 1e-9);
  EXPECT_EQ(finite["efl"], at_infinity["efl"]);
  EXPECT_EQ(finite["bfl"], at_infinity["bfl"]);
  // An object at infinity keeps the answer it had: no magnification key.
  EXPECT_FALSE(at_infinity.contains("magnification"));
  EXPECT_FALSE(at_infinity.contains("image_index"));
}

TEST(FiniteObject, MirrorImagesItsCentreOfCurvatureOntoItself) {
  // Every ray from the centre meets the sphere normally and returns through
  // it: magnification -1, and the returning cone has the object's NA exactly.
  const Json mirror = Json::array({surface(-100.0, -100.0, "MIRROR", 20.0, true), image_plane()});
  const Json r = paraxial(mirror, std::array{100.0, 0.1});
  EXPECT_NEAR(r["magnification"].get<double>(), -1.0, 1e-12);
  EXPECT_NEAR(r["na"].get<double>(), 0.1, 1e-12);
  EXPECT_NEAR(r["fno"].get<double>(), 5.0, 1e-10);
}

TEST(FiniteObject, ImageSpaceIndexIsGivenOnlyForAMedium) {
  const std::string water = constant_glass("finite-object-water", 1.336);
  const Json lens = Json::array({surface(20.0, 30.0, water, 5.0, true), image_plane()});
  EXPECT_NEAR(paraxial(lens, std::nullopt)["image_index"].get<double>(), 1.336, 1e-12);
}

TEST(FiniteObject, ThinLensSphericalSumFollowsShapeAndPositionFactors) {
  // Thin lens at the stop, n 1.5, R1 40, R2 -120 (K = 1/60, shape B = 0.5),
  // object 150 in front, image 100 behind (position C = -0.2, slopes dy/dz).
  // S_I = y^4 K^3/4 [(n/(n-1))^2 + (n+2)/(n(n-1)^2) B^2
  //                  + 4(n+1)/(n(n-1)) B C + (3n+2)/n C^2],
  // y the marginal height at the lens: the object distance times the slope
  // tan(asin NA) of the marginal ray.
  const double n = 1.5, r1 = 40.0, r2 = -120.0, s = 150.0, na = 0.02;
  const std::string glass = constant_glass("finite-object-thin-seidel", n);
  const Json lens = Json::array({surface(r1, 1e-7, glass, 10.0, true),
                                 surface(r2, 100.0, "", 10.0), image_plane()});
  const double k = (n - 1.0) * (1.0 / r1 - 1.0 / r2);
  const double b = (1.0 / r1 + 1.0 / r2) / (1.0 / r1 - 1.0 / r2);
  const double s_image = 1.0 / (k - 1.0 / s);
  const double u1 = 1.0 / s, u2 = -1.0 / s_image;
  const double c = (u1 + u2) / (u1 - u2);
  ASSERT_NEAR(b, 0.5, 1e-12);
  ASSERT_NEAR(c, -0.2, 1e-12);
  const double y = s * std::tan(std::asin(na));
  const double expected =
      std::pow(y, 4) * k * k * k / 4.0 *
      (std::pow(n / (n - 1.0), 2) + (n + 2.0) / (n * (n - 1.0) * (n - 1.0)) * b * b +
       4.0 * (n + 1.0) / (n * (n - 1.0)) * b * c + (3.0 * n + 2.0) / n * c * c);
  const Json r = run("seidel_aberrations", with_object({{"surfaces", lens},
                                                        {"fieldAngle", 5.0},
                                                        {"wavelength", 0.55}},
                                                       s, na));
  EXPECT_NEAR(r["si"].get<double>(), expected, 1e-6 * std::abs(expected));
  // Thin lens at the stop: no distortion, Petzval H^2 K / n with the chief
  // ray from the 5 mm object height through the lens centre, H = 5 tan(asin NA).
  EXPECT_NEAR(r["sv"].get<double>(), 0.0, 1e-9);
  const double h = r["lagrange_invariant"].get<double>();
  EXPECT_NEAR(std::abs(h), 5.0 * std::tan(std::asin(na)), 1e-9);
  EXPECT_NEAR(r["siv"].get<double>(), h * h * k / n, 1e-9);
}

TEST(FiniteObject, SymmetricUnitRelayWithItsStopAtTheCentreHasNoDistortion) {
  // Two equal equiconvex lenses either side of the stop, object and image
  // plane equally far out: every chief ray leaves as the mirror image of its
  // path in.
  const std::string glass = constant_glass("finite-object-relay", 1.6);
  const double d = 100.0;
  const Json relay = Json::array({surface(80.0, 5.0, glass, 20.0), surface(-80.0, 30.0, "", 20.0),
                                  surface(std::nullopt, 30.0, "", 8.0, true),
                                  surface(80.0, 5.0, glass, 20.0), surface(-80.0, d, "", 20.0),
                                  image_plane()});
  const Json r = distortion(relay, 15.0, 11, std::array{d, 0.05});
  for (std::size_t i = 1; i < 11; ++i) {
    EXPECT_NEAR(r["field_angles_deg"][i].get<double>(), 1.5 * static_cast<double>(i), 1e-12);
    EXPECT_NEAR(r["actual_heights_mm"][i].get<double>(), -1.5 * static_cast<double>(i), 1e-9);
    EXPECT_LT(std::abs(r["distortion_pct"][i].get<double>()), 1e-9) << i;
  }
}

TEST(FiniteObject, AxialColourIsThatOfTheObjectPointsImage) {
  // Thin lens (R1 40, R2 -120) 150 mm from the object: the image lies at
  // 1 / ((n - 1)(1/R1 - 1/R2) - 1/150) behind it at every wavelength.
  const double b1 = 1.25, c1 = 0.012;
  lumic::register_custom_glass("finite-object-colour", lumic::SellmeierCoeffs{b1, 0, 0, c1, 1, 1});
  const auto index = [&](double l) { return std::sqrt(1.0 + b1 * l * l / (l * l - c1)); };
  const auto image = [&](double l) {
    return 1.0 / ((index(l) - 1.0) * (1.0 / 40.0 + 1.0 / 120.0) - 1.0 / 150.0);
  };
  const Json lens = Json::array({surface(40.0, 1e-7, "finite-object-colour", 10.0, true),
                                 surface(-120.0, 100.0, "", 10.0), image_plane()});
  const Json r = run("chromatic_aberration",
                     with_object({{"surfaces", lens}, {"fields", {0.0, 5.0}}, {"nRays", 60}}, 150.0, 0.02));
  EXPECT_NEAR(r["focus_f_mm"].get<double>(), image(0.48613) - image(0.58756), 1e-5);
  EXPECT_NEAR(r["axial_color_mm"].get<double>(), image(0.48613) - image(0.65627), 1e-5);
  EXPECT_EQ(r["field_angles_deg"][1].get<double>(), 5.0);
}

TEST(FiniteObject, VignettingIsSampledInObjectHeights) {
  // Object 100 mm out, NA 0.02: the axial cone meets the front lens within
  // 2 mm of the axis. The 6 mm height's cone, centred on its chief ray about
  // 2.4 mm up there, loses about half of itself beyond a 2.5 mm rim.
  const std::string glass = constant_glass("finite-object-vignetting", 1.6);
  const auto relay = [&](double front_sd) {
    return Json::array({surface(80.0, 5.0, glass, front_sd), surface(-80.0, 30.0, "", 20.0),
                        surface(std::nullopt, 30.0, "", 8.0, true),
                        surface(80.0, 5.0, glass, 20.0), surface(-80.0, 100.0, "", 20.0),
                        image_plane()});
  };
  const auto vignetting = [&](const Json& surfaces) {
    return run("vignetting_map", with_object({{"surfaces", surfaces},
                                              {"maxField", 6.0},
                                              {"wavelength", 0.55},
                                              {"nRays", 200},
                                              {"nFieldSamples", 5}},
                                             100.0, 0.02));
  };
  const Json open = vignetting(relay(20.0));
  const Json clipped = vignetting(relay(2.5));
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(open["field_angles_deg"][i].get<double>(), 1.5 * static_cast<double>(i));
    EXPECT_EQ(open["transmission"][i].get<double>(), 1.0) << i;
  }
  EXPECT_EQ(clipped["transmission"][0].get<double>(), 1.0);
  EXPECT_GT(clipped["transmission"][4].get<double>(), 0.3);
  EXPECT_LT(clipped["transmission"][4].get<double>(), 0.7);
}

TEST(Distortion, MonocentricLensWithItsStopAtTheCentreIsFreeOfItAtEveryAngle) {
  // A ball lens, stop at its centre (not the first surface): every chief ray
  // runs along a radius, undeviated, as the paraxial one does.
  const std::string glass = constant_glass("distortion-ball", 1.5);
  const Json ball = Json::array({surface(10.0, 10.0, glass, 10.0),
                                 surface(std::nullopt, 10.0, glass, 10.0, true),
                                 surface(-10.0, 5.0, "", 10.0), image_plane()});
  for (const double largest : {5.0, 40.0}) {
    const Json r = distortion(ball, largest, 51);
    EXPECT_NEAR(r["field_angles_deg"][1].get<double>(), largest / 50.0, 1e-12);
    for (std::size_t i = 1; i < 51; ++i) {
      EXPECT_LT(std::abs(r["distortion_pct"][i].get<double>()), 1e-6) << i;
    }
  }
}

TEST(Distortion, RefractionIntoAFlatFollowsItsClosedForm) {
  // Stop on a flat into glass 20 mm behind surface 0, image 50 mm inside:
  // real height 50 tan(asin(sin t / n)), paraxial 50 tan(t) / n, so the
  // distortion is n tan(asin(sin t / n)) / tan t - 1, to third order
  // -t^2 (1 - 1/n^2) / 2.
  const double n = 1.5;
  const std::string glass = constant_glass("distortion-flat", n);
  const Json flat = Json::array({surface(std::nullopt, 20.0, "", 30.0),
                                 surface(std::nullopt, 50.0, glass, 30.0, true), image_plane()});
  const Json r = distortion(flat, 20.0, 21);
  for (std::size_t i = 1; i < 21; ++i) {
    const double t = static_cast<double>(i) * kDeg;
    const double exact = (n * std::tan(std::asin(std::sin(t) / n)) / std::tan(t) - 1.0) * 100.0;
    EXPECT_NEAR(r["distortion_pct"][i].get<double>(), exact, 1e-9) << i;
    EXPECT_NEAR(r["ideal_heights_mm"][i].get<double>(), 50.0 * std::tan(t) / n, 1e-9) << i;
  }
  const double third_order = -std::pow(kDeg, 2) * (1.0 - 1.0 / (n * n)) / 2.0 * 100.0;
  EXPECT_NEAR(r["distortion_pct"][1].get<double>(), third_order, 1e-3 * std::abs(third_order));
}

TEST(Distortion, GoesToZeroTowardTheAxisAndIgnoresADefocusToFirstOrder) {
  // Cooke triplet (stop inside): distortion vanishes toward the axis, and
  // moving the image plane by 0.2 mm moves it far less than the 100 dz/f
  // percent that a comparison with f tan(theta) at paraxial focus would.
  Json triplet = testing::cooke_triplet();
  const Json at_focus = distortion(triplet, 1.0, 11);
  EXPECT_LT(std::abs(at_focus["distortion_pct"][1].get<double>()), 1e-4);
  EXPECT_LT(std::abs(at_focus["distortion_pct"][10].get<double>()), 0.01);
  const Json wide = distortion(triplet, 20.0, 5);
  const double gap = triplet[5]["thick"].get<double>();
  const double f = wide["efl_mm"].get<double>();
  for (double dz : {-0.2, 0.2}) {
    triplet[5]["thick"] = gap + dz;
    const Json moved = distortion(triplet, 20.0, 5);
    for (std::size_t i = 1; i < 5; ++i) {
      const double shift = moved["distortion_pct"][i].get<double>() - wide["distortion_pct"][i].get<double>();
      EXPECT_LT(std::abs(shift), 0.05 * 100.0 * std::abs(dz) / f) << dz << " " << i;
    }
  }
}

// ---- the UV projection sample's first prescription, as the page sends it ----

// Radius, thickness, semi-diameter of its 42 surfaces; glass on the even
// rows, stop on row 19 (sd 110 from the page's pupil), object 110.85884 mm
// in front, object NA 0.133, 248 nm.
constexpr double kUvRows[42][3] = {
    {-642.0622, 22.0, 59.1},  {-877.5289, 18.0, 61.0},  {3815.3747, 22.0, 62.9},
    {-523.1878, 18.0, 63.9},  {223.9381, 22.0, 64.5},   {-588.5433, 18.0, 63.6},
    {907.6319, 22.0, 59.3},   {-655.7311, 18.0, 56.7},  {-1195.5011, 22.0, 51.5},
    {194.5517, 18.0, 46.9},   {-289.5272, 22.0, 45.8},  {203.4264, 18.0, 45.1},
    {-1950.5369, 22.0, 46.1}, {309.3847, 18.0, 47.6},   {756.0205, 22.0, 50.4},
    {-292.5624, 18.0, 51.8},  {533.1906, 22.0, 52.9},   {-540.5476, 18.0, 52.9},
    {8350.0203, 22.0, 54.1},  {-665.2098, 18.0, 110.0}, {-2154.1092, 22.0, 59.9},
    {-663.9823, 18.0, 62.2},  {360.9492, 22.0, 65.5},   {2626.9978, 18.0, 65.9},
    {280.9866, 22.0, 67.0},   {-865.1555, 18.0, 66.3},  {-118.0134, 22.0, 66.1},
    {-2183.8297, 18.0, 71.6}, {-222.8139, 30.0, 73.2},  {136.3604, 18.0, 91.1},
    {314.4541, 30.0, 77.1},   {-171.1772, 18.0, 77.1},  {261.143, 30.0, 97.4},
    {-7627.2369, 18.0, 98.1}, {319.1165, 30.0, 91.5},   {-295.7172, 18.0, 91.5},
    {199.1063, 30.0, 85.9},   {-1229.2468, 18.0, 82.5}, {161.7191, 30.0, 62.5},
    {-2758.1173, 18.0, 52.5}, {163.6223, 22.0, 30.0},   {-4687.8859, 9.7514, 17.5},
};
constexpr std::size_t kUvStop = 19;
constexpr double kUvObject = 110.85884, kUvNa = 0.133, kUvWavelength = 0.248;

double silica_248() {
  const double l2 = kUvWavelength * kUvWavelength;
  return std::sqrt(1.0 + 0.6961663 * l2 / (l2 - 0.004679) + 0.4079426 * l2 / (l2 - 0.013512) +
                   0.8974794 * l2 / (l2 - 97.934));
}

Json uv_projection() {
  lumic::register_custom_glass("SiO2_248nm", lumic::SellmeierCoeffs{0.6961663, 0.4079426, 0.8974794,
                                                                    0.004679, 0.013512, 97.934});
  Json surfaces = Json::array();
  for (std::size_t i = 0; i < 42; ++i) {
    surfaces.push_back(surface(kUvRows[i][0], kUvRows[i][1], i % 2 == 0 ? "SiO2_248nm" : "",
                               kUvRows[i][2], i == kUvStop));
  }
  surfaces.push_back(image_plane(14.0));
  return surfaces;
}

// An own meridional trace: a ray (y, z) with direction cosines (m, n),
// through spheres at their vertices; false where it misses or reflects.
struct Ray2 {
  double y, z, m, n;
};

bool refract_to(Ray2& ray, std::size_t surfaces, std::vector<double>* stop_heights = nullptr) {
  const double glass = silica_248();
  double vertex = 0.0;
  for (std::size_t k = 0; k < surfaces; ++k) {
    const double c = 1.0 / kUvRows[k][0];
    const double z = ray.z - vertex;
    const double b = c * (ray.y * ray.m + z * ray.n) - ray.n;
    const double cc = c * (ray.y * ray.y + z * z) - 2.0 * z;
    const double disc = b * b - c * cc;
    if (disc < 0.0) return false;
    const double t = cc / (-b + std::sqrt(disc));
    ray.y += t * ray.m;
    ray.z += t * ray.n;
    const double ny = -c * ray.y, nz = 1.0 - c * (ray.z - vertex);
    const double n0 = k % 2 == 0 ? 1.0 : glass, n1 = k % 2 == 0 ? glass : 1.0;
    const double mu = n0 / n1;
    const double cos_i = ray.m * ny + ray.n * nz;
    const double cos_t2 = 1.0 - mu * mu * (1.0 - cos_i * cos_i);
    if (cos_t2 < 0.0) return false;
    const double g = std::sqrt(cos_t2) - mu * cos_i;
    ray.m = mu * ray.m + g * ny;
    ray.n = mu * ray.n + g * nz;
    if (stop_heights != nullptr && k == kUvStop) stop_heights->push_back(ray.y);
    vertex += kUvRows[k][1];
  }
  return true;
}

double image_z() {
  double z = 0.0;
  for (const auto& row : kUvRows) z += row[1];
  return z;
}

Ray2 from_object(double h, double slope) {
  const double norm = std::hypot(1.0, slope);
  return {h, -kUvObject, slope / norm, 1.0 / norm};
}

// Real chief ray from object height h, aimed by secant at the stop centre;
// its height in the image plane.
double real_chief_height(double h) {
  auto at_stop = [&](double slope) {
    Ray2 ray = from_object(h, slope);
    std::vector<double> stop;
    refract_to(ray, kUvStop + 1, &stop);
    return stop.at(0);
  };
  double s0 = -h / 1000.0, s1 = 0.0;
  double f0 = at_stop(s0), f1 = at_stop(s1);
  for (int i = 0; i < 50 && std::abs(f1) > 1e-12; ++i) {
    const double s2 = s1 - f1 * (s1 - s0) / (f1 - f0);
    s0 = s1, f0 = f1, s1 = s2, f1 = at_stop(s2);
  }
  Ray2 ray = from_object(h, s1);
  EXPECT_TRUE(refract_to(ray, 42));
  return ray.y + (image_z() - ray.z) * ray.m / ray.n;
}

// Paraxial (y, u) trace from the object plane to the image plane; heights
// linear, so the chief ray is the combination reaching the stop at 0.
std::array<double, 2> paraxial_to(double y, double u, std::size_t surfaces) {
  const double glass = silica_248();
  y += kUvObject * u;
  for (std::size_t k = 0; k < surfaces; ++k) {
    const double n0 = k % 2 == 0 ? 1.0 : glass, n1 = k % 2 == 0 ? glass : 1.0;
    u = (n0 * u - y * (n1 - n0) / kUvRows[k][0]) / n1;
    if (k + 1 < surfaces || surfaces == 42) y += kUvRows[k][1] * u;
  }
  return {y, u};
}

TEST(UvProjection, FirstOrderAsThePageSendsIt) {
  const Json r = paraxial(uv_projection(), std::array{kUvObject, kUvNa}, kUvWavelength);
  EXPECT_NEAR(r["magnification"].get<double>(), -0.25, 0.0005);
  const double u0 = std::tan(std::asin(kUvNa));
  EXPECT_NEAR(r["magnification"].get<double>(), u0 / paraxial_to(0.0, u0, 42)[1], 1e-9);
  Ray2 rim = from_object(0.0, u0);
  ASSERT_TRUE(refract_to(rim, 42));
  const double image_na = std::abs(rim.m);  // image space is air
  EXPECT_NEAR(image_na, 0.599, 0.001);
  EXPECT_NEAR(r["na"].get<double>(), image_na, 0.01 * image_na);
  EXPECT_NEAR(r["fno"].get<double>(), 1.0 / (2.0 * image_na), 0.01 / (2.0 * image_na));
}

TEST(UvProjection, DistortionAgreesWithAnOwnChiefRayTrace) {
  // A paraxial ray through the stop's centre: y at the stop is linear in
  // the start, so combine a height-only and a slope-only ray.
  const double from_height = paraxial_to(1.0, 0.0, kUvStop + 1)[0];
  const double from_slope = paraxial_to(0.0, 1.0, kUvStop + 1)[0];
  const Json at = distortion(uv_projection(), 48.0, 7, std::array{kUvObject, kUvNa}, kUvWavelength);
  for (const auto& [index, rough] : {std::pair{4, -1.56}, std::pair{6, -3.77}}) {
    const double h = at["field_angles_deg"][index].get<double>();
    const double slope = -h * from_height / from_slope;
    const double ideal = paraxial_to(h, slope, 42)[0];
    const double real = real_chief_height(h);
    const double expected = (real - ideal) / ideal * 100.0;
    EXPECT_NEAR(expected, rough, 0.01) << h;
    EXPECT_NEAR(at["distortion_pct"][index].get<double>(), expected, 0.02) << h;
    EXPECT_NEAR(at["ideal_heights_mm"][index].get<double>(), ideal, 1e-6) << h;
  }
}

}  // namespace
}  // namespace kestrum
