#pragma once
// An independent sphere tracer for the tolerancing tests: the 41-ray polar
// pupil (centre, rings i/4 with 4i rays from azimuth 0), exact sphere
// intersections, vector Snell refraction and the pooled RMS radius about each
// field's centroid. Written from first principles; shares no code with the
// engine.
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "lumic/surface.hpp"
#include "optim/input_records.hpp"

namespace reference {

// N-BK7 (Schott Sellmeier data).
inline double nbk7_index(double wavelength_um, double b1_shift = 0.0) {
  const double l = wavelength_um * wavelength_um;
  const double b[3] = {1.03961212 + b1_shift, 0.231792344, 1.01046945};
  const double c[3] = {0.00600069867, 0.0200179144, 103.560653};
  double n2 = 1.0;
  for (int i = 0; i < 3; ++i) n2 += b[i] * l / (l - c[i]);
  return std::sqrt(n2);
}

struct Surface {
  std::optional<double> radius;  // none: plane
  double thick = 0.0;
  double n_after = 1.0;
  double sd = 0.0;
  bool stop = false;
  double decenter_x = 0.0, decenter_y = 0.0, tilt_x = 0.0, tilt_y = 0.0;
};

struct Vec {
  double x, y, z;
};

inline void rotate(double& a, double& b, double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  const double a2 = c * a - s * b;
  b = s * a + c * b;
  a = a2;
}

// Into a surface's tilted frame (about x, then y), or back out of it.
inline void tilt(const Surface& s, Vec& p, Vec& d, bool back) {
  if (!back) {
    rotate(p.y, p.z, s.tilt_x), rotate(d.y, d.z, s.tilt_x);
    rotate(p.x, p.z, s.tilt_y), rotate(d.x, d.z, s.tilt_y);
  } else {
    rotate(p.x, p.z, -s.tilt_y), rotate(d.x, d.z, -s.tilt_y);
    rotate(p.y, p.z, -s.tilt_x), rotate(d.y, d.z, -s.tilt_x);
  }
}

// Image points (x, y) of the rays of one field that pass every aperture.
inline std::vector<std::pair<double, double>> trace_field(const std::vector<Surface>& surfaces,
                                                          double pupil, double field_deg) {
  std::vector<std::pair<double, double>> pupil_points{{0.0, 0.0}};
  const double pi = std::acos(-1.0);
  for (int ring = 1; ring <= 4; ++ring)
    for (int k = 0; k < 4 * ring; ++k) {
      const double a = 2.0 * pi * k / (4 * ring);
      pupil_points.push_back({ring / 4.0 * std::cos(a), ring / 4.0 * std::sin(a)});
    }
  const double th = field_deg * pi / 180.0;
  std::vector<std::pair<double, double>> out;
  for (const auto& [u, v] : pupil_points) {
    Vec p{pupil * u, pupil * v, 0.0};
    Vec d{0.0, std::sin(th), std::cos(th)};
    double n1 = 1.0;
    bool alive = true;
    for (std::size_t i = 0; i < surfaces.size() && alive; ++i) {
      const Surface& s = surfaces[i];
      p.x -= s.decenter_x;
      p.y -= s.decenter_y;
      tilt(s, p, d, false);
      // Sphere x² + y² + z² − 2Rz = 0 (or the plane z = 0) along p + t·d.
      double t = -p.z / d.z;
      Vec normal{0.0, 0.0, 1.0};
      if (s.radius) {
        const double cv = 1.0 / *s.radius;
        const double b = cv * (p.x * d.x + p.y * d.y + p.z * d.z) - d.z;
        const double c = cv * (p.x * p.x + p.y * p.y + p.z * p.z) - 2.0 * p.z;
        const double disc = b * b - cv * c;
        if (disc < 0.0) {
          alive = false;
          break;
        }
        t = c / (-b + std::copysign(std::sqrt(disc), -b));  // root nearest the vertex
      }
      p = {p.x + t * d.x, p.y + t * d.y, p.z + t * d.z};
      if (i + 1 == surfaces.size()) {
        out.push_back({p.x, p.y});
        break;
      }
      if (!s.stop && s.sd > 0.0 && std::hypot(p.x, p.y) > s.sd + 0.001) {
        alive = false;
        break;
      }
      if (s.radius) {
        const double cv = 1.0 / *s.radius;
        normal = {-cv * p.x, -cv * p.y, 1.0 - cv * p.z};
      }
      const double mu = n1 / s.n_after;
      const double cosi = d.x * normal.x + d.y * normal.y + d.z * normal.z;
      const double g = std::sqrt(1.0 - mu * mu * (1.0 - cosi * cosi)) - mu * cosi;
      d = {mu * d.x + g * normal.x, mu * d.y + g * normal.y, mu * d.z + g * normal.z};
      const double len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
      d = {d.x / len, d.y / len, d.z / len};
      n1 = s.n_after;
      tilt(s, p, d, true);
      p.x += s.decenter_x;
      p.y += s.decenter_y;
      const double to_next = (s.thick - p.z) / d.z;
      p = {p.x + to_next * d.x, p.y + to_next * d.y, 0.0};
    }
  }
  return out;
}

// Pooled RMS radius over the fields, each about its own centroid.
inline double rms_radius(const std::vector<Surface>& surfaces, double pupil,
                         const std::vector<double>& fields) {
  double sum = 0.0;
  std::size_t count = 0;
  for (const double field : fields) {
    const auto points = trace_field(surfaces, pupil, field);
    if (points.empty()) continue;
    double cx = 0.0, cy = 0.0;
    for (const auto& [x, y] : points) cx += x, cy += y;
    cx /= points.size();
    cy /= points.size();
    for (const auto& [x, y] : points) sum += (x - cx) * (x - cx) + (y - cy) * (y - cy);
    count += points.size();
  }
  return count == 0 ? std::numeric_limits<double>::infinity() : std::sqrt(sum / count);
}

// The change of N-BK7's B1 that raises its index at 0.5876 µm by dn: n² is
// linear in B1 with the slope L/(L − C1), L = 0.5876².
inline double nbk7_b1_shift(double dn) {
  const double l = 0.5876 * 0.5876;
  const double nd = nbk7_index(0.5876);
  return ((nd + dn) * (nd + dn) - nd * nd) * (l - 0.00600069867) / l;
}

// The S60 singlet (R1 50, t 5, N-BK7, R2, gap, flat image) at 0.5876 µm with
// its glass index raised by Δn through B1.
inline std::vector<Surface> s60(double gap, double r1 = 50.0, double r2 = -78.85232614,
                                double dn = 0.0) {
  const double n = nbk7_index(0.5876, nbk7_b1_shift(dn));
  Surface front{r1, 5.0, n, 1.0, true};
  Surface back{r2, gap, 1.0, 2.0, false};
  Surface image{std::nullopt, 0.001, 1.0, 2.0, false};
  return {front, back, image};
}

}  // namespace reference

namespace fixtures {

// A tolerance specification with the defaults of the page's record.
inline kestrum::JsTolSpec tol_spec(std::uint64_t surface, std::string param, double delta,
                                   std::string name = "", bool enabled = true) {
  kestrum::JsTolSpec spec;
  spec.surface_idx = surface;
  spec.param = std::move(param);
  spec.delta = delta;
  spec.name = std::move(name);
  spec.enabled = enabled;
  return spec;
}

// No ray reaches the image at a 30° field: they walk out of a 1 mm aperture
// 10 mm behind the stop.
inline std::vector<lumic::JsSurface> blocked() {
  std::vector<lumic::JsSurface> surfaces(3);
  surfaces[0].thick = 10.0;
  surfaces[0].sd = 1.0;
  surfaces[0].isSto = true;
  surfaces[1].thick = 10.0;
  surfaces[1].sd = 1.0;
  surfaces[2].sd = 5.0;
  surfaces[2].isImg = true;
  return surfaces;
}

}  // namespace fixtures
