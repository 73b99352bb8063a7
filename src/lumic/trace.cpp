#include "lumic/trace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "lumic/vector_clones.hpp"

namespace lumic {
namespace {

// Rays are traced in fixed blocks: the serial and the parallel form cut the
// bundle the same way, and every ray converges on its own, so both give the
// same records.
constexpr std::size_t kBlock = 2048;

constexpr int kMaxNewtonPasses = 20;
constexpr double kNewtonTolerance = 1e-10;  // |Δt| that counts as settled
constexpr double kSlopeStep = 1e-4;         // central-difference step of the sag slope
constexpr double kMaxResidual = 1e-4;       // mm between the ray and the surface
constexpr double kApertureMargin = 0.001;   // mm beyond sd before a ray is clipped
constexpr double kClosedFormMinQ = 1e-6;    // closer to a conic's edge: Newton decides

// How the normals of a surface are found.
enum class NormalKind { plane, sphere, conic, shape };

// Everything about one surface that the block loop needs, prepared once.
struct SurfacePlan {
  const Shape* shape = nullptr;
  std::optional<ConicProfile> conic;
  const SystemSurface* surface = nullptr;
  bool transformed = false;
  double cos_a = 1.0, sin_a = 0.0, cos_b = 1.0, sin_b = 0.0;
  NormalKind normals = NormalKind::shape;
  bool clip = false;
  bool last = false;
  bool record = true;  // the caller keeps this surface's record
  double clip_radius_sq = 0.0;
};

// Working columns of one block, one set per thread, reused from block to
// block and (kept in TraceBuffers) from batch to batch.
struct Workspace {
  std::vector<double> x, y, z, dx, dy, dz, wl, t, nx, ny, nz, n_before, n_after, mu;
  std::vector<std::uint8_t> valid, flagged;
  bool one_wavelength = true;  // every ray of the block at the same wavelength
  std::vector<std::uint32_t> newton;   // rays left to the Newton iteration
  std::vector<std::uint32_t> active;   // of those, the ones still iterating
  std::vector<double> qx, qy, qsag;    // sag query columns (5 per Newton ray)

  // Columns for blocks of up to `rays`; the Newton columns only when a
  // surface may need them.
  void reserve(std::size_t rays, bool newton_columns) {
    if (x.size() < rays) {
      for (auto* v : {&x, &y, &z, &dx, &dy, &dz, &wl, &t, &nx, &ny, &nz, &n_before, &n_after, &mu})
        v->resize(rays);
      valid.resize(rays);
      flagged.resize(rays);
      newton.resize(rays);
      active.resize(rays);
    }
    if (newton_columns && qx.size() < 5 * rays) {
      qx.resize(5 * rays);
      qy.resize(5 * rays);
      qsag.resize(5 * rays);
    }
  }
};

inline void rotate_x(double& y, double& z, double c, double s) {
  const double y2 = y * c + z * s;
  const double z2 = z * c - y * s;
  y = y2;
  z = z2;
}

inline void rotate_y(double& x, double& z, double c, double s) {
  const double x2 = x * c - z * s;
  const double z2 = z * c + x * s;
  x = x2;
  z = z2;
}

// The per-surface passes over a block below are written branch-free (masks
// and selects, no early exits) so that the compiler vectorises them.

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kSphereEdgeQ = 1e-15;  // the shapes' floor under 1 − c²s

// Neither infinite nor a NaN (either makes v − v a NaN), in a form the
// vectoriser takes as plain arithmetic.
inline bool finite(double v) { return v - v == 0.0; }

// Start parameter at the vertex plane: 0 for a ray already there.
inline double vertex_plane_t(double z, double dz) {
  const double d = std::fabs(dz) < 1e-15 ? 1e-15 : dz;
  const double t = -z / d;
  return z == 0.0 ? 0.0 : t;
}

// Closed-form intersection with c(x² + y² + (1+k)z²) − 2z = 0 on the branch
// through the vertex, for every ray of the block. A valid ray gets its hit;
// one the closed form cannot decide (no real root, near the conic's edge, a
// ray almost parallel to a plane) is flagged for Newton and, like every lost
// ray, keeps the vertex-plane start. Answers the number of flagged rays.
template <bool kFlat, bool kAtVertexPlane>
LUMIC_VECTOR_CLONES std::size_t conic_hits(std::size_t n, const double* __restrict x,
                                           const double* __restrict y, const double* __restrict z,
                                           const double* __restrict dx,
                                           const double* __restrict dy,
                                           const double* __restrict dz,
                                           const std::uint8_t* __restrict valid,
                                           double* __restrict t, std::uint8_t* __restrict newton,
                                           double c, double ck) {
  std::size_t flagged = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const double Z = z[j];
    const double DZ = dz[j];
    // Every ray at the vertex plane (the usual case after a transfer) saves a division.
    const double t0 = kAtVertexPlane ? 0.0 : vertex_plane_t(Z, DZ);
    bool ok;
    double hit;
    if constexpr (kFlat) {
      ok = !(std::fabs(DZ) < 1e-15);
      hit = t0;
    } else {
      const double X = x[j], Y = y[j], DX = dx[j], DY = dy[j];
      const double a = c * (DX * DX + DY * DY) + ck * DZ * DZ;
      const double b = c * (X * DX + Y * DY) + ck * Z * DZ - DZ;  // half the linear term
      const double cc = c * (X * X + Y * Y) + ck * Z * Z - 2.0 * Z;
      const double disc = b * b - a * cc;
      const bool real = disc >= 0.0;
      const double q = -(b + std::copysign(std::sqrt(real ? disc : 0.0), b));
      // On the vertex branch 1 − c(1+k)z = √q ≥ 0; too close to 0 is left to Newton.
      const double r1 = cc / q;
      const double t1 = q != 0.0 ? r1 : kInfinity;
      const double w1 = 1.0 - ck * (Z + t1 * DZ);
      const bool ok1 = finite(t1) & (w1 >= 0.0) & (w1 * w1 >= kClosedFormMinQ);
      // Roots cc/q and q/a; the first is the near one for rays crossing the
      // vertex plane, so the second is only taken when it lies nearer t0.
      const double t2 = q / a;
      const double w2 = 1.0 - ck * (Z + t2 * DZ);
      const bool ok2 = finite(t2) & (w2 >= 0.0) & (w2 * w2 >= kClosedFormMinQ);
      const bool nearer = (!ok1) | (std::fabs(q - a * t0) < std::fabs(a) * std::fabs(t1 - t0));
      const bool use2 = (a != 0.0) & nearer & ok2;
      ok = real & (use2 | ok1);
      hit = use2 ? t2 : t1;
    }
    const bool alive = valid[j] != 0;
    t[j] = (alive & ok) ? hit : t0;
    const bool flag = alive & !ok;
    newton[j] = flag;
    flagged += flag;
  }
  return flagged;
}

LUMIC_VECTOR_CLONES bool all_at_vertex_plane(std::size_t n, const double* __restrict z) {
  bool off = false;
  for (std::size_t j = 0; j < n; ++j) off |= z[j] != 0.0;
  return !off;
}

// Moves every ray to its intersection, loses the valid ones whose point is not
// finite or lies outside the clear aperture, and (but for `shape`) writes the
// unit normals there. Answers how many rays lie beyond a sphere's edge, where
// the normal takes the shape's general form.
template <NormalKind kKind>
LUMIC_VECTOR_CLONES std::size_t move_to_surface(
    std::size_t n, double* __restrict x, double* __restrict y, double* __restrict z,
    const double* __restrict dx, const double* __restrict dy, const double* __restrict dz,
    const double* __restrict t, std::uint8_t* __restrict valid, double* __restrict nx,
    double* __restrict ny, double* __restrict nz, bool clip, double clip_radius_sq, double c,
    double k) {
  std::size_t beyond_edge = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const double T = t[j];
    const double px = x[j] + T * dx[j];
    const double py = y[j] + T * dy[j];
    const double pz = z[j] + T * dz[j];
    const double s = px * px + py * py;
    // A point that is not finite (a ray sent to infinity by an infinite
    // thickness, say) is no intersection either.
    // (Bitwise operators: short-circuit ones would be branches to the vectoriser.)
    const bool lost = (!(finite(T) & finite(px) & finite(py))) | (clip & (s > clip_radius_sq));
    valid[j] = static_cast<std::uint8_t>((valid[j] != 0) & !lost);
    x[j] = px;
    y[j] = py;
    z[j] = pz;
    if constexpr (kKind == NormalKind::plane) {
      nx[j] = 0.0;
      ny[j] = 0.0;
      nz[j] = 1.0;
    } else if constexpr (kKind == NormalKind::sphere) {
      // (−cx, −cy, √(1 − c²s)) is already of unit length on the sphere.
      const double q = 1.0 - c * c * s;
      nx[j] = -c * px;
      ny[j] = -c * py;
      nz[j] = std::sqrt(q >= kSphereEdgeQ ? q : 1.0);
      beyond_edge += !(q >= kSphereEdgeQ);
    } else if constexpr (kKind == NormalKind::conic) {
      double q = 1.0 - (1.0 + k) * c * c * s;
      q = q < kSphereEdgeQ ? kSphereEdgeQ : q;
      const double factor = c / std::sqrt(q);
      const double gx = factor * px;
      const double gy = factor * py;
      const double inv = 1.0 / std::sqrt(gx * gx + gy * gy + 1.0);
      nx[j] = -gx * inv;
      ny[j] = -gy * inv;
      nz[j] = inv;
    }
  }
  return beyond_edge;
}

// Refraction with a vector Snell's law by the index ratio μ of each ray, or
// reflection; then, unless the surface is the last, the transfer to the next
// vertex plane. Lost rays keep their direction and place (a mirror reflects
// them all, as its records have always shown).
template <bool kMirror, bool kTransfer>
LUMIC_VECTOR_CLONES void leave_surface(std::size_t n, double* __restrict x, double* __restrict y,
                                       double* __restrict z, double* __restrict dx,
                                       double* __restrict dy, double* __restrict dz,
                                       std::uint8_t* __restrict valid,
                                       const double* __restrict nx, const double* __restrict ny,
                                       const double* __restrict nz, const double* __restrict mu,
                                       double thick) {
  for (std::size_t j = 0; j < n; ++j) {
    double DX = dx[j], DY = dy[j], DZ = dz[j];
    const double NX = nx[j], NY = ny[j], NZ = nz[j];
    bool alive = valid[j] != 0;
    const double c = DX * NX + DY * NY + DZ * NZ;
    if constexpr (kMirror) {
      DX -= 2.0 * c * NX;
      DY -= 2.0 * c * NY;
      DZ -= 2.0 * c * NZ;
    } else {
      // Light travelling towards −z: turn the normal along the ray.
      const double sign = c < 0.0 ? -1.0 : 1.0;
      const double ca = c < 0.0 ? -c : c;
      const double m = mu[j];
      const double k = 1.0 - m * m * (1.0 - ca * ca);
      const bool tir = k < 0.0;  // total internal reflection
      const double g = (std::sqrt(tir ? 0.0 : k) - m * ca) * sign;
      const double ox = m * DX + g * NX;
      const double oy = m * DY + g * NY;
      const double oz = m * DZ + g * NZ;
      // Normalised again although unit in exact arithmetic: the optical path
      // lengths built on these directions are compared in waves, where the
      // last bit of a direction shows.
      const double inv = 1.0 / std::sqrt(ox * ox + oy * oy + oz * oz);
      const bool turn = alive & !tir;
      DX = turn ? ox * inv : DX;
      DY = turn ? oy * inv : DY;
      DZ = turn ? oz * inv : DZ;
      alive = turn;
      valid[j] = static_cast<std::uint8_t>(alive);
    }
    dx[j] = DX;
    dy[j] = DY;
    dz[j] = DZ;
    if constexpr (kTransfer) {
      const double d = std::fabs(DZ) < 1e-10 ? 1e-10 : DZ;
      const double s = (thick - z[j]) / d;
      x[j] = alive ? x[j] + s * DX : x[j];
      y[j] = alive ? y[j] + s * DY : y[j];
      z[j] = alive ? 0.0 : z[j];
    }
  }
}

class BlockTracer {
 public:
  BlockTracer(const TracedSystem& system, const std::vector<SurfacePlan>& plans,
              const SurfaceColumns& columns, const RayBundle& bundle,
              std::vector<SurfaceTrace>& out)
      : system_(system), plans_(plans), columns_(columns), bundle_(bundle), out_(out) {}

  void run(Workspace& w, std::size_t begin, std::size_t end) const {
    const std::size_t n = end - begin;
    load(w, begin, n);
    for (std::size_t i = 0; i < plans_.size(); ++i) trace_surface(w, i, begin, n);
  }

 private:
  void load(Workspace& w, std::size_t begin, std::size_t n) const {
    const auto copy = [&](const std::vector<double>& from, std::vector<double>& to) {
      std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(begin), n, to.begin());
    };
    copy(bundle_.x, w.x);
    copy(bundle_.y, w.y);
    copy(bundle_.z, w.z);
    copy(bundle_.dx, w.dx);
    copy(bundle_.dy, w.dy);
    copy(bundle_.dz, w.dz);
    copy(bundle_.wavelength, w.wl);
    std::copy_n(bundle_.valid.begin() + static_cast<std::ptrdiff_t>(begin), n, w.valid.begin());
    for (std::size_t j = 0; j < n; ++j) w.valid[j] = w.valid[j] == 1 ? 1 : 0;
    w.one_wavelength = std::all_of(w.wl.begin(), w.wl.begin() + static_cast<std::ptrdiff_t>(n),
                                   [&](double v) { return v == w.wl[0]; });
    // Object space.
    if (system_.object_medium) {
      double last_wl = std::numeric_limits<double>::quiet_NaN();
      double last_n = 1.0;
      for (std::size_t j = 0; j < n; ++j) {
        if (w.wl[j] != last_wl) {
          last_wl = w.wl[j];
          last_n = sellmeier_index(*system_.object_medium, last_wl);
        }
        w.n_before[j] = last_n;
      }
    } else {
      std::fill_n(w.n_before.begin(), n, 1.0);
    }
  }

  void trace_surface(Workspace& w, std::size_t i, std::size_t begin, std::size_t n) const {
    const SurfacePlan& plan = plans_[i];
    double* x = w.x.data();
    double* y = w.y.data();
    double* z = w.z.data();
    double* dx = w.dx.data();
    double* dy = w.dy.data();
    double* dz = w.dz.data();
    double* t = w.t.data();
    double* nx = w.nx.data();
    double* ny = w.ny.data();
    double* nz = w.nz.data();
    std::uint8_t* valid = w.valid.data();
    const SystemSurface& surf = *plan.surface;

    // 1. Into the surface's displaced frame.
    if (plan.transformed) {
      for (std::size_t j = 0; j < n; ++j) {
        if (!valid[j]) continue;
        x[j] -= surf.decenter_x;
        y[j] -= surf.decenter_y;
        if (surf.tilt_x != 0.0) {
          rotate_x(y[j], z[j], plan.cos_a, plan.sin_a);
          rotate_x(dy[j], dz[j], plan.cos_a, plan.sin_a);
        }
        if (surf.tilt_y != 0.0) {
          rotate_y(x[j], z[j], plan.cos_b, plan.sin_b);
          rotate_y(dx[j], dz[j], plan.cos_b, plan.sin_b);
        }
      }
    }

    // 2. Intersection: closed form where the shape allows, Newton for the rest,
    //    each starting from the vertex plane.
    std::uint8_t* flagged = w.flagged.data();
    std::size_t newton_count = 0;
    if (plan.conic) {
      const double c = plan.conic->c;
      const double ck = c * (1.0 + plan.conic->k);
      const auto hits = [&](auto flat, auto at_vertex) {
        return conic_hits<decltype(flat)::value, decltype(at_vertex)::value>(
            n, x, y, z, dx, dy, dz, valid, t, flagged, c, ck);
      };
      using Yes = std::true_type;
      using No = std::false_type;
      const bool at_vertex = all_at_vertex_plane(n, z);
      const std::size_t count = c == 0.0   ? (at_vertex ? hits(Yes{}, Yes{}) : hits(Yes{}, No{}))
                                : at_vertex ? hits(No{}, Yes{})
                                            : hits(No{}, No{});
      if (count > 0) {
        std::uint32_t* newton = w.newton.data();
        for (std::size_t j = 0; j < n; ++j)
          if (flagged[j]) newton[newton_count++] = static_cast<std::uint32_t>(j);
      }
    } else {
      std::uint32_t* newton = w.newton.data();
      for (std::size_t j = 0; j < n; ++j) {
        t[j] = vertex_plane_t(z[j], dz[j]);
        if (valid[j]) newton[newton_count++] = static_cast<std::uint32_t>(j);
      }
    }
    if (newton_count > 0) {
      w.reserve(n, true);  // only a conic's rare fall-back gets here unprepared
      newton_intersect(w, *plan.shape, newton_count);
    }

    // 3. To the surface, aperture test and normals.
    const double c = plan.conic ? plan.conic->c : 0.0;
    const double k = plan.conic ? plan.conic->k : 0.0;
    const auto move = [&](auto kind) {
      return move_to_surface<decltype(kind)::value>(n, x, y, z, dx, dy, dz, t, valid, nx, ny, nz,
                                                    plan.clip, plan.clip_radius_sq, c, k);
    };
    switch (plan.normals) {
      case NormalKind::plane: move(std::integral_constant<NormalKind, NormalKind::plane>{}); break;
      case NormalKind::conic: move(std::integral_constant<NormalKind, NormalKind::conic>{}); break;
      case NormalKind::sphere:
        if (move(std::integral_constant<NormalKind, NormalKind::sphere>{}) > 0) {
          for (std::size_t j = 0; j < n; ++j) {
            if (1.0 - c * c * (x[j] * x[j] + y[j] * y[j]) >= kSphereEdgeQ) continue;
            const Vec3 v = plan.shape->normal(x[j], y[j]);
            nx[j] = v.x;
            ny[j] = v.y;
            nz[j] = v.z;
          }
        }
        break;
      case NormalKind::shape:
        move(std::integral_constant<NormalKind, NormalKind::shape>{});
        plan.shape->normal_many({x, n}, {y, n}, {nx, n}, {ny, n}, {nz, n});
        break;
    }

    // 4. Record, where the caller keeps this surface.
    if (plan.record) record(w, i, begin, n);

    // 5. Reflect or refract, then on to the next vertex plane.
    const bool transfer = !plan.last && !plan.transformed;
    if (surf.is_mirror) {
      if (transfer)
        leave_surface<true, true>(n, x, y, z, dx, dy, dz, valid, nx, ny, nz, nullptr, surf.thick);
      else
        leave_surface<true, false>(n, x, y, z, dx, dy, dz, valid, nx, ny, nz, nullptr, 0.0);
      std::fill_n(w.n_before.begin(), n, 1.0);  // air after a mirror
    } else if (!plan.last) {
      double* n1 = w.n_before.data();
      double* n2 = w.n_after.data();
      double* mu = w.mu.data();
      sellmeier_many(columns_, i, {w.wl.data(), n}, {n2, n});
      if (w.one_wavelength) {
        std::fill_n(mu, n, n1[0] / n2[0]);
      } else {
        for (std::size_t j = 0; j < n; ++j) mu[j] = n1[j] / n2[j];
      }
      if (transfer)
        leave_surface<false, true>(n, x, y, z, dx, dy, dz, valid, nx, ny, nz, mu, surf.thick);
      else
        leave_surface<false, false>(n, x, y, z, dx, dy, dz, valid, nx, ny, nz, mu, 0.0);
      std::swap(w.n_before, w.n_after);
    }
    if (plan.last || transfer) return;

    // 6. Back to the system frame, then to the next vertex plane.
    for (std::size_t j = 0; j < n; ++j) {
      if (!valid[j]) continue;
      if (surf.tilt_y != 0.0) {
        rotate_y(x[j], z[j], plan.cos_b, -plan.sin_b);
        rotate_y(dx[j], dz[j], plan.cos_b, -plan.sin_b);
      }
      if (surf.tilt_x != 0.0) {
        rotate_x(y[j], z[j], plan.cos_a, -plan.sin_a);
        rotate_x(dy[j], dz[j], plan.cos_a, -plan.sin_a);
      }
      x[j] += surf.decenter_x;
      y[j] += surf.decenter_y;
      const double d = std::fabs(dz[j]) < 1e-10 ? 1e-10 : dz[j];
      const double s = (surf.thick - z[j]) / d;
      x[j] += s * dx[j];
      y[j] += s * dy[j];
      z[j] = 0.0;
    }
  }

  // Newton's method on f(t) = z + t·dz − sag(x + t·dx, y + t·dy) for the listed
  // rays, each until its own step settles; then the residual test. A ray that
  // settles beyond the rim of the surface, where the sag is only a stand-in,
  // has no real intersection: it is lost there.
  void newton_intersect(Workspace& w, const Shape& shape, std::size_t count) const {
    const double* x = w.x.data();
    const double* y = w.y.data();
    const double* z = w.z.data();
    const double* dx = w.dx.data();
    const double* dy = w.dy.data();
    const double* dz = w.dz.data();
    double* t = w.t.data();
    const std::uint32_t* list = w.newton.data();
    std::uint32_t* active = w.active.data();
    double* qx = w.qx.data();
    double* qy = w.qy.data();
    double* qs = w.qsag.data();
    std::copy_n(list, count, active);
    std::size_t m = count;
    for (int pass = 0; pass < kMaxNewtonPasses && m > 0; ++pass) {
      for (std::size_t a = 0; a < m; ++a) {
        const std::uint32_t j = active[a];
        const double px = x[j] + t[j] * dx[j];
        const double py = y[j] + t[j] * dy[j];
        qx[a] = px;
        qy[a] = py;
        qx[m + a] = px + kSlopeStep;
        qy[m + a] = py;
        qx[2 * m + a] = px - kSlopeStep;
        qy[2 * m + a] = py;
        qx[3 * m + a] = px;
        qy[3 * m + a] = py + kSlopeStep;
        qx[4 * m + a] = px;
        qy[4 * m + a] = py - kSlopeStep;
      }
      shape.sag_many({qx, 5 * m}, {qy, 5 * m}, {qs, 5 * m});
      std::size_t keep = 0;
      for (std::size_t a = 0; a < m; ++a) {
        const std::uint32_t j = active[a];
        const double f = z[j] + t[j] * dz[j] - qs[a];
        const double gx = (qs[m + a] - qs[2 * m + a]) / (2.0 * kSlopeStep);
        const double gy = (qs[3 * m + a] - qs[4 * m + a]) / (2.0 * kSlopeStep);
        double fp = dz[j] - (dx[j] * gx + dy[j] * gy);
        if (std::fabs(fp) < 1e-12) fp = 1e-12;
        const double step = f / fp;
        t[j] -= step;
        // A step that is not a number counts as settled.
        if (std::fabs(step) > kNewtonTolerance) active[keep++] = j;
      }
      m = keep;
    }
    // Residual test at the final t of every listed ray.
    for (std::size_t a = 0; a < count; ++a) {
      const std::uint32_t j = list[a];
      qx[a] = x[j] + t[j] * dx[j];
      qy[a] = y[j] + t[j] * dy[j];
    }
    shape.sag_many({qx, count}, {qy, count}, {qs, count});
    for (std::size_t a = 0; a < count; ++a) {
      const std::uint32_t j = list[a];
      const double f = z[j] + t[j] * dz[j] - qs[a];
      if (!(std::fabs(f) <= kMaxResidual) || !shape.reaches(qx[a], qy[a])) w.valid[j] = 0;
    }
  }

  // Copies the block's rays into the surface's record: appended when the
  // blocks come in order (no zero-fill of the records first), else written at
  // the block's offset into records already sized.
  void record(const Workspace& w, std::size_t i, std::size_t begin, std::size_t n) const {
    SurfaceTrace& r = out_[i];
    const auto put = [&](const auto& from, auto& to) {
      if (to.size() == begin)
        to.insert(to.end(), from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
      else
        std::copy_n(from.begin(), n, to.begin() + static_cast<std::ptrdiff_t>(begin));
    };
    put(w.x, r.x);
    put(w.y, r.y);
    put(w.z, r.z);
    put(w.dx, r.dx);
    put(w.dy, r.dy);
    put(w.dz, r.dz);
    put(w.valid, r.valid);
  }

  const TracedSystem& system_;
  const std::vector<SurfacePlan>& plans_;
  const SurfaceColumns& columns_;
  const RayBundle& bundle_;
  std::vector<SurfaceTrace>& out_;
};

std::vector<SurfacePlan> plan_surfaces(const TracedSystem& system, const TraceOptions& options) {
  std::vector<SurfacePlan> plans(system.size());
  for (std::size_t i = 0; i < system.size(); ++i) {
    const SystemSurface& s = system.surfaces[i];
    SurfacePlan& p = plans[i];
    p.shape = system.shapes[i].get();
    p.conic = p.shape->conic_profile();
    if (p.conic) {
      // A Standard sphere has its own normal form; a Conic (even when k = 0)
      // takes its slope form, as its point normal does.
      const bool standard = dynamic_cast<const StandardShape*>(p.shape) != nullptr;
      p.normals = p.conic->c == 0.0 && standard ? NormalKind::plane
                  : standard                     ? NormalKind::sphere
                                                 : NormalKind::conic;
    }
    p.surface = &s;
    // A non-number counts as a displacement too.
    p.transformed = !(s.decenter_x == 0.0 && s.decenter_y == 0.0 && s.tilt_x == 0.0 &&
                      s.tilt_y == 0.0);
    p.cos_a = std::cos(s.tilt_x);
    p.sin_a = std::sin(s.tilt_x);
    p.cos_b = std::cos(s.tilt_y);
    p.sin_b = std::sin(s.tilt_y);
    p.last = i + 1 == system.size();
    p.record = p.last || !options.image_record_only;
    p.clip = options.apertures && s.sd > 0.0 && !p.last && !s.is_stop;
    const double r = s.sd + kApertureMargin;
    p.clip_radius_sq = r * r;
  }
  return plans;
}

}  // namespace

const char* trace_kernel_path() {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("x86-64-v4")) return "x86-64-v4 (AVX-512)";
  if (__builtin_cpu_supports("avx2")) return "AVX2";
  return "baseline x86-64";
#else
  return "portable";
#endif
}

void SurfaceTrace::reserve(std::size_t n) {
  for (auto* v : {&x, &y, &z, &dx, &dy, &dz}) v->reserve(n);
  valid.reserve(n);
}

void SurfaceTrace::size_for_overwrite(std::size_t n) {
  for (auto* v : {&x, &y, &z, &dx, &dy, &dz}) v->resize(n);
  valid.resize(n);
}

struct TraceBuffers::Workspaces {
  Workspace serial;
  // One per thread of the pool, made on the first parallel trace.
  std::unique_ptr<tbb::enumerable_thread_specific<Workspace>> threads;

  // Traces into `out`, emptied first with its memory kept.
  void trace(const TracedSystem& system, const RayBundle& bundle, const TraceOptions& options,
             std::vector<SurfaceTrace>& out);
};

void TraceBuffers::Workspaces::trace(const TracedSystem& system, const RayBundle& bundle,
                                     const TraceOptions& options, std::vector<SurfaceTrace>& out) {
  out.resize(system.size());
  for (SurfaceTrace& record : out) record.size_for_overwrite(0);
  const std::size_t n = bundle.size();
  if (system.size() == 0 || n == 0) return;

  const std::vector<SurfacePlan> plans = plan_surfaces(system, options);
  const SurfaceColumns columns = surface_columns(system.surfaces);
  const BlockTracer tracer(system, plans, columns, bundle, out);
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  const std::size_t block_rays = std::min(n, kBlock);
  bool newton_shapes = false;
  for (const SurfacePlan& p : plans) newton_shapes = newton_shapes || !p.conic;

  if (options.parallel && blocks > 1) {
    // The records are sized, not filled: every block writes all its rays.
    for (std::size_t i = 0; i < out.size(); ++i)
      if (plans[i].record) out[i].size_for_overwrite(n);
    if (!threads) threads = std::make_unique<tbb::enumerable_thread_specific<Workspace>>();
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, blocks, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          Workspace& w = threads->local();
          w.reserve(block_rays, newton_shapes);
          for (std::size_t b = range.begin(); b != range.end(); ++b)
            tracer.run(w, b * kBlock, std::min(n, (b + 1) * kBlock));
        },
        tbb::simple_partitioner());
  } else {
    for (std::size_t i = 0; i < out.size(); ++i)
      if (plans[i].record) out[i].reserve(n);
    serial.reserve(block_rays, newton_shapes);
    for (std::size_t b = 0; b < blocks; ++b) tracer.run(serial, b * kBlock, std::min(n, (b + 1) * kBlock));
  }
}

TraceBuffers::TraceBuffers() : workspaces_(std::make_unique<Workspaces>()) {}
TraceBuffers::~TraceBuffers() = default;
TraceBuffers::TraceBuffers(TraceBuffers&&) noexcept = default;
TraceBuffers& TraceBuffers::operator=(TraceBuffers&&) noexcept = default;

const std::vector<SurfaceTrace>& trace_bundle(const TracedSystem& system, const RayBundle& bundle,
                                              const TraceOptions& options, TraceBuffers& buffers) {
  buffers.workspaces_->trace(system, bundle, options, buffers.records_);
  return buffers.records_;
}

std::vector<SurfaceTrace> trace_bundle(const TracedSystem& system, const RayBundle& bundle,
                                       const TraceOptions& options) {
  std::vector<SurfaceTrace> out;
  TraceBuffers::Workspaces().trace(system, bundle, options, out);
  return out;
}

}  // namespace lumic
