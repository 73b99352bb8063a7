#pragma once
// A plain C-style tracer of spherical lenses, the yardstick of the engine's
// tracer: one ray at a time through every surface (closed-form sphere
// intersection, clear-aperture test, vector Snell's law, transfer to the next
// vertex), keeping the image record only. No blocks, no columns, no
// vectorisation by design.
#include <math.h>
#include <stddef.h>
#include <stdint.h>

namespace bench {

struct PlainSurface {
  double c;           // curvature, 0 for a plane
  double thick;       // to the next vertex
  double n_after;     // index after the surface
  double clip_r2;     // squared clear radius (with the tracer's margin); 0: no clip
};

struct PlainRays {
  double *x, *y, *z, *dx, *dy, *dz;
  uint8_t* valid;
};

struct PlainLaunch {
  const double *x, *y, *z, *dx, *dy, *dz;
  const uint8_t* valid;
};

// Rays start in the first vertex plane (z = 0) in a medium of index n0; the
// image record lands in `out`.
inline void plain_trace(const PlainSurface* s, size_t surfaces, double n0, PlainLaunch in,
                        PlainRays out, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    double x = in.x[j], y = in.y[j], z = in.z[j];
    double l = in.dx[j], m = in.dy[j], k = in.dz[j];
    int alive = in.valid[j] == 1;
    double n1 = n0;
    for (size_t i = 0; i < surfaces && alive; ++i) {
      const double c = s[i].c;
      double t;
      if (c == 0.0) {
        t = -z / k;
      } else {
        // c(x² + y² + z²) − 2z = 0 along the ray, on the branch through the vertex.
        const double a = c * (l * l + m * m + k * k);
        const double b = c * (x * l + y * m + z * k) - k;
        const double cc = c * (x * x + y * y + z * z) - 2.0 * z;
        const double disc = b * b - a * cc;
        if (disc < 0.0) {
          alive = 0;
          break;
        }
        const double q = -(b + copysign(sqrt(disc), b));
        t = cc / q;
      }
      x += t * l;
      y += t * m;
      z += t * k;
      const double r2 = x * x + y * y;
      if (s[i].clip_r2 > 0.0 && r2 > s[i].clip_r2) {
        alive = 0;
        break;
      }
      if (i + 1 == surfaces) break;
      const double nx = -c * x, ny = -c * y, nz = sqrt(1.0 - c * c * r2);
      double cosi = l * nx + m * ny + k * nz;
      const double sign = cosi < 0.0 ? -1.0 : 1.0;
      cosi = fabs(cosi);
      const double mu = n1 / s[i].n_after;
      const double root = 1.0 - mu * mu * (1.0 - cosi * cosi);
      if (root < 0.0) {
        alive = 0;
        break;
      }
      const double g = (sqrt(root) - mu * cosi) * sign;
      l = mu * l + g * nx;
      m = mu * m + g * ny;
      k = mu * k + g * nz;
      const double norm = 1.0 / sqrt(l * l + m * m + k * k);
      l *= norm;
      m *= norm;
      k *= norm;
      n1 = s[i].n_after;
      const double to_next = (s[i].thick - z) / k;
      x += to_next * l;
      y += to_next * m;
      z = 0.0;
    }
    out.x[j] = x;
    out.y[j] = y;
    out.z[j] = z;
    out.dx[j] = l;
    out.dy[j] = m;
    out.dz[j] = k;
    out.valid[j] = (uint8_t)alive;
  }
}

}  // namespace bench
