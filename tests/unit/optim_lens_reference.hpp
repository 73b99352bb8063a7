#pragma once
// An independent sequential trace of centred spherical lenses for the
// optimiser tests: Sellmeier indices from the makers' published coefficients,
// a y-nu paraxial trace that places the entrance pupil, the 41-ray polar
// pupil aimed at it, exact sphere intersections, vector Snell refraction and
// clipping at the clear apertures (0.001 mm margin; never at the stop or the
// image). Written from the textbook formulas; shares no code with the engine.
#include <array>
#include <cmath>
#include <vector>

namespace lensref {

struct Sellmeier {
  std::array<double, 3> b, c;
  double index(double wavelength_um) const {
    const double l = wavelength_um * wavelength_um;
    double n2 = 1.0;
    for (int i = 0; i < 3; ++i) n2 += b[i] * l / (l - c[i]);
    return std::sqrt(n2);
  }
};

// Schott data sheets.
inline const Sellmeier kNBK7{{1.03961212, 0.231792344, 1.01046945}, {0.00600069867, 0.0200179144, 103.560653}};
inline const Sellmeier kNSK16{{1.34317774, 0.241144399, 0.994317969}, {0.00704687339, 0.0229005, 92.7508526}};
inline const Sellmeier kF2{{1.34533359, 0.209073176, 0.937357162}, {0.00997743871, 0.0470450767, 111.886764}};

struct Surface {
  double radius = 0.0;  // 0: flat
  double thick = 0.0;   // to the next surface
  double index = 1.0;   // after the surface
  double sd = 0.0;      // clear semi-aperture, 0: none
  bool stop = false;
};

inline double curvature(const Surface& s) { return s.radius == 0.0 ? 0.0 : 1.0 / s.radius; }

// Heights of a paraxial ray (height y0, slope u0 in air at surface 0) at
// every surface, and its final slope n·u.
struct Paraxial {
  std::vector<double> heights;
  double final_nu = 0.0;
};

inline Paraxial paraxial(const std::vector<Surface>& lens, double y0, double u0) {
  Paraxial out;
  double y = y0, nu = u0, n = 1.0;
  for (const Surface& s : lens) {
    out.heights.push_back(y);
    nu -= y * curvature(s) * (s.index - n);
    n = s.index;
    y += s.thick * nu / n;
  }
  out.final_nu = nu;
  return out;
}

inline double efl(const std::vector<Surface>& lens) { return -1.0 / paraxial(lens, 1.0, 0.0).final_nu; }

// Distance of the entrance pupil behind surface 0: the object-space chief ray
// that crosses the stop's centre meets the axis there.
inline double entrance_pupil_z(const std::vector<Surface>& lens) {
  std::size_t stop = 0;
  while (stop < lens.size() && !lens[stop].stop) ++stop;
  if (stop == 0 || stop == lens.size()) return 0.0;
  const double marginal = paraxial(lens, 1.0, 0.0).heights[stop];
  const double tilted = paraxial(lens, 0.0, 1.0).heights[stop];
  return tilted / marginal;
}

struct Arrival {
  double x = 0.0, y = 0.0;
  bool valid = false;
};

// The 41 pupil points of a polar pattern asked for 64 rays: the centre, then
// rings k = 1…4 at k/4 of the radius with 4k points from azimuth 0.
inline std::vector<std::array<double, 2>> polar_pupil() {
  std::vector<std::array<double, 2>> points{{0.0, 0.0}};
  const double pi = std::acos(-1.0);
  for (int ring = 1; ring <= 4; ++ring) {
    for (int k = 0; k < 4 * ring; ++k) {
      const double a = 2.0 * pi * k / (4.0 * ring);
      points.push_back({ring / 4.0 * std::cos(a), ring / 4.0 * std::sin(a)});
    }
  }
  return points;
}

// One ray from (x, y, 0) along the unit direction d to the last surface.
inline Arrival trace_ray(const std::vector<Surface>& lens, std::array<double, 3> p, std::array<double, 3> d) {
  double vertex = 0.0, n = 1.0;
  for (std::size_t i = 0; i < lens.size(); ++i) {
    const Surface& s = lens[i];
    const double c = curvature(s);
    const double px = p[0], py = p[1], pz = p[2] - vertex;
    const double b = c * (px * d[0] + py * d[1] + pz * d[2]) - d[2];
    const double k = c * (px * px + py * py + pz * pz) - 2.0 * pz;
    const double disc = b * b - c * k;
    if (disc < 0.0) return {};
    const double t = k / (-b + std::copysign(std::sqrt(disc), -b));
    const double x = px + t * d[0], y = py + t * d[1], z = pz + t * d[2];
    if (i + 1 == lens.size()) return {x, y, true};
    if (!s.stop && s.sd > 0.0 && std::hypot(x, y) > s.sd + 0.001) return {};
    double nx = -c * x, ny = -c * y, nz = 1.0 - c * z;
    const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
    nx /= len, ny /= len, nz /= len;
    const double mu = n / s.index;
    const double cos_i = nx * d[0] + ny * d[1] + nz * d[2];
    const double root = 1.0 - mu * mu * (1.0 - cos_i * cos_i);
    if (root < 0.0) return {};  // total internal reflection
    const double g = std::sqrt(root) - mu * cos_i;
    d = {mu * d[0] + g * nx, mu * d[1] + g * ny, mu * d[2] + g * nz};
    p = {x, y, z + vertex};
    vertex += s.thick;
    n = s.index;
  }
  return {};
}

// The 41 polar rays of a field angle, launched in the plane of surface 0 so
// that they cross the entrance-pupil plane at their pupil points.
inline std::vector<Arrival> trace_field(const std::vector<Surface>& lens, double pupil_radius,
                                        double field_deg) {
  const double theta = field_deg * std::acos(-1.0) / 180.0;
  const double shift = entrance_pupil_z(lens) * std::tan(theta);
  std::vector<Arrival> out;
  for (const auto& [u, v] : polar_pupil()) {
    out.push_back(trace_ray(lens, {u * pupil_radius, v * pupil_radius - shift, 0.0},
                            {0.0, std::sin(theta), std::cos(theta)}));
  }
  return out;
}

// Σ squared distances from the field's centroid over the rays that arrived,
// and their number.
struct SpotSums {
  double squares = 0.0;
  std::size_t rays = 0;
};

inline SpotSums spot_sums(const std::vector<Arrival>& rays) {
  double cx = 0.0, cy = 0.0;
  SpotSums sums;
  for (const Arrival& a : rays) {
    if (!a.valid) continue;
    cx += a.x, cy += a.y, ++sums.rays;
  }
  if (sums.rays == 0) return sums;
  cx /= static_cast<double>(sums.rays), cy /= static_cast<double>(sums.rays);
  for (const Arrival& a : rays) {
    if (a.valid) sums.squares += (a.x - cx) * (a.x - cx) + (a.y - cy) * (a.y - cy);
  }
  return sums;
}

// RMS spot radius of every ray that arrived, all fields: sqrt(Σ(dx² + dy²) / rays).
inline double rms_radius(const std::vector<Surface>& lens, double pupil_radius,
                         const std::vector<double>& fields) {
  SpotSums all;
  for (double field : fields) {
    const SpotSums f = spot_sums(trace_field(lens, pupil_radius, field));
    all.squares += f.squares;
    all.rays += f.rays;
  }
  return std::sqrt(all.squares / static_cast<double>(all.rays));
}

}  // namespace lensref
