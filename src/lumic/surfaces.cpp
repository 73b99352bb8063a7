/*
 * Evaluates the sag, unit normal and vertex curvature of five kinds of surface, mostly from a few
 * shared conic helpers. Constructors that take a radius turn it into a curvature through
 * curvature_of and note whether the result is flat, so sag and normal never divide by a radius.
 * Each normal is derived from the slope or centre of its own sag, so a change to one formula needs
 * the matching change in the other. Past a conic's edge both still return numbers, and reaches is
 * what tells a caller that no surface is there. Evaluation changes no member.
 */
#include "lumic/surfaces.hpp"

#include <cmath>
#include <cstddef>

namespace lumic {
namespace {

constexpr double kFlat = 1e-15;    // |c| below this is a plane
constexpr double kQFloor = 1e-15;  // keeps the sag finite beyond the conic's edge
constexpr double kDegToRadian = 0.017453292519943295;

// With c = 0.1, k = 0 and s = 400 the raw value is 1 - 4 = -3 and 1e-15 comes back, so the square
// roots built on it stay real. At k = -1, a parabola, it is 1 for any s and there is no edge.
inline double floored_q(double c, double k, double s) {
  double q = 1.0 - (1.0 + k) * c * c * s;
  if (q < kQFloor) q = kQFloor;
  return q;
}

// The conic exists at r² = s: its square root is real there.
inline bool conic_reaches(double c, double k, double s) { return 1.0 - (1.0 + k) * c * c * s >= 0.0; }

// Equal to (1 - √q) / ((1 + k)c), but without its division by zero at c = 0 or k = -1 and without
// cancellation near the axis. For c = 0.01, k = 0, s = 100: q = 0.99 and the sag is 1 / 1.99499 =
// 0.50126.
inline double conic_sag(double c, double k, double s) {
  return c * s / (1.0 + std::sqrt(floored_q(c, k, s)));
}

// d(sag)/dx divided by x: the conic slope is this times x (or y).
inline double conic_slope_factor(double c, double k, double s) {
  // The floor caps the result near |c| / 3.2e-8, so the slope at the rim is very steep but finite.
  return c / std::sqrt(floored_q(c, k, s));
}

// The gradient of z - sag(x, y) is (-gx, -gy, 1). Scaling it to unit length keeps z positive, so
// finite slopes always give a normal facing +z.
inline Vec3 normal_from_slope(double gx, double gy) {
  const double inv = 1.0 / std::sqrt(gx * gx + gy * gy + 1.0);
  return {-gx * inv, -gy * inv, inv};
}

// r^p for an unsigned integer power, by squaring.
inline double int_pow(double r, std::uint32_t p) {
  // Starting from 1 makes power 0 give 1 even at r = 0. For p = 5, binary 101, the loop multiplies
  // in r, skips r², then multiplies in r⁴.
  double result = 1.0;
  double base = r;
  while (p != 0) {
    if (p & 1u) result *= base;
    base *= base;
    p >>= 1;
  }
  return result;
}

// Signed integer power (p − 2 of the odd asphere's slope).
inline double int_pow_signed(double r, std::int64_t p) {
  if (p >= 0) return int_pow(r, static_cast<std::uint32_t>(p));
  return 1.0 / int_pow(r, static_cast<std::uint32_t>(-p));
}

// S is the concrete final class, so the call to sag needs no virtual dispatch per point. The
// length comes from xs alone; ys and out must be at least as long.
template <class S>
void sag_loop(const S& shape, std::span<const double> xs, std::span<const double> ys,
              std::span<double> out) {
  const std::size_t n = xs.size();
  for (std::size_t i = 0; i < n; ++i) out[i] = shape.sag(xs[i], ys[i]);
}

template <class S>
void normal_loop(const S& shape, std::span<const double> xs, std::span<const double> ys,
                 std::span<double> nx, std::span<double> ny, std::span<double> nz) {
  const std::size_t n = xs.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 v = shape.normal(xs[i], ys[i]);
    nx[i] = v.x;
    ny[i] = v.y;
    nz[i] = v.z;
  }
}

}  // namespace

// NaN and both infinities fail isfinite, so they join zero in giving curvature 0, which the
// constructors then mark as flat.
double curvature_of(double radius) noexcept {
  if (std::isfinite(radius) && radius != 0.0) return 1.0 / radius;
  return 0.0;
}

// ---- Standard ---------------------------------------------------------------

StandardShape::StandardShape(double radius)
    : radius_(radius), c_(curvature_of(radius)), flat_(std::fabs(c_) < kFlat) {}

double StandardShape::sag(double x, double y) const {
  if (flat_) return 0.0;
  return conic_sag(c_, 0.0, x * x + y * y);
}

// Towards the centre of curvature, turned to face +z: σ·(−x, −y, R − z)/|…|.
// Where the sphere is reached (1 − c²s > 0) that vector is exactly
// (−cx, −cy, √(1 − c²s)), which needs one square root instead of two and a
// division; beyond the edge the general form keeps its meaning (nz < 0).
static inline Vec3 sphere_normal(double c, double radius, double x, double y) {
  const double s = x * x + y * y;
  const double q = 1.0 - c * c * s;
  // Already unit length, since c²s + q = 1. For radius 100 at (10, 0) it is (-0.1, 0, 0.99499).
  // The sign of c turns the vector for a negative radius, so sigma is not needed here.
  if (q >= kQFloor) return {-c * x, -c * y, std::sqrt(q)};
  const double sigma = radius < 0.0 ? -1.0 : 1.0;
  // Here q is floored, so z is close to c·s. For radius 10 at (20, 0), z is about 40 and vz about
  // -30, giving roughly (-0.555, 0, -0.832): the negative nz marks a point beyond the edge.
  const double z = conic_sag(c, 0.0, s);
  const double vx = -x * sigma;
  const double vy = -y * sigma;
  const double vz = (radius - z) * sigma;
  const double inv = 1.0 / std::sqrt(vx * vx + vy * vy + vz * vz);
  return {vx * inv, vy * inv, vz * inv};
}

Vec3 StandardShape::normal(double x, double y) const {
  if (flat_) return {0.0, 0.0, 1.0};
  return sphere_normal(c_, radius_, x, y);
}

void StandardShape::sag_many(std::span<const double> xs, std::span<const double> ys,
                             std::span<double> out) const {
  const std::size_t n = xs.size();
  if (flat_) {
    for (std::size_t i = 0; i < n; ++i) out[i] = 0.0;
    return;
  }
  // Writes through out cannot alter a local copy, so the loop need not reload the member for each
  // element.
  const double c = c_;
  for (std::size_t i = 0; i < n; ++i) out[i] = conic_sag(c, 0.0, xs[i] * xs[i] + ys[i] * ys[i]);
}

void StandardShape::normal_many(std::span<const double> xs, std::span<const double> ys,
                                std::span<double> nx, std::span<double> ny,
                                std::span<double> nz) const {
  const std::size_t n = xs.size();
  if (flat_) {
    for (std::size_t i = 0; i < n; ++i) {
      nx[i] = 0.0;
      ny[i] = 0.0;
      nz[i] = 1.0;
    }
    return;
  }
  const double c = c_;
  const double r = radius_;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 v = sphere_normal(c, r, xs[i], ys[i]);
    nx[i] = v.x;
    ny[i] = v.y;
    nz[i] = v.z;
  }
}

// The flat case reports exactly 0 rather than the tiny c_, so a closed-form intersection sees the
// same plane that sag returns.
std::optional<ConicProfile> StandardShape::conic_profile() const {
  return ConicProfile{flat_ ? 0.0 : c_, 0.0};
}

double StandardShape::paraxial_curvature() const { return flat_ ? 0.0 : c_; }

bool StandardShape::reaches(double x, double y) const {
  return flat_ || conic_reaches(c_, 0.0, x * x + y * y);
}

// ---- Conic with even terms --------------------------------------------------

ConicShape::ConicShape(double radius, double k, std::vector<double> coeffs)
    : radius_(radius),
      k_(k),
      c_(curvature_of(radius)),
      flat_(std::fabs(c_) < kFlat),
      coeffs_(std::move(coeffs)) {}

double ConicShape::sag(double x, double y) const {
  const double s = x * x + y * y;
  double z = flat_ ? 0.0 : conic_sag(c_, k_, s);
  // Σ a_i s^(i+2), Horner from the highest term.
  double poly = 0.0;
  // With two coefficients this leaves a1·s + a0; the factor s² below turns it into a0·r⁴ + a1·r⁶.
  // An empty list leaves 0 and a pure conic.
  for (std::size_t i = coeffs_.size(); i-- > 0;) poly = poly * s + coeffs_[i];
  return z + poly * s * s;
}

Vec3 ConicShape::normal(double x, double y) const {
  const double s = x * x + y * y;
  double factor = flat_ ? 0.0 : conic_slope_factor(c_, k_, s);
  // P = Σ (i+2) a_i s^(i+1); the polynomial slope is 2x·P.
  double p = 0.0;
  for (std::size_t i = coeffs_.size(); i-- > 0;) p = p * s + static_cast<double>(i + 2) * coeffs_[i];
  // The loop stops one power of s short of P, and the p * s here supplies it. For a single a0 this
  // adds 4·a0·s, which times x is the x slope of a0·r⁴.
  factor += 2.0 * p * s;
  return normal_from_slope(factor * x, factor * y);
}

void ConicShape::sag_many(std::span<const double> xs, std::span<const double> ys,
                          std::span<double> out) const {
  sag_loop(*this, xs, ys, out);
}

void ConicShape::normal_many(std::span<const double> xs, std::span<const double> ys,
                             std::span<double> nx, std::span<double> ny,
                             std::span<double> nz) const {
  normal_loop(*this, xs, ys, nx, ny, nz);
}

// Coefficients that are all zero count as no polynomial. A NaN coefficient compares unequal to 0,
// so it also rules the closed form out.
std::optional<ConicProfile> ConicShape::conic_profile() const {
  for (double a : coeffs_)
    if (a != 0.0) return std::nullopt;
  return ConicProfile{flat_ ? 0.0 : c_, k_};
}

// Neither k nor the polynomial enters: both first act at r⁴, while the vertex curvature belongs to
// the r² term.
double ConicShape::paraxial_curvature() const { return flat_ ? 0.0 : c_; }

// Only the conic part has an edge; the even terms are defined at any radius and cannot extend it.
bool ConicShape::reaches(double x, double y) const {
  return flat_ || conic_reaches(c_, k_, x * x + y * y);
}

// ---- Odd asphere ------------------------------------------------------------

OddAsphereShape::OddAsphereShape(double radius, double k, std::vector<OddTerm> terms)
    : radius_(radius),
      k_(k),
      c_(curvature_of(radius)),
      flat_(std::fabs(c_) < kFlat),
      terms_(std::move(terms)) {}

double OddAsphereShape::sag(double x, double y) const {
  const double s = x * x + y * y;
  const double r = std::sqrt(s);
  double z = flat_ ? 0.0 : conic_sag(c_, k_, s);
  // A power 0 term shifts the whole surface along z, so the sag at the vertex is then not zero.
  for (const OddTerm& t : terms_) z += t.coefficient * int_pow(r, t.power);
  return z;
}

Vec3 OddAsphereShape::normal(double x, double y) const {
  const double s = x * x + y * y;
  const double r = std::sqrt(s);
  double factor = flat_ ? 0.0 : conic_slope_factor(c_, k_, s);
  for (const OddTerm& t : terms_) {
    if (t.power == 0) continue;  // a constant has no slope (and r^-2 would be ∞ on the axis)
    if (t.power == 1) {
      // A linear term has a constant slope whose direction is undefined at the tip. Leaving it out
      // there avoids dividing by zero and treats the tip as level.
      if (r > 1e-12) factor += t.coefficient / r;
      continue;
    }
    // The slope along x is n·a·r^(n-1)·x/r, so r^(n-2) is left once x is factored out. Widening to
    // 64 bits before subtracting 2 keeps the exponent signed.
    factor += static_cast<double>(t.power) * t.coefficient *
              int_pow_signed(r, static_cast<std::int64_t>(t.power) - 2);
  }
  return normal_from_slope(factor * x, factor * y);
}

void OddAsphereShape::sag_many(std::span<const double> xs, std::span<const double> ys,
                               std::span<double> out) const {
  sag_loop(*this, xs, ys, out);
}

void OddAsphereShape::normal_many(std::span<const double> xs, std::span<const double> ys,
                                  std::span<double> nx, std::span<double> ny,
                                  std::span<double> nz) const {
  normal_loop(*this, xs, ys, nx, ny, nz);
}

// A conic starts as c·r²/2, so a term a·r² adds 2a: radius 100 with a = 0.005 gives 0.01 + 0.01 =
// 0.02. Repeated power 2 terms add up, as they do in sag.
double OddAsphereShape::paraxial_curvature() const {
  double c = flat_ ? 0.0 : c_;
  for (const OddTerm& t : terms_)
    if (t.power == 2) c += 2.0 * t.coefficient;
  return c;
}

bool OddAsphereShape::reaches(double x, double y) const {
  return flat_ || conic_reaches(c_, k_, x * x + y * y);
}

// ---- Axicon -----------------------------------------------------------------

AxiconShape::AxiconShape(double cone_angle_deg)
    : tan_angle_(std::tan(cone_angle_deg * kDegToRadian)) {}

double AxiconShape::sag(double x, double y) const { return tan_angle_ * std::sqrt(x * x + y * y); }

Vec3 AxiconShape::normal(double x, double y) const {
  double r = std::sqrt(x * x + y * y);
  // On the axis x and y are 0, so the floor yields slopes of 0 and the normal (0, 0, 1) instead of
  // 0/0.
  if (r < 1e-10) r = 1e-10;
  return normal_from_slope(tan_angle_ * x / r, tan_angle_ * y / r);
}

void AxiconShape::sag_many(std::span<const double> xs, std::span<const double> ys,
                           std::span<double> out) const {
  sag_loop(*this, xs, ys, out);
}

void AxiconShape::normal_many(std::span<const double> xs, std::span<const double> ys,
                              std::span<double> nx, std::span<double> ny,
                              std::span<double> nz) const {
  normal_loop(*this, xs, ys, nx, ny, nz);
}

// The profile is linear in r and has no r² term, so paraxially the cone counts as a plane.
double AxiconShape::paraxial_curvature() const { return 0.0; }

// ---- Cylindrical ------------------------------------------------------------

CylindricalShape::CylindricalShape(double radius_x, double radius_y, double k_x, double k_y)
    : cx_(curvature_of(radius_x)),
      cy_(curvature_of(radius_y)),
      kx_(k_x),
      ky_(k_y),
      flat_x_(std::fabs(cx_) < kFlat),
      flat_y_(std::fabs(cy_) < kFlat) {}

// The two profiles are simply added, each seeing only its own coordinate. That is why the slopes
// in normal separate with no cross term.
double CylindricalShape::sag(double x, double y) const {
  double z = 0.0;
  if (!flat_x_) z += conic_sag(cx_, kx_, x * x);
  if (!flat_y_) z += conic_sag(cy_, ky_, y * y);
  return z;
}

Vec3 CylindricalShape::normal(double x, double y) const {
  const double gx = flat_x_ ? 0.0 : conic_slope_factor(cx_, kx_, x * x) * x;
  const double gy = flat_y_ ? 0.0 : conic_slope_factor(cy_, ky_, y * y) * y;
  return normal_from_slope(gx, gy);
}

void CylindricalShape::sag_many(std::span<const double> xs, std::span<const double> ys,
                                std::span<double> out) const {
  sag_loop(*this, xs, ys, out);
}

void CylindricalShape::normal_many(std::span<const double> xs, std::span<const double> ys,
                                   std::span<double> nx, std::span<double> ny,
                                   std::span<double> nz) const {
  normal_loop(*this, xs, ys, nx, ny, nz);
}

// Only the y curvature lies in the meridional y–z plane; the x curvature has no effect on paraxial
// results.
double CylindricalShape::paraxial_curvature() const { return flat_y_ ? 0.0 : cy_; }

// Each curved direction has its own edge, so the region reached is a rectangle or strip rather
// than a disc.
bool CylindricalShape::reaches(double x, double y) const {
  return (flat_x_ || conic_reaches(cx_, kx_, x * x)) && (flat_y_ || conic_reaches(cy_, ky_, y * y));
}

}  // namespace lumic
