#include "lumic/trace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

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

// Everything about one surface that the block loop needs, prepared once.
struct SurfacePlan {
  const Shape* shape = nullptr;
  std::optional<ConicProfile> conic;
  const SystemSurface* surface = nullptr;
  bool transformed = false;
  double cos_a = 1.0, sin_a = 0.0, cos_b = 1.0, sin_b = 0.0;
  bool clip = false;
  bool last = false;
  double clip_radius_sq = 0.0;
};

// Working columns of one block, allocated once per thread.
struct Workspace {
  std::vector<double> x, y, z, dx, dy, dz, wl, t, nx, ny, nz, n_before, n_after;
  std::vector<std::uint8_t> valid;
  std::vector<std::uint32_t> newton;   // rays left to the Newton iteration
  std::vector<std::uint32_t> active;   // of those, the ones still iterating
  std::vector<double> qx, qy, qsag;    // sag query columns (5 per Newton ray)

  // Columns for blocks of up to `rays`; the Newton columns only when a
  // surface may need them.
  void reserve(std::size_t rays, bool newton_columns) {
    if (x.size() < rays) {
      for (auto* v : {&x, &y, &z, &dx, &dy, &dz, &wl, &t, &nx, &ny, &nz, &n_before, &n_after})
        v->resize(rays);
      valid.resize(rays);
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

// Closed-form intersection with c(x² + y² + (1+k)z²) − 2z = 0 on the branch
// through the vertex. Returns false when Newton has to decide (no real root,
// near the conic's edge, or a ray almost parallel to a plane).
inline bool conic_intersection(const ConicProfile& p, double x, double y, double z, double dx,
                               double dy, double dz, double t0, double& t_out) {
  if (p.c == 0.0) {
    if (std::fabs(dz) < 1e-15) return false;
    t_out = t0;
    return true;
  }
  const double c = p.c;
  const double ck = c * (1.0 + p.k);
  const double a = c * (dx * dx + dy * dy) + ck * dz * dz;
  const double b = c * (x * dx + y * dy) + ck * z * dz - dz;  // half the linear term
  const double cc = c * (x * x + y * y) + ck * z * z - 2.0 * z;
  const double disc = b * b - a * cc;
  if (!(disc >= 0.0)) return false;
  const double q = -(b + std::copysign(std::sqrt(disc), b));
  // On the vertex branch 1 − c(1+k)z = √q ≥ 0; too close to 0 is left to Newton.
  const auto on_branch = [&](double t) {
    const double w = 1.0 - ck * (z + t * dz);
    return std::isfinite(t) && w >= 0.0 && w * w >= kClosedFormMinQ;
  };
  // Roots cc/q and q/a; the first is the near one for rays crossing the
  // vertex plane, so the second is only divided out when it lies nearer t0.
  const double t1 = q != 0.0 ? cc / q : std::numeric_limits<double>::infinity();
  const bool ok1 = on_branch(t1);
  if (a != 0.0 && (!ok1 || std::fabs(q - a * t0) < std::fabs(a) * std::fabs(t1 - t0))) {
    const double t2 = q / a;
    if (on_branch(t2)) {
      t_out = t2;
      return true;
    }
  }
  if (!ok1) return false;
  t_out = t1;
  return true;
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

    // 2. Start at the vertex plane.
    for (std::size_t j = 0; j < n; ++j) {
      if (z[j] == 0.0) {  // the usual case after a transfer
        t[j] = 0.0;
        continue;
      }
      const double d = std::fabs(dz[j]) < 1e-15 ? 1e-15 : dz[j];
      t[j] = -z[j] / d;
    }

    // 3. Intersection: closed form where the shape allows, Newton for the rest.
    std::size_t newton_count = 0;
    std::uint32_t* newton = w.newton.data();
    if (plan.conic) {
      const ConicProfile profile = *plan.conic;
      for (std::size_t j = 0; j < n; ++j) {
        if (!valid[j]) continue;
        double hit;
        if (conic_intersection(profile, x[j], y[j], z[j], dx[j], dy[j], dz[j], t[j], hit))
          t[j] = hit;
        else
          newton[newton_count++] = static_cast<std::uint32_t>(j);
      }
    } else {
      for (std::size_t j = 0; j < n; ++j)
        if (valid[j]) newton[newton_count++] = static_cast<std::uint32_t>(j);
    }
    if (newton_count > 0) {
      w.reserve(n, true);  // only a conic's rare fall-back gets here unprepared
      newton_intersect(w, *plan.shape, newton_count);
    }

    // 4. Intersection and aperture tests.
    for (std::size_t j = 0; j < n; ++j) {
      if (!valid[j]) continue;
      const double px = x[j] + t[j] * dx[j];
      const double py = y[j] + t[j] * dy[j];
      // A point that is not finite (a ray sent to infinity by an infinite
      // thickness, say) is no intersection either.
      if (!std::isfinite(t[j]) || !std::isfinite(px) || !std::isfinite(py)) {
        valid[j] = 0;
        continue;
      }
      if (plan.clip && px * px + py * py > plan.clip_radius_sq) valid[j] = 0;
    }

    // 5. To the surface.
    for (std::size_t j = 0; j < n; ++j) {
      x[j] += t[j] * dx[j];
      y[j] += t[j] * dy[j];
      z[j] += t[j] * dz[j];
    }

    // 6. Normals.
    const std::span<const double> xs(x, n), ys(y, n);
    double* nx = w.nx.data();
    double* ny = w.ny.data();
    double* nz = w.nz.data();
    plan.shape->normal_many(xs, ys, {nx, n}, {ny, n}, {nz, n});

    // 7. Record.
    record(w, i, begin, n);

    // 8./9. Reflect or refract.
    if (surf.is_mirror) {
      for (std::size_t j = 0; j < n; ++j) {
        const double c = dx[j] * nx[j] + dy[j] * ny[j] + dz[j] * nz[j];
        dx[j] -= 2.0 * c * nx[j];
        dy[j] -= 2.0 * c * ny[j];
        dz[j] -= 2.0 * c * nz[j];
      }
      std::fill_n(w.n_before.begin(), n, 1.0);  // air after a mirror
    } else if (!plan.last) {
      double* n1 = w.n_before.data();
      double* n2 = w.n_after.data();
      sellmeier_many(columns_, i, {w.wl.data(), n}, {n2, n});
      for (std::size_t j = 0; j < n; ++j) {
        if (!valid[j]) continue;
        const double mu = n1[j] / n2[j];
        double c = dx[j] * nx[j] + dy[j] * ny[j] + dz[j] * nz[j];
        double sign = 1.0;
        if (c < 0.0) {  // light travelling towards −z: turn the normal along the ray
          sign = -1.0;
          c = -c;
        }
        const double k = 1.0 - mu * mu * (1.0 - c * c);
        if (k < 0.0) {  // total internal reflection
          valid[j] = 0;
          continue;
        }
        const double g = (std::sqrt(k) - mu * c) * sign;
        const double ox = mu * dx[j] + g * nx[j];
        const double oy = mu * dy[j] + g * ny[j];
        const double oz = mu * dz[j] + g * nz[j];
        const double inv = 1.0 / std::sqrt(ox * ox + oy * oy + oz * oz);
        dx[j] = ox * inv;
        dy[j] = oy * inv;
        dz[j] = oz * inv;
      }
      std::swap(w.n_before, w.n_after);
    }
    if (plan.last) return;

    // 10. Back to the system frame.
    if (plan.transformed) {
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
      }
    }

    // 11. To the next vertex plane.
    const double thick = surf.thick;
    for (std::size_t j = 0; j < n; ++j) {
      if (!valid[j]) continue;
      const double d = std::fabs(dz[j]) < 1e-10 ? 1e-10 : dz[j];
      const double s = (thick - z[j]) / d;
      x[j] += s * dx[j];
      y[j] += s * dy[j];
      z[j] = 0.0;
    }
  }

  // Newton's method on f(t) = z + t·dz − sag(x + t·dx, y + t·dy) for the listed
  // rays, each until its own step settles; then the residual test.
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
      if (!(std::fabs(f) <= kMaxResidual)) w.valid[j] = 0;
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
    p.surface = &s;
    // A non-number counts as a displacement too.
    p.transformed = !(s.decenter_x == 0.0 && s.decenter_y == 0.0 && s.tilt_x == 0.0 &&
                      s.tilt_y == 0.0);
    p.cos_a = std::cos(s.tilt_x);
    p.sin_a = std::sin(s.tilt_x);
    p.cos_b = std::cos(s.tilt_y);
    p.sin_b = std::sin(s.tilt_y);
    p.last = i + 1 == system.size();
    p.clip = options.apertures && s.sd > 0.0 && !p.last && !s.is_stop;
    const double r = s.sd + kApertureMargin;
    p.clip_radius_sq = r * r;
  }
  return plans;
}

}  // namespace

void SurfaceTrace::reserve(std::size_t n) {
  for (auto* v : {&x, &y, &z, &dx, &dy, &dz}) v->reserve(n);
  valid.reserve(n);
}

void SurfaceTrace::resize(std::size_t n) {
  x.resize(n);
  y.resize(n);
  z.resize(n);
  dx.resize(n);
  dy.resize(n);
  dz.resize(n);
  valid.resize(n);
}

std::vector<SurfaceTrace> trace_bundle(const TracedSystem& system, const RayBundle& bundle,
                                       const TraceOptions& options) {
  std::vector<SurfaceTrace> out(system.size());
  const std::size_t n = bundle.size();
  if (system.size() == 0 || n == 0) return out;

  const std::vector<SurfacePlan> plans = plan_surfaces(system, options);
  const SurfaceColumns columns = surface_columns(system.surfaces);
  const BlockTracer tracer(system, plans, columns, bundle, out);
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  const std::size_t block_rays = std::min(n, kBlock);
  bool newton_shapes = false;
  for (const SurfacePlan& p : plans) newton_shapes = newton_shapes || !p.conic;

  if (options.parallel && blocks > 1) {
    // Size the records on the pool too: zero-filling them on one thread would
    // cost as much as the parallel trace itself.
    tbb::parallel_for(std::size_t{0}, out.size() * 7, [&](std::size_t k) {
      SurfaceTrace& r = out[k / 7];
      switch (k % 7) {
        case 0: r.x.resize(n); break;
        case 1: r.y.resize(n); break;
        case 2: r.z.resize(n); break;
        case 3: r.dx.resize(n); break;
        case 4: r.dy.resize(n); break;
        case 5: r.dz.resize(n); break;
        default: r.valid.resize(n); break;
      }
    });
    tbb::enumerable_thread_specific<Workspace> workspaces([&] {
      Workspace w;
      w.reserve(block_rays, newton_shapes);
      return w;
    });
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, blocks, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          Workspace& w = workspaces.local();
          for (std::size_t b = range.begin(); b != range.end(); ++b)
            tracer.run(w, b * kBlock, std::min(n, (b + 1) * kBlock));
        },
        tbb::simple_partitioner());
  } else {
    for (SurfaceTrace& r : out) r.reserve(n);
    Workspace w;
    w.reserve(block_rays, newton_shapes);
    for (std::size_t b = 0; b < blocks; ++b) tracer.run(w, b * kBlock, std::min(n, (b + 1) * kBlock));
  }
  return out;
}

}  // namespace lumic
