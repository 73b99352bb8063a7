#pragma once
// Surface shapes: sag and unit normal in the surface's vertex frame
// (origin at the vertex, z along the axis towards the following surfaces).
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace lumic {

struct Vec3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

// Curvature and conic constant of a shape whose sag is a pure conic
// (no polynomial terms): lets the tracer intersect it in closed form.
struct ConicProfile {
  double c = 0.0;  // 0 for a plane
  double k = 0.0;
};

class Shape {
 public:
  virtual ~Shape() = default;

  virtual double sag(double x, double y) const = 0;
  virtual Vec3 normal(double x, double y) const = 0;
  // Element by element the same numbers as the point forms; all spans of one
  // call have the same length.
  virtual void sag_many(std::span<const double> xs, std::span<const double> ys,
                        std::span<double> out) const = 0;
  virtual void normal_many(std::span<const double> xs, std::span<const double> ys,
                           std::span<double> nx, std::span<double> ny,
                           std::span<double> nz) const = 0;

  // The pure-conic form of the sag when the shape has one (Standard, and Conic
  // without polynomial terms); none otherwise.
  virtual std::optional<ConicProfile> conic_profile() const { return std::nullopt; }
  // Vertex curvature in the meridional (y–z) plane, for paraxial work.
  virtual double paraxial_curvature() const = 0;
  // False where the surface does not exist: beyond the rim of a conic
  // (1 − (1 + k)c²r² < 0), where the sag formula only holds a stand-in. A ray
  // that can meet the surface only there misses it.
  virtual bool reaches(double x, double y) const {
    (void)x;
    (void)y;
    return true;
  }
};

// Curvature of a radius: 1/R when finite and not zero, else 0.
double curvature_of(double radius) noexcept;

// Sphere of radius R, or a plane when R is zero, infinite or not a number.
class StandardShape final : public Shape {
 public:
  explicit StandardShape(double radius);
  double radius() const { return radius_; }

  double sag(double x, double y) const override;
  Vec3 normal(double x, double y) const override;
  void sag_many(std::span<const double> xs, std::span<const double> ys,
                std::span<double> out) const override;
  void normal_many(std::span<const double> xs, std::span<const double> ys, std::span<double> nx,
                   std::span<double> ny, std::span<double> nz) const override;
  std::optional<ConicProfile> conic_profile() const override;
  double paraxial_curvature() const override;
  bool reaches(double x, double y) const override;

 private:
  double radius_;
  double c_;
  bool flat_;
};

// Conic with even polynomial terms: coefficient i multiplies r^(2i+4).
class ConicShape final : public Shape {
 public:
  ConicShape(double radius, double k, std::vector<double> coeffs);

  double sag(double x, double y) const override;
  Vec3 normal(double x, double y) const override;
  void sag_many(std::span<const double> xs, std::span<const double> ys,
                std::span<double> out) const override;
  void normal_many(std::span<const double> xs, std::span<const double> ys, std::span<double> nx,
                   std::span<double> ny, std::span<double> nz) const override;
  std::optional<ConicProfile> conic_profile() const override;
  double paraxial_curvature() const override;
  bool reaches(double x, double y) const override;

 private:
  double radius_;
  double k_;
  double c_;
  bool flat_;
  std::vector<double> coeffs_;
};

struct OddTerm {
  std::uint32_t power = 0;
  double coefficient = 0.0;
  friend bool operator==(const OddTerm&, const OddTerm&) = default;
};

// Conic plus terms in any integer power of r.
class OddAsphereShape final : public Shape {
 public:
  OddAsphereShape(double radius, double k, std::vector<OddTerm> terms);
  const std::vector<OddTerm>& terms() const { return terms_; }

  double sag(double x, double y) const override;
  Vec3 normal(double x, double y) const override;
  void sag_many(std::span<const double> xs, std::span<const double> ys,
                std::span<double> out) const override;
  void normal_many(std::span<const double> xs, std::span<const double> ys, std::span<double> nx,
                   std::span<double> ny, std::span<double> nz) const override;
  double paraxial_curvature() const override;
  bool reaches(double x, double y) const override;

 private:
  double radius_;
  double k_;
  double c_;
  bool flat_;
  std::vector<OddTerm> terms_;
};

// Cone of the given half-angle: sag = tan(angle)·r.
class AxiconShape final : public Shape {
 public:
  explicit AxiconShape(double cone_angle_deg);

  double sag(double x, double y) const override;
  Vec3 normal(double x, double y) const override;
  void sag_many(std::span<const double> xs, std::span<const double> ys,
                std::span<double> out) const override;
  void normal_many(std::span<const double> xs, std::span<const double> ys, std::span<double> nx,
                   std::span<double> ny, std::span<double> nz) const override;
  double paraxial_curvature() const override;

 private:
  double tan_angle_;
};

// Separate conics in x and y (+∞ radius: flat in that direction).
class CylindricalShape final : public Shape {
 public:
  CylindricalShape(double radius_x, double radius_y, double k_x, double k_y);

  double sag(double x, double y) const override;
  Vec3 normal(double x, double y) const override;
  void sag_many(std::span<const double> xs, std::span<const double> ys,
                std::span<double> out) const override;
  void normal_many(std::span<const double> xs, std::span<const double> ys, std::span<double> nx,
                   std::span<double> ny, std::span<double> nz) const override;
  double paraxial_curvature() const override;
  bool reaches(double x, double y) const override;

 private:
  double cx_, cy_, kx_, ky_;
  bool flat_x_, flat_y_;
};

}  // namespace lumic
