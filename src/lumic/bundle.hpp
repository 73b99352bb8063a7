#pragma once
// Ray bundles: the rays of one field point at one wavelength as parallel
// arrays, launched in the vertex plane (z = 0) of the first surface.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace lumic {

struct TracedSystem;

inline constexpr double kDegToRad = 0.017453292519943295;

struct RayBundle {
  std::vector<double> x, y, z;      // mm
  std::vector<double> dx, dy, dz;   // unit direction
  std::vector<double> wavelength;   // µm
  std::vector<double> weight;       // 1.0 from every constructor
  std::vector<std::uint8_t> valid;  // 1 alive, 0 lost

  std::size_t size() const { return x.size(); }
  void resize(std::size_t n);
};

// Writes ray i of `b`: from (x, y, 0) along (0, sin θ, cos θ), alive, weight
// 1 — one ray of an object at infinity.
void set_collimated_ray(RayBundle& b, std::size_t i, double x, double y, double sin_t,
                        double cos_t, double wavelength);

struct PupilPoints {
  std::vector<double> x, y;  // unit pupil
  std::vector<double> weight;  // share of the pupil per point; empty: all alike
};

// The largest count make_bundle accepts; command bodies bound their counts
// well below it.
inline constexpr std::uint64_t kMaxBundleCount = 16'777'216;

// Hexapolar pupil: the centre, then ring i (of `rings`, at least 1) with 6i
// points. Throws std::length_error above kMaxHexapolarRings.
inline constexpr std::uint32_t kMaxHexapolarRings = 2048;
PupilPoints hexapolar_points(std::uint32_t rings);

// Pupil points of a named pattern: "hexapolar" (count = rings, at most 12),
// "gaussian_quadrature" or "gq" (rings, at most 6), anything else polar
// (count = requested rays, at least 7). Names compared byte for byte.
PupilPoints pupil_points(std::string_view pattern, std::uint64_t count);

// Rings at the Gauss-Legendre nodes of r^2 over [0, 1] (`rings` of them, at
// least 1), each with the same even number of points, about 3 per ring; every
// point weighs its ring's quadrature weight over that number, so the weights
// sum to 1 and a weighted mean over the points is the average over the pupil
// disc, exact for polynomials in r^2 up to degree 2 rings - 1 whose azimuthal
// terms the ring resolves.
PupilPoints gaussian_rings(std::uint32_t rings);

// Object at infinity: the pattern scaled by the pupil radius, every ray along
// (0, sin θ, cos θ). The pattern lies in the entrance-pupil plane `pupil_z`
// (mm from the first vertex) and each ray starts at z = 0 on the line through
// its pupil point, so 0 keeps the grid centred on the first vertex.
// Throws std::length_error above kMaxBundleCount.
RayBundle make_bundle(std::string_view pattern, std::uint64_t count, double pupil_radius,
                      double wavelength, double field_angle_deg, double pupil_z = 0.0);

// The launch every analysis uses: as above, aimed at the system's paraxial
// entrance pupil at this wavelength.
RayBundle make_bundle(const TracedSystem& system, std::string_view pattern, std::uint64_t count,
                      double pupil_radius, double wavelength, double field_angle_deg);
// The same launch from given unit-pupil points, the rays carrying the points'
// weights when they have any.
RayBundle make_bundle(const TracedSystem& system, const PupilPoints& points, double pupil_radius,
                      double wavelength, double field_angle_deg);

// Finite conjugates: the object point (0, h, −d), a cone of sine NA
// (|NA| ≥ 1 is taken as ±0.9999999). Without `pupil_z` the cone is centred
// on the axis direction; with it, on the line from the object point to the
// entrance-pupil centre (0, 0, pupil_z).
RayBundle polar_bundle(double h, double d, double na, std::uint64_t n, double wavelength,
                       std::optional<double> pupil_z = std::nullopt);
RayBundle polar_bundle(const TracedSystem& system, double h, double d, double na, std::uint64_t n,
                       double wavelength);

// The same cone filled from any unit-pupil pattern: the pupil point (px, py)
// becomes the direction cosines (px·NA, py·NA) about the cone's axis. Rays
// carry the points' weights, when they have any.
RayBundle object_point_bundle(const PupilPoints& points, double h, double d, double na,
                              double wavelength, std::optional<double> pupil_z = std::nullopt);
RayBundle object_point_bundle(const TracedSystem& system, const PupilPoints& points, double h,
                              double d, double na, double wavelength);

// The smallest polar ray count whose pattern has exactly `rings` rings (at least 1).
std::uint64_t polar_count_for_rings(std::uint32_t rings) noexcept;

struct TangentialFan {
  RayBundle bundle;
  std::vector<double> pupil;  // u from −1 to 1, one per ray
};

// Fans uniform in angle, u_j = 2j/(n−1) − 1 (0 for a single ray).
TangentialFan finite_tangential_fan(double h, double d, double na, std::uint64_t n,
                                    double wavelength, std::optional<double> pupil_z = std::nullopt);
RayBundle finite_sagittal_fan(double h, double d, double na, std::uint64_t n, double wavelength,
                              std::optional<double> pupil_z = std::nullopt);
TangentialFan finite_tangential_fan(const TracedSystem& system, double h, double d, double na,
                                    std::uint64_t n, double wavelength);
RayBundle finite_sagittal_fan(const TracedSystem& system, double h, double d, double na,
                              std::uint64_t n, double wavelength);

// The page's NA rule: |NA| ≥ 1 becomes 0.9999999 with its sign.
double clamp_object_na(double na) noexcept;

}  // namespace lumic
