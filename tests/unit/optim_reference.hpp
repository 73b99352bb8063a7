#pragma once
// An independent model of the S60 singlet for the optimiser tests: N-BK7 from
// the maker's published Sellmeier coefficients, a y-nu paraxial trace and a
// real-ray trace through spheres written from the textbook formulas. Nothing
// here calls the engine.
#include <array>
#include <cmath>
#include <vector>

namespace reference {

// Schott N-BK7: B1..B3, C1..C3 (µm²).
inline double n_bk7(double wavelength_um) {
  const double l2 = wavelength_um * wavelength_um;
  const double b[] = {1.03961212, 0.231792344, 1.01046945};
  const double c[] = {0.00600069867, 0.0200179144, 103.560653};
  double sum = 1.0;
  for (int i = 0; i < 3; ++i) sum += b[i] * l2 / (l2 - c[i]);
  return std::sqrt(sum);
}

// A lens surface: radius (0 = flat), thickness after it, index after it.
struct Surface {
  double radius;
  double thick;
  double index;
};

// Singlet R1 = 50, t = 5, then R2 and the air gap `gap` to a flat image.
inline std::vector<Surface> singlet(double r2, double gap, double wavelength_um) {
  return {{50.0, 5.0, n_bk7(wavelength_um)}, {r2, gap, 1.0}};
}

struct FirstOrder {
  double efl;
  double bfl;  // from the last surface
};

// y-nu trace of a collimated ray of height 1.
inline FirstOrder paraxial(const std::vector<Surface>& lens) {
  double y = 1.0, nu = 0.0, n = 1.0;
  for (std::size_t i = 0; i < lens.size(); ++i) {
    const double c = lens[i].radius == 0.0 ? 0.0 : 1.0 / lens[i].radius;
    nu = nu - y * c * (lens[i].index - n);
    n = lens[i].index;
    if (i + 1 < lens.size()) y += lens[i].thick * nu / n;
  }
  return {-1.0 / nu, -y * n / nu};
}

struct Ray {
  std::array<double, 3> p;  // position, z from the first vertex
  std::array<double, 3> d;  // unit direction
};

// The 41-ray polar pupil of radius `radius`: the centre, then rings i = 1…4
// at i/4 of the radius with 4i rays from azimuth 0, all parallel to the axis.
inline std::vector<Ray> polar_rays(double radius) {
  std::vector<Ray> rays{{{0, 0, 0}, {0, 0, 1}}};
  for (int ring = 1; ring <= 4; ++ring) {
    const double r = radius * ring / 4.0;
    for (int k = 0; k < 4 * ring; ++k) {
      const double a = 2.0 * M_PI * k / (4.0 * ring);
      rays.push_back({{r * std::cos(a), r * std::sin(a), 0}, {0, 0, 1}});
    }
  }
  return rays;
}

// The hexapolar pupil of radius `radius`: the centre, then rings i = 1…R at
// i/R of the radius with 6i rays from azimuth 0, all parallel to the axis.
inline std::vector<Ray> hexapolar_rays(double radius, int rings) {
  std::vector<Ray> rays{{{0, 0, 0}, {0, 0, 1}}};
  for (int ring = 1; ring <= rings; ++ring) {
    const double r = radius * ring / rings;
    for (int k = 0; k < 6 * ring; ++k) {
      const double a = 2.0 * M_PI * k / (6.0 * ring);
      rays.push_back({{r * std::cos(a), r * std::sin(a), 0}, {0, 0, 1}});
    }
  }
  return rays;
}

// Traces through every surface (spheres: c(x²+y²+z²) = 2z about the vertex)
// and returns the rays leaving the last one, at its intersection point.
inline std::vector<Ray> trace(const std::vector<Surface>& lens, std::vector<Ray> rays) {
  for (Ray& ray : rays) {
    double vertex = 0.0, n = 1.0;
    for (const Surface& s : lens) {
      const double c = s.radius == 0.0 ? 0.0 : 1.0 / s.radius;
      const double px = ray.p[0], py = ray.p[1], pz = ray.p[2] - vertex;
      const auto& d = ray.d;
      const double h = c * (px * d[0] + py * d[1] + pz * d[2]) - d[2];
      const double k = c * (px * px + py * py + pz * pz) - 2.0 * pz;
      const double t = k / (-h + std::sqrt(h * h - c * k));
      const double x = px + t * d[0], y = py + t * d[1], z = pz + t * d[2];
      double nx = -c * x, ny = -c * y, nz = 1.0 - c * z;
      const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
      nx /= len, ny /= len, nz /= len;
      const double mu = n / s.index;
      const double cos_i = nx * d[0] + ny * d[1] + nz * d[2];
      const double cos_t = std::sqrt(1.0 - mu * mu * (1.0 - cos_i * cos_i));
      const double g = cos_t - mu * cos_i;
      ray.d = {mu * d[0] + g * nx, mu * d[1] + g * ny, mu * d[2] + g * nz};
      ray.p = {x, y, z + vertex};
      vertex += s.thick;
      n = s.index;
    }
  }
  return rays;
}

// Deviations from the centroid on a plane `plane_z` from the first vertex,
// as (x, y) per ray: each is α + β·plane_z for straight rays.
struct Deviations {
  std::vector<double> alpha, beta;  // x0, y0, x1, y1, ...
};

inline Deviations deviations(const std::vector<Ray>& rays) {
  Deviations out;
  double ax = 0, ay = 0, bx = 0, by = 0;
  for (const Ray& r : rays) {
    // At plane z: x = p.x + (z − p.z)·dx/dz.
    ax += r.p[0] - r.p[2] * r.d[0] / r.d[2];
    ay += r.p[1] - r.p[2] * r.d[1] / r.d[2];
    bx += r.d[0] / r.d[2];
    by += r.d[1] / r.d[2];
  }
  const double count = static_cast<double>(rays.size());
  for (const Ray& r : rays) {
    out.alpha.push_back(r.p[0] - r.p[2] * r.d[0] / r.d[2] - ax / count);
    out.beta.push_back(r.d[0] / r.d[2] - bx / count);
    out.alpha.push_back(r.p[1] - r.p[2] * r.d[1] / r.d[2] - ay / count);
    out.beta.push_back(r.d[1] / r.d[2] - by / count);
  }
  return out;
}

// The RMS spot radius on the plane: sqrt(Σ(ex² + ey²) / rays), the spot
// diagram's figure.
inline double rms_at(const Deviations& dev, double plane_z) {
  double sum = 0.0;
  for (std::size_t i = 0; i < dev.alpha.size(); ++i) {
    const double e = dev.alpha[i] + dev.beta[i] * plane_z;
    sum += e * e;
  }
  return std::sqrt(sum / (static_cast<double>(dev.alpha.size()) / 2.0));
}

inline double largest_at(const Deviations& dev, double plane_z) {
  double largest = 0.0;
  for (std::size_t i = 0; i + 1 < dev.alpha.size(); i += 2) {
    const double ex = dev.alpha[i] + dev.beta[i] * plane_z;
    const double ey = dev.alpha[i + 1] + dev.beta[i + 1] * plane_z;
    largest = std::max(largest, std::hypot(ex, ey));
  }
  return largest;
}

// The plane of least RMS: the RMS² is a quadratic in the plane position.
inline double best_plane(const Deviations& dev) {
  double ab = 0.0, bb = 0.0;
  for (std::size_t i = 0; i < dev.alpha.size(); ++i) {
    ab += dev.alpha[i] * dev.beta[i];
    bb += dev.beta[i] * dev.beta[i];
  }
  return -ab / bb;
}

// The S60 singlet's deviations at 0.5876 µm, on-axis bundle of pupil radius 1.
inline Deviations s60_deviations(double r2) {
  return deviations(trace(singlet(r2, 0.0, 0.5876), polar_rays(1.0)));
}

}  // namespace reference
