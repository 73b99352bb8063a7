// Wavefronts from an object point at a finite distance, against closed forms
// and against a plain ray trace of the object cone written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "diffraction/mtf_curves.hpp"
#include "diffraction/through_focus.hpp"
#include "diffraction/wavefront_map.hpp"
#include "fixtures_diffraction.hpp"
#include "lumic/catalog.hpp"
#include "lumic/psf_mtf.hpp"
#include "lumic/system.hpp"
#include "lumic/wavefront.hpp"
#include "lumic/working_aperture.hpp"
#include "router/command.hpp"
#include "router/json.hpp"
#include "router/surface_json.hpp"

namespace kestrum {
namespace diffraction_object_point_test {

FieldMode object_mode(double distance, double na) {
  FieldMode mode;
  mode.object_height = true;
  mode.object = {distance, na};
  return mode;
}

// A concave mirror (vertex radius R, conic k, the stop) with the image plane
// `image` before it: light comes back along -z.
std::vector<lumic::JsSurface> mirror(double radius, double k, double image) {
  auto m = fixtures::conic(radius, k, -image, "MIRROR", 40.0);
  m.isSto = true;
  return {m, fixtures::image(5.0)};
}

// An ellipsoid images one focus onto the other without error: foci p and q
// in front of the vertex give R = -2pq / (p + q) and k = -e^2 with
// e = (q - p) / (q + p); a sphere is the case p = q (its centre of curvature
// imaged onto itself).
TEST(ObjectPointWavefront, MirrorsImagingFocusOntoFocusHaveNoWavefrontError) {
  const struct {
    double p, q;
  } cases[] = {{100.0, 100.0}, {100.0, 300.0}, {150.0, 60.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    const double e = (c.q - c.p) / (c.q + c.p);
    const auto design = mirror(-2.0 * c.p * c.q / (c.p + c.q), -e * e, c.q);
    const lumic::BuiltSystem built = lumic::build_system(design);
    const lumic::PupilWavefront w =
        lumic::compute_wavefront(built.system, 64, lumic::ObjectCone{0.0, c.p, 0.25}, 0.55);
    EXPECT_EQ(lumic::finite_opd_values(w.opd).size(), 3096u);
    EXPECT_LT(w.rms, 1e-6);
    EXPECT_LT(w.pv, 1e-5);
    EXPECT_FALSE(w.undersampled);
    const WavefrontMap map = wavefront_map(design, 0.0, 0.55, 64, 2.0, object_mode(c.p, 0.25));
    EXPECT_NEAR(map.strehl, 1.0, 1e-9);
  }
}

// The sphere returns every ray of its centre of curvature at the angle it
// left: NA' = NA and the working F-number 1 / (2 NA).
TEST(ObjectPointWavefront, WorkingFNumberOfTheSphereAtItsCentreIsThatOfTheObjectCone) {
  const lumic::BuiltSystem built = lumic::build_system(mirror(-100.0, 0.0, 100.0));
  EXPECT_NEAR(lumic::image_space_na(built.system, 100.0, 0.25, 0.55), 0.25, 1e-12);
  EXPECT_NEAR(lumic::working_f_number(built.system, 100.0, 0.25, 0.55), 2.0, 1e-10);
  // Without an F-number the map's cut-off is 2 NA' / lambda.
  const Json answer = [&] {
    const Command* command = find_command("wavefront_map");
    Json surfaces = Json::array();
    for (const auto& s : mirror(-100.0, 0.0, 100.0)) surfaces.push_back(jssurface_to_json(s));
    NullEventSink sink;
    RunControl control;
    CommandContext context{sink, control};
    const Reply reply = run_command(
        *command,
        Json{{"surfaces", surfaces}, {"fieldAngle", 0.0}, {"wavelength", 0.5}, {"gridSize", 32},
             {"fieldType", "object_height"}, {"objectDist", 100.0}, {"objectNa", 0.25}},
        context);
    return Json::parse(reply.text);
  }();
  EXPECT_NEAR(answer["cutoff"].get<double>(), 2.0 * 0.25 / 0.0005, 1e-6);
}

// Through focus from the object point: the sphere's image is sharpest at its
// centre of curvature.
TEST(ObjectPointWavefront, ThroughFocusPeaksAtTheConjugatePlane) {
  const auto design = mirror(-100.0, 0.0, 100.0);
  const ThroughFocusResult r =
      through_focus_mtf(design, 0.0, 0.55, 200.0, 0.02, 5, 32, 2.0, object_mode(100.0, 0.25));
  EXPECT_EQ(r.best_focus_t, 0.0);
  EXPECT_EQ(r.best_focus_s, 0.0);
  EXPECT_NEAR(r.mtf_tangential[2], lumic::diffraction_limited_mtf(200.0 / r.cutoff), 0.01);
  EXPECT_LT(r.mtf_tangential[0], r.mtf_tangential[2] - 0.05);
}

// Every MTF method sees the perfect image of the sphere's centre: the
// Fourier methods give the diffraction limit with the cut-off 2 NA' / lambda
// (NA' = NA here), the geometric one a point (MTF 1).
TEST(ObjectPointWavefront, EveryMtfMethodOfAPerfectImageIsTheDiffractionLimit) {
  const auto design = mirror(-100.0, 0.0, 100.0);
  const FieldMode mode = object_mode(100.0, 0.25);
  const double lambda = 0.5;
  const double cutoff = 2.0 * 0.25 / (lambda * 1e-3);
  for (std::uint64_t method = 0; method < kMtfMethodCount; ++method) {
    SCOPED_TRACE(method);
    const MtfCurvesAnswer answer = compute_mtf_curves_worker(design, {0.0}, {lambda}, 0, method, mode);
    ASSERT_EQ(answer.at(method).size(), 1u);
    const MtfCurve& curve = answer[method][0];
    EXPECT_FALSE(curve.undersampled);
    ASSERT_GE(curve.freq_cycles_mm.size(), 17u);
    for (std::size_t k = 0; k < curve.freq_cycles_mm.size(); ++k) {
      const double f = curve.freq_cycles_mm[k];
      if (f > 0.9 * cutoff) break;
      const double limit = lumic::diffraction_limited_mtf(f / cutoff);
      EXPECT_NEAR(curve.dl_mtf[k], limit, 1e-9) << f;
      const double expected = method == static_cast<std::uint64_t>(MtfMethod::geometric) ? 1.0 : limit;
      EXPECT_NEAR(curve.tan_mtf[k], expected, 0.02) << f;
      EXPECT_NEAR(curve.sag_mtf[k], expected, 0.02) << f;
    }
  }
}

// ---- a projection lens whose exit pupil lies behind its image --------------

// A 4x reduction lens of 21 silica singlets, corrected on axis only, with the
// object-height request the page sends for it (the UV projection sample's
// first prescription). Its exit pupil lies behind the image, so the
// reference sphere has two sides that read different wavefronts.
struct PageRequests {
  Json trace;  // trace_prescription: surfaces and the field keys
  Json glass;  // the custom glass the page registers for it
};

PageRequests exit_pupil_behind_image_requests() {
  std::ifstream in(std::string(KESTRUM_TEST_FIXTURES) + "/exit_pupil_behind_image.json");
  const Json all = Json::parse(in);
  return {all["trace"], all["glass"]};
}

struct Vec {
  double x = 0, y = 0, z = 0;
};
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator*(double s, Vec a) { return {s * a.x, s * a.y, s * a.z}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// A plain sequential trace through spherical surfaces (vertex z, radius,
// index after), no apertures: the ray's last point and direction and its
// optical path from the start.
struct Sphere {
  double z, radius, index;
  double sd = INFINITY;  // rays meeting it farther out are lost
};
struct Traced {
  Vec point, direction;
  double path = 0.0;
  bool ok = true;
};

Traced trace_spheres(const std::vector<Sphere>& surfaces, double start_index, Vec p, Vec d) {
  Traced t{p, d, 0.0, true};
  double n = start_index;
  for (const Sphere& s : surfaces) {
    double distance;
    Vec normal;
    if (!std::isfinite(s.radius)) {
      distance = (s.z - t.point.z) / t.direction.z;
      normal = {0, 0, 1};
    } else {
      const Vec centre{0, 0, s.z + s.radius};
      const Vec e = t.point - centre;
      const double b = dot(e, t.direction);
      const double disc = b * b - (dot(e, e) - s.radius * s.radius);
      if (disc < 0) return {p, d, 0.0, false};
      // The intersection nearer the vertex.
      distance = -b + (s.radius > 0 ? -1.0 : 1.0) * std::sqrt(disc);
      const Vec at = t.point + distance * t.direction;
      if (std::hypot(at.x, at.y) > s.sd + 0.001) return {p, d, 0.0, false};
      // Unit normal, turned to point along +z.
      normal = (1.0 / s.radius) * (at - centre);
      if (normal.z < 0) normal = -1.0 * normal;
    }
    t.point = t.point + distance * t.direction;
    t.path += n * distance;
    // Snell's law in vector form.
    const double mu = n / s.index;
    const double cos_i = dot(normal, t.direction);
    const double cos_t2 = 1.0 - mu * mu * (1.0 - cos_i * cos_i);
    if (cos_t2 < 0) return {p, d, 0.0, false};
    t.direction = mu * t.direction + (std::sqrt(cos_t2) - mu * cos_i) * normal;
    n = s.index;
  }
  return t;
}

double sellmeier(const Json& g, double lambda) {
  const double l2 = lambda * lambda;
  return std::sqrt(1.0 + g["b1"].get<double>() * l2 / (l2 - g["c1"].get<double>()) +
                   g["b2"].get<double>() * l2 / (l2 - g["c2"].get<double>()) +
                   g["b3"].get<double>() * l2 / (l2 - g["c3"].get<double>()));
}

// An ellipsoid images its near focus F1 (100 mm) onto its far one F2 (60 mm)
// without error: R = -75, k = -0.0625. With the image plane 0.5 mm beyond
// F2 the wave is a pure defocus, worked out here ray by ray: every ray from
// F1 reflects through F2, its optical path to a point beyond F2 along it is
// the ellipse's constant plus the distance past F2. The reference sphere
// about the chief ray's image point passes through the exit pupil: the
// mirror itself when the stop is on it (before the image), or, with the stop
// 50 mm in front of the mirror, that stop's image 150 mm in front of it,
// 89.5 mm beyond the image along the light. Each is met on its own side.
TEST(ObjectPointWavefront, ExitPupilBeforeOrBehindTheImageMeetsTheSphereOnItsSide) {
  constexpr double kP = 100.0, kQ = 60.0, kDefocus = 0.5, kNa = 0.25, kLambda = 0.55;
  constexpr std::size_t kGrid = 32;
  const double radius = -2.0 * kP * kQ / (kP + kQ);
  const double e = (kQ - kP) / (kQ + kP);
  const auto on_mirror = fixtures::conic(radius, -e * e, -(kQ + kDefocus), "MIRROR", 40.0);
  const std::vector<lumic::JsSurface> stop_on_mirror = {fixtures::stop(on_mirror),
                                                        fixtures::image(20.0)};
  const std::vector<lumic::JsSurface> stop_in_front = {
      fixtures::stop(fixtures::surface(50.0, "", 30.0)), on_mirror, fixtures::image(20.0)};

  const struct {
    const std::vector<lumic::JsSurface>* design;
    double object_distance;  // from surface 0
    double z_pupil;          // exit pupil, mm from the mirror's vertex
    bool behind;
  } cases[] = {{&stop_on_mirror, kP, 0.0, false}, {&stop_in_front, kP - 50.0, -150.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behind);
    const lumic::BuiltSystem built = lumic::build_system(*c.design);
    const lumic::PupilWavefront w = lumic::compute_wavefront(
        built.system, kGrid, lumic::ObjectCone{0.0, c.object_distance, kNa}, kLambda);

    // In the mirror's vertex frame: F1 at -100, F2 at -60, image plane at -60.5.
    const Vec f1{0, 0, -kP}, f2{0, 0, -kQ};
    const double z_image = -(kQ + kDefocus);
    const double c_vertex = 1.0 / radius, ck = c_vertex * (1.0 - e * e);
    const auto opl_to_sphere = [&](double u, double v, Vec centre, double sphere, bool ahead) {
      const double l = u * kNa, m = v * kNa;
      const Vec d{l, m, std::sqrt(1.0 - l * l - m * m)};
      // c (x² + y² + (1 + k) z²) - 2 z = 0 along F1 + t d, the root near the vertex.
      const double a = c_vertex * (d.x * d.x + d.y * d.y) + ck * d.z * d.z;
      const double b = ck * f1.z * d.z - d.z;
      const double cc = ck * f1.z * f1.z - 2.0 * f1.z;
      const double t = (-b - std::sqrt(b * b - a * cc)) / a;
      const Vec hit = f1 + t * d;
      const Vec back = (1.0 / std::sqrt(dot(f2 - hit, f2 - hit))) * (f2 - hit);
      const double s = (z_image - hit.z) / back.z;
      const Vec at = hit + s * back;
      const Vec to = at - centre;
      const double h = dot(to, back);
      const double root = std::sqrt(h * h - (dot(to, to) - sphere * sphere));
      return t + s + (ahead ? -h + root : -h - root);
    };
    const Vec centre{0, 0, z_image};  // the chief ray runs along the axis
    const double sphere = std::abs(c.z_pupil - z_image);
    const double step = 2.0 / (kGrid - 1.0);
    double largest = 0.0, largest_other = 0.0;
    std::size_t compared = 0;
    for (std::size_t r = 0; r < kGrid; ++r)
      for (std::size_t col = 0; col < kGrid; ++col) {
        const double u = col * step - 1.0, v = r * step - 1.0;
        if (u * u + v * v > 1.0) continue;
        const double reference = opl_to_sphere(0.0, 0.0, centre, sphere, c.behind);
        const double expected = (reference - opl_to_sphere(u, v, centre, sphere, c.behind)) / (kLambda * 1e-3);
        const double other = (opl_to_sphere(0.0, 0.0, centre, sphere, !c.behind) -
                              opl_to_sphere(u, v, centre, sphere, !c.behind)) / (kLambda * 1e-3);
        ASSERT_TRUE(std::isfinite(w.opd[r * kGrid + col]));
        EXPECT_NEAR(w.opd[r * kGrid + col], expected, 1e-5) << u << ' ' << v;
        largest = std::max(largest, std::abs(expected));
        largest_other = std::max(largest_other, std::abs(other - expected));
        ++compared;
      }
    EXPECT_EQ(compared, lumic::finite_opd_values(w.opd).size());
    EXPECT_GT(largest, 20.0);       // some 30 waves of defocus at the rim
    EXPECT_GT(largest_other, 0.5);  // the sphere's other side reads another wavefront
  }
}

class ExitPupilBehindImage : public ::testing::Test {
 protected:
  void SetUp() override {
    page = exit_pupil_behind_image_requests();
    ASSERT_TRUE(page.trace.is_object());
    ASSERT_TRUE(page.glass.is_object());
    const Json& g = page.glass;
    lumic::register_custom_glass(
        "SiO2_248nm", {g["b1"].get<double>(), g["b2"].get<double>(), g["b3"].get<double>(),
                       g["c1"].get<double>(), g["c2"].get<double>(), g["c3"].get<double>()});
  }

  // The refresh's wavefront request for one field (the page's grid, no F-number).
  Json wavefront_request(double field) const {
    Json body{{"surfaces", page.trace["surfaces"]}, {"fieldAngle", field},
              {"wavelength", page.trace["wavelength"]}, {"gridSize", 64}};
    for (const char* key : {"fieldType", "objectDist", "objectNa"}) body[key] = page.trace[key];
    return body;
  }

  static Json invoke(const char* name, const Json& body) {
    NullEventSink sink;
    RunControl control;
    CommandContext context{sink, control};
    const Reply reply = run_command(*find_command(name), Json::parse(body.dump()), context);
    EXPECT_TRUE(reply.ok) << reply.text;
    return Json::parse(reply.text);
  }

  PageRequests page;
};

// The lens as a plain trace sees it: vertices, radii, indices and
// clear apertures (none at the stop), the stop and the image plane.
struct PlainLens {
  std::vector<Sphere> spheres;
  std::size_t stop = 0;
  double z_stop = 0.0, z_image = 0.0;
};

PlainLens plain_lens(const Json& surfaces, double n_glass) {
  PlainLens lens;
  double z = 0.0;
  for (const Json& s : surfaces) {
    if (s["isImg"].get<bool>()) {
      lens.z_image = z;
      break;
    }
    const double radius = s["radius"].is_number() ? s["radius"].get<double>() : INFINITY;
    const bool stop = s["isSto"].get<bool>();
    if (stop) {
      lens.z_stop = z;
      lens.stop = lens.spheres.size();
    }
    lens.spheres.push_back({z, radius, s["glass"] == "" ? 1.0 : n_glass,
                            stop ? INFINITY : s["sd"].get<double>()});
    z += s["thick"].get<double>();
  }
  return lens;
}

// Where a ray leaving the stop's centre at a tiny angle crosses the axis
// after the last surface (the exit pupil), and in front of the first surface
// (the entrance pupil, by the same trace through the front surfaces turned
// round).
double exit_pupil_z(const PlainLens& lens) {
  std::vector<Sphere> behind(lens.spheres.begin() + static_cast<std::ptrdiff_t>(lens.stop) + 1,
                             lens.spheres.end());
  for (Sphere& s : behind) s.sd = INFINITY;
  const Traced ray = trace_spheres(behind, 1.0, {0, 0, lens.z_stop}, {0, 1e-6, 1});
  EXPECT_TRUE(ray.ok);
  return ray.point.z - ray.point.y * ray.direction.z / ray.direction.y;
}

double entrance_pupil_z(const PlainLens& lens) {
  std::vector<Sphere> front;
  for (std::size_t i = lens.stop; i-- > 0;) {
    const Sphere& s = lens.spheres[i];
    front.push_back({-s.z, -s.radius, i == 0 ? 1.0 : lens.spheres[i - 1].index});
  }
  // It leaves the stop's vertex in the medium in front of the stop.
  const double start = lens.stop > 0 ? lens.spheres[lens.stop - 1].index : 1.0;
  const Traced ray = trace_spheres(front, start, {0, 0, -lens.z_stop}, {0, 1e-6, 1});
  EXPECT_TRUE(ray.ok);
  return -(ray.point.z - ray.point.y * ray.direction.z / ray.direction.y);
}

struct PlainWavefront {
  double rms = 0.0, pv = 0.0;
};

// One field's OPD on the engine's 64 x 64 grid: pupil point (u, v) leaves the
// object point (0, h, -d) with direction cosines (u NA, v NA) about the line
// to the entrance pupil's centre, and that line's ray is the chief ray. The
// reference sphere about the chief ray's image point passes through the exit
// pupil and is met on the pupil's side of the image (`ahead`: behind the
// image, along the light) or, to show what the wrong side gives, the other.
PlainWavefront plain_wavefront(const PlainLens& lens, double h, double d, double na,
                               double lambda, bool ahead) {
  const double z_entrance = entrance_pupil_z(lens);
  const double z_exit = exit_pupil_z(lens);
  const Vec object{0, h, -d};
  const double axis_length = std::hypot(h, z_entrance + d);
  const double sin_b = -h / axis_length, cos_b = (z_entrance + d) / axis_length;
  const auto trace = [&](double u, double v) {
    const double l = u * na, m = v * na, nn = std::sqrt(1.0 - l * l - m * m);
    Traced t = trace_spheres(lens.spheres, 1.0, object, {l, m * cos_b + nn * sin_b, nn * cos_b - m * sin_b});
    if (t.ok) {  // on to the image plane
      const double to_image = (lens.z_image - t.point.z) / t.direction.z;
      t.point = t.point + to_image * t.direction;
      t.path += to_image;
    }
    return t;
  };
  const Traced chief = trace(0.0, 0.0);
  EXPECT_TRUE(chief.ok);
  const Vec centre = chief.point;
  const Vec pupil{0, 0, z_exit};
  const double radius = std::sqrt(dot(pupil - centre, pupil - centre));
  // Signed distance along the ray from its image point to the sphere.
  const auto to_sphere = [&](const Traced& t) {
    const Vec e = t.point - centre;
    const double b = dot(e, t.direction);
    const double root = std::sqrt(b * b - (dot(e, e) - radius * radius));
    return ahead ? -b + root : -b - root;
  };
  const double reference = chief.path + to_sphere(chief);
  constexpr int n = 64;
  std::vector<double> opd;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      const double u = 2.0 * c / (n - 1.0) - 1.0, v = 2.0 * r / (n - 1.0) - 1.0;
      if (u * u + v * v > 1.0) continue;
      const Traced t = trace(u, v);
      if (t.ok) opd.push_back((reference - (t.path + to_sphere(t))) / (lambda * 1e-3));
    }
  double mean = 0.0;
  for (double w : opd) mean += w;
  mean /= static_cast<double>(opd.size());
  double squares = 0.0, low = INFINITY, high = -INFINITY;
  for (double w : opd) {
    squares += (w - mean) * (w - mean);
    low = std::min(low, w);
    high = std::max(high, w);
  }
  return {std::sqrt(squares / static_cast<double>(opd.size())), high - low};
}

TEST_F(ExitPupilBehindImage, WavefrontAgreesWithAPlainTraceWithTheSphereThroughTheExitPupil) {
  const double lambda = page.trace["wavelength"].get<double>();
  const double distance = page.trace["objectDist"].get<double>();
  const double na = page.trace["objectNa"].get<double>();
  const PlainLens lens = plain_lens(page.trace["surfaces"], sellmeier(page.glass, lambda));
  ASSERT_GT(lens.z_image, 0.0);
  // This lens's exit pupil lies behind its image, some 38 mm along the light.
  const double z_exit = exit_pupil_z(lens);
  EXPECT_GT(z_exit - lens.z_image, 30.0);

  for (const double field : {0.0, 32.0, 48.0}) {
    SCOPED_TRACE(field);
    const PlainWavefront right = plain_wavefront(lens, field, distance, na, lambda, true);
    const Json answer = invoke("wavefront_map", wavefront_request(field));
    EXPECT_EQ(answer["grid_size"], 64);
    EXPECT_NEAR(answer["opd_rms"].get<double>(), right.rms, 0.05 * right.rms);
    EXPECT_NEAR(answer["opd_pv"].get<double>(), right.pv, 0.05 * right.pv);
    std::printf("%g mm: engine RMS %.4f PV %.4f, plain trace RMS %.4f PV %.4f\n", field,
                answer["opd_rms"].get<double>(), answer["opd_pv"].get<double>(), right.rms,
                right.pv);
    if (field > 0.0) {
      // Off axis the sphere's far side reads a wavefront a fifth smaller.
      const PlainWavefront wrong = plain_wavefront(lens, field, distance, na, lambda, false);
      EXPECT_GT(std::abs(wrong.rms - right.rms), 0.1 * right.rms);
      // Hundreds of waves: even 512 samples across the pupil alias them.
      EXPECT_TRUE(answer["undersampled"].get<bool>());
    } else {
      EXPECT_FALSE(answer["undersampled"].get<bool>());
    }
  }

  // The cut-off follows the working aperture: 2 NA' / lambda, NA' the sine of
  // the rim ray's angle in image space.
  const Traced rim = trace_spheres(lens.spheres, 1.0, {0, 0, -distance}, {0, na, std::sqrt(1.0 - na * na)});
  ASSERT_TRUE(rim.ok);
  const double na_image = std::hypot(rim.direction.x, rim.direction.y);
  const Json answer = invoke("wavefront_map", wavefront_request(0.0));
  EXPECT_NEAR(answer["cutoff"].get<double>(), 2.0 * na_image / (lambda * 1e-3),
              0.01 * 2.0 * na_image / (lambda * 1e-3));
}

}  // namespace
}  // namespace kestrum
