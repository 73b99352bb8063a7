/*
 * Builds the starting rays of a trace, all placed on the plane z = 0. A pattern of points in the
 * unit pupil is either scaled to the pupil radius for a collimated beam or turned into the
 * directions of a cone from an object point; the two fans step through angles instead. The
 * overloads taking a system derive the entrance-pupil position from it and then share the same
 * builders. Ray counts are checked before the bundle is allocated.
 */
#include "lumic/bundle.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "lumic/math_constants.hpp"
#include "lumic/paraxial.hpp"
#include "lumic/system.hpp"

namespace lumic {
namespace {

// Throws instead of clamping. make_bundle calls it before the pattern applies its own cap, so an
// excessive count fails even for a pattern that would have used only 6 rings.
void check_count(std::uint64_t count) {
  if (count > kMaxBundleCount)
    throw std::length_error("ray count " + std::to_string(count) + " exceeds the maximum " +
                            std::to_string(kMaxBundleCount));
}

// The first point lies on the +x axis and the last stops one step short of a full turn, so none is
// doubled. A count of 0 adds nothing.
void add_ring(PupilPoints& points, double radius, std::uint64_t count) {
  for (std::uint64_t k = 0; k < count; ++k) {
    const double angle = kTwoPi * static_cast<double>(k) / static_cast<double>(count);
    points.x.push_back(radius * std::cos(angle));
    points.y.push_back(radius * std::sin(angle));
  }
}

// Centre, then `rings` rings at i/rings; ring i holds max(3, ⌊(i/rings)·base⌋) points.
PupilPoints polar_points(std::uint64_t n) {
  // The count is a target, not a promise: n = 100 gives 5 rings and base 20, so rings of 4, 8, 12,
  // 16 and 20 points, 61 with the centre. n = 0 still gives the centre and one ring of 3.
  const auto rings = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::floor(std::sqrt(static_cast<double>(n) / std::numbers::pi))));
  const std::uint64_t base = std::max<std::uint64_t>(3, n / rings);
  std::uint64_t total = 1;
  // Sums the same ring sizes as the filling loop below, so that the reservation is exact; change
  // both together.
  for (std::uint64_t i = 1; i <= rings; ++i) {
    const double rho = static_cast<double>(i) / static_cast<double>(rings);
    total += std::max<std::uint64_t>(3, static_cast<std::uint64_t>(rho * static_cast<double>(base)));
  }
  PupilPoints points;
  points.x.reserve(total);
  points.y.reserve(total);
  points.x.push_back(0.0);
  points.y.push_back(0.0);
  for (std::uint64_t i = 1; i <= rings; ++i) {
    const double rho = static_cast<double>(i) / static_cast<double>(rings);
    add_ring(points, rho,
             std::max<std::uint64_t>(3, static_cast<std::uint64_t>(rho * static_cast<double>(base))));
  }
  return points;
}

// Radii of the Gaussian-quadrature rings, one row per ring count.
constexpr double kGqRadii[6][6] = {
    {0.70711},
    {0.4597, 0.88807},
    {0.33571, 0.70711, 0.94196},
    {0.2635, 0.57446, 0.81853, 0.96466},
    {0.21659, 0.48038, 0.70711, 0.87706, 0.97626},
    {0.18375, 0.41158, 0.617, 0.78696, 0.91138, 0.983},
};

// Three arms, 120 degrees apart, without a centre point. `rings` must be at most 6, the size of
// the table, which pupil_points ensures.
PupilPoints gq_points(std::uint64_t rings) {
  static constexpr double kCos[3] = {1.0, -0.4999999999999998, -0.5000000000000004};
  static constexpr double kSin[3] = {0.0, 0.8660254037844387, -0.8660254037844385};
  PupilPoints points;
  points.x.reserve(3 * rings);
  points.y.reserve(3 * rings);
  for (std::uint64_t r = 0; r < rings; ++r) {
    // Row rings - 1 has just `rings` radii; the rest of the row is zero and is not read.
    const double rho = kGqRadii[rings - 1][r];
    for (int j = 0; j < 3; ++j) {
      points.x.push_back(rho * kCos[j]);
      points.y.push_back(rho * kSin[j]);
    }
  }
  return points;
}

RayBundle bundle_of(std::size_t n, double wavelength) {
  RayBundle b;
  b.resize(n);
  std::fill(b.wavelength.begin(), b.wavelength.end(), wavelength);
  std::fill(b.weight.begin(), b.weight.end(), 1.0);
  std::fill(b.valid.begin(), b.valid.end(), std::uint8_t{1});
  return b;
}

// Tilt of a finite cone's axis: towards the entrance-pupil centre when aimed.
double cone_tilt(double h, double d, std::optional<double> pupil_z) {
  // `depth` is the distance from the object plane at z = -d to the pupil. A pupil at or before the
  // object, or a value that is not finite, leaves the cone untilted. With h = 10, d = 90 and a
  // pupil at 10, the tilt is atan2(-10, 100), about -0.1 rad.
  if (!pupil_z) return 0.0;
  const double depth = d + *pupil_z;
  if (!(depth > 0.0) || !std::isfinite(depth) || !std::isfinite(h)) return 0.0;
  return std::atan2(-h, depth);
}

// Starts a finite-conjugate ray from (0, h, −d) along (l, m, n).
void set_finite_ray(RayBundle& b, std::size_t i, double h, double d, double l, double m,
                    double n) {
  // The ray travels a path of d / n to reach z = 0, so `n` must not be zero. Wavelength, weight
  // and validity are left as bundle_of set them.
  b.x[i] = d * l / n;
  b.y[i] = d * m / n + h;
  b.z[i] = 0.0;
  b.dx[i] = l;
  b.dy[i] = m;
  b.dz[i] = n;
}

double fan_u(std::uint64_t j, std::uint64_t n) {
  // A single ray runs along the middle, which also avoids dividing by zero. Five rays give -1,
  // -0.5, 0, 0.5 and 1; an even count has no middle ray.
  if (n < 2) return 0.0;
  return 2.0 * static_cast<double>(j) / static_cast<double>(n - 1) - 1.0;
}

}  // namespace

void RayBundle::resize(std::size_t n) {
  x.resize(n);
  y.resize(n);
  z.resize(n);
  dx.resize(n);
  dy.resize(n);
  dz.resize(n);
  wavelength.resize(n);
  // The defaults reach only newly added rays; those already there keep their weight and validity.
  weight.resize(n, 1.0);
  valid.resize(n, 1);
}

void set_collimated_ray(RayBundle& b, std::size_t i, double x, double y, double sin_t,
                        double cos_t, double wavelength) {
  b.x[i] = x;
  b.y[i] = y;
  b.z[i] = 0.0;
  b.dx[i] = 0.0;
  b.dy[i] = sin_t;
  b.dz[i] = cos_t;
  b.wavelength[i] = wavelength;
  b.weight[i] = 1.0;
  b.valid[i] = 1;
}

double clamp_object_na(double na) noexcept {
  // At exactly 1 the edge ray would run parallel to the plane z = 0 and set_finite_ray would
  // divide by zero. The sign is kept, and a NaN passes through.
  if (std::fabs(na) >= 1.0) return std::copysign(0.9999999, na);
  return na;
}

PupilPoints hexapolar_points(std::uint32_t rings) {
  rings = std::max<std::uint32_t>(rings, 1);
  if (rings > kMaxHexapolarRings)
    throw std::length_error("hexapolar ring count " + std::to_string(rings) + " exceeds the maximum " +
                            std::to_string(kMaxHexapolarRings));
  // One centre plus 6 + 12 + ... + 6·rings points: 3 rings make 37.
  const std::size_t total = 1 + 3 * static_cast<std::size_t>(rings) * (rings + 1);
  PupilPoints points;
  points.x.reserve(total);
  points.y.reserve(total);
  points.x.push_back(0.0);
  points.y.push_back(0.0);
  for (std::uint32_t i = 1; i <= rings; ++i)
    add_ring(points, static_cast<double>(i) / static_cast<double>(rings), 6ull * i);
  return points;
}

PupilPoints gaussian_rings(std::uint32_t rings) {
  // Clamps where hexapolar_points throws, so too large a request quietly gets the maximum.
  rings = std::clamp<std::uint32_t>(rings, 1, kMaxHexapolarRings);
  // Three points per ring, rounded up to an even number so that each has an opposite: 1, 2 and 3
  // rings give 4, 6 and 10.
  const std::uint64_t per_ring = 2 * ((3 * static_cast<std::uint64_t>(rings) + 1) / 2);
  PupilPoints points;
  points.x.reserve(rings * per_ring);
  points.y.reserve(rings * per_ring);
  points.weight.reserve(rings * per_ring);
  // Gauss-Legendre on [-1, 1] by Newton's method on P_n, mapped to t = r^2 in [0, 1].
  const double n = static_cast<double>(rings);
  for (std::uint32_t i = 1; i <= rings; ++i) {
    // A starting guess close to the i-th root, largest first. As the radius grows when x falls,
    // the rings come out from the inside outwards.
    double x = std::cos(std::numbers::pi * (static_cast<double>(i) - 0.25) / (n + 0.5));
    double derivative = 1.0;
    for (int iteration = 0; iteration < 100; ++iteration) {
      double p0 = 1.0, p1 = x;  // P_0, P_1, then up to P_n
      for (std::uint32_t k = 2; k <= rings; ++k) {
        const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / static_cast<double>(k);
        p0 = p1;
        p1 = p2;
      }
      // Needs P_n and P_(n-1) from the recurrence above. The roots lie strictly inside (-1, 1), so
      // the divisor does not vanish there.
      derivative = n * (x * p1 - p0) / (x * x - 1.0);
      const double step = p1 / derivative;
      x -= step;
      if (std::abs(step) < 1e-15) break;
    }
    const double weight = 1.0 / ((1.0 - x * x) * derivative * derivative);  // 2 / (...) on [-1, 1], halved
    add_ring(points, std::sqrt(0.5 * (1.0 - x)), per_ring);
    // Each ring's weight is shared equally among its points, so all weights together sum to 1. One
    // ring has radius 0.7071 and four points of 0.25.
    points.weight.insert(points.weight.end(), per_ring, weight / static_cast<double>(per_ring));
  }
  return points;
}

// `count` means rings for the first two patterns, capped at 12 and 6, but an approximate number of
// points for the polar one. An unknown pattern name gets the polar points too. The cap is applied
// before narrowing to 32 bits, so a huge count cannot wrap.
PupilPoints pupil_points(std::string_view pattern, std::uint64_t count) {
  const std::uint64_t g = std::max<std::uint64_t>(count, 1);
  if (pattern == "hexapolar")
    return hexapolar_points(static_cast<std::uint32_t>(std::min<std::uint64_t>(g, 12)));
  if (pattern == "gaussian_quadrature" || pattern == "gq")
    return gq_points(std::min<std::uint64_t>(g, 6));
  return polar_points(std::max<std::uint64_t>(count, 7));
}

namespace {

RayBundle bundle_through_pupil(const PupilPoints& points, double pupil_radius, double wavelength,
                               double field_angle_deg, double pupil_z) {
  const std::size_t n = std::min(points.x.size(), points.y.size());
  RayBundle b = bundle_of(n, wavelength);
  const double theta = field_angle_deg * kDegToRad;
  const double sin_t = std::sin(theta);
  const double cos_t = std::cos(theta);
  // Rays cross the entrance-pupil plane at their pupil point.
  const double shift_y = pupil_z != 0.0 ? pupil_z * sin_t / cos_t : 0.0;
  // Weights count only when there is one for every ray; otherwise each ray keeps 1.
  const bool weighted = points.weight.size() >= n;
  for (std::size_t i = 0; i < n; ++i) {
    set_collimated_ray(b, i, points.x[i] * pupil_radius, points.y[i] * pupil_radius - shift_y,
                       sin_t, cos_t, wavelength);
    // Must follow set_collimated_ray, which resets the weight to 1.
    if (weighted) b.weight[i] = points.weight[i];
  }
  return b;
}

}  // namespace

RayBundle make_bundle(std::string_view pattern, std::uint64_t count, double pupil_radius,
                      double wavelength, double field_angle_deg, double pupil_z) {
  check_count(count);
  return bundle_through_pupil(pupil_points(pattern, count), pupil_radius, wavelength,
                              field_angle_deg, pupil_z);
}

RayBundle make_bundle(const TracedSystem& system, std::string_view pattern, std::uint64_t count,
                      double pupil_radius, double wavelength, double field_angle_deg) {
  return make_bundle(pattern, count, pupil_radius, wavelength, field_angle_deg,
                     entrance_pupil_z(system, wavelength));
}

RayBundle make_bundle(const TracedSystem& system, const PupilPoints& points, double pupil_radius,
                      double wavelength, double field_angle_deg) {
  check_count(points.x.size());
  return bundle_through_pupil(points, pupil_radius, wavelength, field_angle_deg,
                              entrance_pupil_z(system, wavelength));
}

RayBundle object_point_bundle(const PupilPoints& points, double h, double d, double na,
                              double wavelength, std::optional<double> pupil_z) {
  check_count(points.x.size());
  na = clamp_object_na(na);
  const std::size_t count = std::min(points.x.size(), points.y.size());
  RayBundle b = bundle_of(count, wavelength);
  const double beta = cone_tilt(h, d, pupil_z);
  const double cb = std::cos(beta);
  const double sb = std::sin(beta);
  const bool weighted = points.weight.size() >= count;
  for (std::size_t i = 0; i < count; ++i) {
    if (weighted) b.weight[i] = points.weight[i];
    const double l = points.x[i] * na;
    const double m = points.y[i] * na;
    // A point outside the unit circle could make the root's argument negative; it is held at zero.
    const double nn = std::sqrt(std::max(0.0, 1.0 - l * l - m * m));
    // Turns the direction about the x axis by the tilt, keeping its length: the centre point (0,
    // 0) becomes (0, sb, cb), the cone's axis.
    set_finite_ray(b, i, h, d, l, m * cb + nn * sb, nn * cb - m * sb);
  }
  return b;
}

RayBundle polar_bundle(double h, double d, double na, std::uint64_t n, double wavelength,
                       std::optional<double> pupil_z) {
  check_count(n);
  return object_point_bundle(polar_points(n), h, d, na, wavelength, pupil_z);
}

std::uint64_t polar_count_for_rings(std::uint32_t rings) noexcept {
  // polar_points takes ⌊√(n/π)⌋ rings: n = ⌈π·rings²⌉ is the first count with `rings`.
  const double r = static_cast<double>(std::max<std::uint32_t>(rings, 1));
  // For 5 rings, 78.54 rounds up to 79, and √(79/π) = 5.01 gives 5 again, where 78 would give 4.
  return static_cast<std::uint64_t>(std::ceil(std::numbers::pi * r * r));
}

namespace {

// Object-point cones turn towards the entrance pupil only when a stop lies
// behind surface 0; with the stop on surface 0, or none, they stay on the axis.
std::optional<double> cone_pupil_z(const TracedSystem& system, double wavelength) {
  // The first surface marked as the stop decides; later ones are not looked at.
  for (std::size_t i = 0; i < system.size(); ++i) {
    if (system.surfaces[i].is_stop) {
      if (i == 0) return std::nullopt;
      return entrance_pupil_z(system, wavelength);
    }
  }
  return std::nullopt;
}

}  // namespace

RayBundle polar_bundle(const TracedSystem& system, double h, double d, double na, std::uint64_t n,
                       double wavelength) {
  return polar_bundle(h, d, na, n, wavelength, cone_pupil_z(system, wavelength));
}

RayBundle object_point_bundle(const TracedSystem& system, const PupilPoints& points, double h,
                              double d, double na, double wavelength) {
  return object_point_bundle(points, h, d, na, wavelength, cone_pupil_z(system, wavelength));
}

TangentialFan finite_tangential_fan(double h, double d, double na, std::uint64_t n,
                                    double wavelength, std::optional<double> pupil_z) {
  check_count(n);
  // Fans divide the angle evenly, cones the sine: with na = 0.5, the half-way fan ray leaves at 15
  // degrees (sine 0.259), the half-way cone point at sine 0.25.
  const double theta_max = std::asin(clamp_object_na(na));
  const double beta = cone_tilt(h, d, pupil_z);
  TangentialFan fan{bundle_of(n, wavelength), std::vector<double>(n)};
  for (std::uint64_t j = 0; j < n; ++j) {
    const double u = fan_u(j, n);
    const double alpha = u * theta_max + beta;
    // The pupil coordinate is stored without the tilt, so it runs from -1 to 1 for a tilted fan
    // too.
    fan.pupil[j] = u;
    set_finite_ray(fan.bundle, j, h, d, 0.0, std::sin(alpha), std::cos(alpha));
    fan.bundle.x[j] = 0.0;
  }
  return fan;
}

RayBundle finite_sagittal_fan(double h, double d, double na, std::uint64_t n, double wavelength,
                              std::optional<double> pupil_z) {
  check_count(n);
  const double theta_max = std::asin(clamp_object_na(na));
  const double beta = cone_tilt(h, d, pupil_z);
  const double cb = std::cos(beta);
  const double sb = std::sin(beta);
  RayBundle b = bundle_of(n, wavelength);
  for (std::uint64_t j = 0; j < n; ++j) {
    const double alpha = fan_u(j, n) * theta_max;
    const double ca = std::cos(alpha);
    // The fan opens in x around the tilted axis: at alpha = 0 the direction is (0, sb, cb), the
    // same axis as the cone's.
    set_finite_ray(b, j, h, d, std::sin(alpha), ca * sb, ca * cb);
  }
  return b;
}

TangentialFan finite_tangential_fan(const TracedSystem& system, double h, double d, double na,
                                    std::uint64_t n, double wavelength) {
  return finite_tangential_fan(h, d, na, n, wavelength, cone_pupil_z(system, wavelength));
}

RayBundle finite_sagittal_fan(const TracedSystem& system, double h, double d, double na,
                              std::uint64_t n, double wavelength) {
  return finite_sagittal_fan(h, d, na, n, wavelength, cone_pupil_z(system, wavelength));
}

}  // namespace lumic
