#include "lumic/wavefront.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "lumic/bundle.hpp"
#include "lumic/math_constants.hpp"
#include "lumic/paraxial.hpp"
#include "lumic/system.hpp"
#include "lumic/trace.hpp"
#include "lumic/zernike.hpp"

namespace lumic {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Length of (ax, ay, az), negative when it points against (dx, dy, dz).
double signed_length(double ax, double ay, double az, double dx, double dy, double dz) {
  const double length = std::sqrt(ax * ax + ay * ay + az * az);
  return (ax * dx + ay * dy + az * dz) < 0.0 ? -length : length;
}

// Where the line through the entrance-pupil centre along the field direction
// meets the first vertex plane (the pupil lies z_ep behind that plane).
double launch_shift(double z_ep, double sin_field, double cos_field) {
  const double shift = -z_ep * sin_field / cos_field;
  return std::isfinite(shift) ? shift : 0.0;
}

double usable_wavelength(double wavelength_um) {
  return (std::isfinite(wavelength_um) && wavelength_um > 0.0) ? wavelength_um
                                                                : kStandInWavelength;
}

// Normalised pupil coordinate of grid column (or row) `index`: index d - 1,
// d = 2 / (N - 1).
double grid_coordinate(std::size_t index, std::size_t n) {
  const double d = 2.0 / std::max(static_cast<double>(n) - 1.0, 1.0);
  return static_cast<double>(index) * d - 1.0;
}

// Grid index of every sample inside the unit disc, in grid order: the
// samples that get a ray.
std::vector<std::size_t> lit_samples(std::size_t n) {
  std::vector<std::size_t> lit;
  for (std::size_t r = 0; r < n; ++r) {
    const double v = grid_coordinate(r, n);
    for (std::size_t c = 0; c < n; ++c) {
      const double u = grid_coordinate(c, n);
      if (u * u + v * v <= 1.0) lit.push_back(r * n + c);
    }
  }
  return lit;
}

// The image-surface record and the optical path of the ray of every lit
// sample. `launch` makes the rays of a run of lit samples. The rays are
// traced in fixed chunks on the pool, each chunk's paths summed on its own: a
// ray's trace does not depend on its neighbours, so the numbers are those of
// one whole bundle.
struct GridRays {
  SurfaceTrace last;
  std::vector<double> opl;
};

using GridLaunch = std::function<RayBundle(std::span<const std::size_t> samples)>;

GridRays trace_grid(const TracedSystem& system, std::span<const std::size_t> lit,
                    const GridLaunch& launch, std::optional<Vec3> source) {
  const std::size_t chunk_rays = wavefront_chunk_rays(system.surfaces.size());
  const std::size_t rays = lit.size();
  GridRays grid;
  grid.last.size_for_overwrite(rays);  // every chunk writes its rays
  grid.opl.resize(rays);
  // Each thread traces its chunks into one set of records, reused: tracing
  // allocates nothing per chunk (a chunk through thousands of surfaces
  // would allocate and free thousands of columns). A chunk starts no
  // parallel work, so no thread takes up a second chunk while its records
  // are in use.
  tbb::enumerable_thread_specific<TraceBuffers> buffers;
  tbb::parallel_for(std::size_t{0}, (rays + chunk_rays - 1) / chunk_rays, [&](std::size_t chunk) {
    const std::size_t begin = chunk * chunk_rays, count = std::min(chunk_rays, rays - begin);
    const RayBundle bundle = launch(lit.subspan(begin, count));
    const auto& traces = trace_bundle(system, bundle, TraceOptions{}, buffers.local());
    const std::vector<double> opl = optical_path_lengths(system, bundle, traces, source);
    const SurfaceTrace& last = traces.back();
    const auto place = [&](const auto& from, auto& to) {
      std::copy(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(count),
                to.begin() + static_cast<std::ptrdiff_t>(begin));
    };
    place(last.x, grid.last.x);
    place(last.y, grid.last.y);
    place(last.z, grid.last.z);
    place(last.dx, grid.last.dx);
    place(last.dy, grid.last.dy);
    place(last.dz, grid.last.dz);
    place(last.valid, grid.last.valid);
    place(opl, grid.opl);
  });
  return grid;
}

// The stop's vertex in the frame of the last vertex: the reference sphere of
// an object at infinity passes (about) through the stop.
Vec3 stop_vertex(const TracedSystem& system) {
  double total_thick = 0.0, before_stop = 0.0;
  bool stop_seen = false;
  for (const SystemSurface& s : system.surfaces) {
    if (s.is_stop) stop_seen = true;
    if (!stop_seen) before_stop += s.thick;
    total_thick += s.thick;
  }
  const double d_s = total_thick - (stop_seen ? before_stop : 0.0);
  return {0.0, 0.0, -d_s};
}

// How one field's rays start: the grid rays, the chief ray, the point they
// all leave (none for an object at infinity) and the pupil point the
// reference sphere passes through (in the frame of the last vertex).
struct FieldLaunch {
  GridLaunch grid;
  RayBundle chief;
  std::optional<Vec3> source;
  Vec3 pupil;
};

PupilWavefront wavefront_of(const TracedSystem& system, std::size_t n, double wavelength,
                            ZernikeFit fit, const std::function<FieldLaunch()>& make_launch);

// Mean direction of the rays for which `take(j)` holds ((0, 0, 1) for none).
template <class Take>
Vec3 mean_direction(const SurfaceTrace& last, const Take& take) {
  Vec3 sum;
  for (std::size_t j = 0; j < last.size(); ++j) {
    if (!take(j)) continue;
    sum.x += last.dx[j];
    sum.y += last.dy[j];
    sum.z += last.dz[j];
  }
  if (sum.x == 0.0 && sum.y == 0.0 && sum.z == 0.0) return {0.0, 0.0, 1.0};
  return sum;
}

}  // namespace

double max_phase_step(std::span<const double> opd, std::size_t n) {
  if (opd.size() < n * n) return 0.0;
  double largest = 0.0;
  const auto step = [&](double a, double b) {
    const double d = std::abs(a - b);
    if (std::isfinite(d) && d > largest) largest = d;  // a NaN neighbour counts not
  };
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) {
      const double w = opd[r * n + c];
      if (c + 1 < n) step(w, opd[r * n + c + 1]);
      if (r + 1 < n) step(w, opd[(r + 1) * n + c]);
    }
  return largest;
}

bool phase_undersampled(std::span<const double> opd, std::size_t n) {
  return max_phase_step(opd, n) > kMaxStepWaves;
}

PupilWavefront resolved_wavefront(std::size_t n,
                                  const std::function<PupilWavefront(std::size_t)>& trace) {
  PupilWavefront w = trace(n);
  if (!w.undersampled || n < 2 || n >= kMaxPupilGrid) return w;
  const std::size_t finest = (finest_resolved_grid(n) - 1) / (n - 1);
  std::size_t k = 1;
  double step = max_phase_step(w.opd, n);
  while (step > kMaxStepWaves && k < finest) {
    // A smooth wavefront's steps shrink as the spacing does. A finer grid
    // reaches closer to the rim, where the steps are steepest: where even the
    // finest grid would not keep them a tenth below the limit it is not
    // traced; otherwise aim a fifth below.
    const double needed = static_cast<double>(k) * step / kMaxStepWaves;
    if (1.1 * needed > static_cast<double>(finest)) break;
    k = std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(needed / 0.8)), k + 1, finest);
    w = trace(k * (n - 1) + 1);
    step = max_phase_step(w.opd, w.grid_size);
  }
  return w;
}

std::size_t wavefront_chunk_rays(std::size_t surfaces) {
  const std::size_t per_ray = std::max<std::size_t>(surfaces, 1) * kRayRecordBytes;
  return std::clamp<std::size_t>(kWavefrontChunkBytes / per_ray, 1, kWavefrontChunk);
}

std::size_t finest_resolved_grid(std::size_t n) {
  if (n < 2 || n >= kMaxPupilGrid) return n;
  return (kMaxPupilGrid - 1) / (n - 1) * (n - 1) + 1;
}

PupilWavefront subsampled(const PupilWavefront& fine, std::size_t m) {
  const std::size_t n = fine.grid_size;
  if (m < 2 || n <= m || (n - 1) % (m - 1) != 0) return fine;
  const std::size_t k = (n - 1) / (m - 1);
  PupilWavefront out;
  out.opd.resize(m * m);
  for (std::size_t r = 0; r < m; ++r)
    for (std::size_t c = 0; c < m; ++c) out.opd[r * m + c] = fine.opd[(r * k) * n + c * k];
  for (std::size_t c = 0; c < m; ++c) out.x_norm.push_back(grid_coordinate(c, m));
  out.y_norm = out.x_norm;
  out.zernike_coefficients = fine.zernike_coefficients;
  out.zernike_names = fine.zernike_names;
  out.grid_size = m;
  out.wavelength = fine.wavelength;
  out.rms = fine.rms;
  out.pv = fine.pv;
  out.undersampled = fine.undersampled;
  return out;
}

std::vector<double> finite_opd_values(std::span<const double> values) {
  std::vector<double> out;
  out.reserve(values.size());
  for (double value : values)
    if (std::isfinite(value)) out.push_back(value);
  return out;
}

std::vector<double> optical_path_lengths(const TracedSystem& system, const RayBundle& bundle,
                                         std::span<const SurfaceTrace> traces,
                                         std::optional<Vec3> source) {
  const std::size_t rays = bundle.size();
  std::vector<double> opl(rays, kNaN);
  if (traces.empty() || rays == 0) return opl;
  kestrum::charge(system.run, kPathWork * static_cast<double>(rays * traces.size()));
  const std::vector<double> index =
      medium_indices(system, bundle.wavelength.empty() ? kStandInWavelength : bundle.wavelength[0]);
  const auto n_of = [&](std::size_t i) { return i < index.size() ? index[i] : 1.0; };

  const SurfaceTrace& first = traces[0];
  for (std::size_t i = 0; i < rays && i < first.size(); ++i) {
    if (!first.valid[i]) continue;
    const double dx = bundle.dx[i], dy = bundle.dy[i], dz = bundle.dz[i];
    if (source) {
      opl[i] = n_of(0) * signed_length(first.x[i] - source->x, first.y[i] - source->y,
                                       first.z[i] - source->z, dx, dy, dz);
      continue;
    }
    const double ax = first.x[i] - bundle.x[i], ay = first.y[i] - bundle.y[i],
                 az = first.z[i] - bundle.z[i];
    // From the plane through the first vertex perpendicular to the incoming
    // direction, not from the start plane.
    const double to_start = bundle.x[i] * dx + bundle.y[i] * dy + bundle.z[i] * dz;
    opl[i] = n_of(0) * (signed_length(ax, ay, az, dx, dy, dz) + to_start);
  }
  // Every segment of every ray, without a branch per ray: a ray lost on the
  // way keeps summing whatever its records hold and is set NaN at the end.
  std::vector<std::uint8_t> arrived(rays);
  for (std::size_t i = 0; i < rays; ++i) arrived[i] = std::isnan(opl[i]) ? 0 : 1;
  for (std::size_t j = 0; j + 1 < traces.size(); ++j) {
    const SurfaceTrace& a = traces[j];
    const SurfaceTrace& b = traces[j + 1];
    const double thick = j < system.surfaces.size() ? system.surfaces[j].thick : 0.0;
    const double n = n_of(j + 1);
    const std::size_t both = std::min({rays, a.size(), b.size()});
    for (std::size_t i = both; i < rays; ++i) arrived[i] = 0;
    for (std::size_t i = 0; i < both; ++i) {
      arrived[i] &= a.valid[i] & b.valid[i];
      opl[i] += n * signed_length(b.x[i] - a.x[i], b.y[i] - a.y[i], b.z[i] + thick - a.z[i],
                                  b.dx[i], b.dy[i], b.dz[i]);
    }
  }
  for (std::size_t i = 0; i < rays; ++i)
    if (!arrived[i]) opl[i] = kNaN;
  return opl;
}

std::vector<double> reference_sphere_path(const SurfaceTrace& last, Vec3 centre, double radius,
                                          double index, PupilSide side) {
  if (!(radius >= 1e-6)) radius = 1e-6;
  const double sign = side == PupilSide::behind_image ? 1.0 : -1.0;
  std::vector<double> path(last.size(), sign * index * radius);
  // Each ray on its own: blocks of rays on the pool.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, last.size(), 512),
                    [&](const tbb::blocked_range<std::size_t>& rays) {
    for (std::size_t i = rays.begin(); i != rays.end(); ++i) {
      if (!last.valid[i]) {
        path[i] = kNaN;
        continue;
      }
      // |p + t d - centre| = radius, t along the ray: a t² + 2 h t + c = 0.
      const double ex = last.x[i] - centre.x, ey = last.y[i] - centre.y,
                   ez = last.z[i] - centre.z;
      const double dx = last.dx[i], dy = last.dy[i], dz = last.dz[i];
      const double a = dx * dx + dy * dy + dz * dz;
      const double h = dx * ex + dy * ey + dz * ez;
      const double c = ex * ex + ey * ey + ez * ez - radius * radius;
      const double disc = h * h - a * c;
      if (!(disc >= 0.0)) continue;
      // The root on the pupil's side: the nearer one back along the ray, or
      // the farther one ahead.
      const double t = (-h + sign * std::sqrt(disc)) / a;
      if (std::isfinite(t)) path[i] = index * t;
    }
  });
  return path;
}

PupilWavefront compute_wavefront(const TracedSystem& system, std::size_t n, double pupil_radius,
                                 double field_deg, double wavelength_um, ZernikeFit fit) {
  const double wavelength = usable_wavelength(wavelength_um);
  return wavefront_of(system, n, wavelength, fit, [&] {
    // Each ray starts in the first vertex plane on the line through its pupil
    // point (R u, R v, z_ep) along the field direction.
    const double z_ep = entrance_pupil_z(system, wavelength);
    const double theta = field_deg * kDegToRad;
    const double s = std::sin(theta), k = std::cos(theta);
    const double shift = launch_shift(z_ep, s, k);
    FieldLaunch launch;
    launch.grid = [=](std::span<const std::size_t> samples) {
      RayBundle bundle;
      bundle.resize(samples.size());
      for (std::size_t j = 0; j < samples.size(); ++j) {
        const std::size_t i = samples[j];
        set_collimated_ray(bundle, j, pupil_radius * grid_coordinate(i % n, n),
                           pupil_radius * grid_coordinate(i / n, n) + shift, s, k, wavelength);
      }
      return bundle;
    };
    launch.chief.resize(1);
    set_collimated_ray(launch.chief, 0, 0.0, shift, s, k, wavelength);
    launch.pupil = stop_vertex(system);
    return launch;
  });
}

PupilWavefront compute_wavefront(const TracedSystem& system, std::size_t n, const ObjectCone& cone,
                                 double wavelength_um, ZernikeFit fit) {
  const double wavelength = usable_wavelength(wavelength_um);
  return wavefront_of(system, n, wavelength, fit, [&] {
    // The grid fills the object point's cone as the spot diagram's rays do,
    // and the cone's central ray is the chief ray.
    FieldLaunch launch;
    launch.grid = [&system, n, cone, wavelength](std::span<const std::size_t> samples) {
      PupilPoints points;
      points.x.reserve(samples.size());
      points.y.reserve(samples.size());
      for (std::size_t i : samples) {
        points.x.push_back(grid_coordinate(i % n, n));
        points.y.push_back(grid_coordinate(i / n, n));
      }
      return object_point_bundle(system, points, cone.height, cone.distance, cone.na, wavelength);
    };
    launch.chief = object_point_bundle(system, PupilPoints{{0.0}, {0.0}, {}}, cone.height,
                                       cone.distance, cone.na, wavelength);
    launch.source = Vec3{0.0, cone.height, -cone.distance};
    // The reference sphere passes through the exit pupil (the stop where
    // that lies at infinity), before or behind the image.
    const double z_xp = exit_pupil_z(system, wavelength);
    launch.pupil = std::isfinite(z_xp) ? Vec3{0.0, 0.0, z_xp} : stop_vertex(system);
    return launch;
  });
}

namespace {

PupilWavefront wavefront_of(const TracedSystem& system, std::size_t n, double wavelength,
                            ZernikeFit fit, const std::function<FieldLaunch()>& make_launch) {
  PupilWavefront result;
  result.grid_size = n;
  result.wavelength = wavelength;
  result.opd.assign(n * n, kNaN);
  for (std::size_t k = 0; k < n; ++k) result.x_norm.push_back(grid_coordinate(k, n));
  result.y_norm = result.x_norm;
  for (std::size_t j = 0; j < ZERNIKE_FIT_TERMS; ++j)
    result.zernike_names.emplace_back(ZERNIKE_NAMES[j]);
  result.zernike_coefficients.assign(ZERNIKE_FIT_TERMS, 0.0);
  if (system.size() == 0 || n == 0) return result;

  const FieldLaunch launch = make_launch();
  const RayBundle& chief = launch.chief;
  const auto chief_traces = trace_bundle(system, chief);
  if (chief_traces.empty()) return result;
  // Ray j is grid sample lit[j].
  const std::vector<std::size_t> lit = lit_samples(n);
  const GridRays grid = trace_grid(system, lit, launch.grid, launch.source);
  const std::vector<double>& opl = grid.opl;
  const SurfaceTrace& last = grid.last;
  const std::vector<double> index = medium_indices(system, wavelength);
  const double n_image = index.empty() ? 1.0 : index.back();

  const double chief_opl = optical_path_lengths(system, chief, chief_traces, launch.source)[0];
  const SurfaceTrace& chief_last = chief_traces.back();
  const bool chief_arrived = chief_last.size() == 1 && chief_last.valid[0] && std::isfinite(chief_opl);

  const std::size_t rays = lit.size();
  const auto arrived = [&](std::size_t j) { return last.valid[j] && std::isfinite(opl[j]); };
  Vec3 centre;
  if (chief_arrived) {
    centre = {chief_last.x[0], chief_last.y[0], chief_last.z[0]};
  } else {
    // No chief ray: centre on the mean image point of the arrived rays.
    std::size_t count = 0;
    for (std::size_t j = 0; j < rays; ++j) {
      if (!arrived(j)) continue;
      centre.x += last.x[j];
      centre.y += last.y[j];
      centre.z += last.z[j];
      ++count;
    }
    if (count > 0) centre = {centre.x / count, centre.y / count, centre.z / count};
  }

  // The sphere about the image point through the pupil point, met on the
  // pupil's side: back along the light when the pupil lies before the image,
  // ahead when it lies behind it.
  const Vec3 to_pupil{launch.pupil.x - centre.x, launch.pupil.y - centre.y,
                      launch.pupil.z - centre.z};
  const double radius =
      std::sqrt(to_pupil.x * to_pupil.x + to_pupil.y * to_pupil.y + to_pupil.z * to_pupil.z);
  const Vec3 along = chief_arrived ? Vec3{chief_last.dx[0], chief_last.dy[0], chief_last.dz[0]}
                                   : mean_direction(last, arrived);
  const PupilSide side = to_pupil.x * along.x + to_pupil.y * along.y + to_pupil.z * along.z > 0.0
                             ? PupilSide::behind_image
                             : PupilSide::before_image;
  const std::vector<double> closing = reference_sphere_path(last, centre, radius, n_image, side);

  // Optical path from the source to the sphere: the chief ray's, or the mean
  // of the arrived rays' without one.
  double reference = 0.0;
  if (chief_arrived) {
    const double sign = side == PupilSide::behind_image ? 1.0 : -1.0;
    reference = chief_opl + sign * n_image * std::max(radius, 1e-6);
  } else {
    std::size_t count = 0;
    for (std::size_t j = 0; j < rays; ++j) {
      if (!arrived(j) || !std::isfinite(closing[j])) continue;
      reference += opl[j] + closing[j];
      ++count;
    }
    if (count > 0) reference /= static_cast<double>(count);
  }

  const double wavelength_mm = wavelength * 0.001;
  for (std::size_t j = 0; j < rays; ++j)
    if (arrived(j)) result.opd[lit[j]] = (reference - (opl[j] + closing[j])) / wavelength_mm;

  const std::vector<double> finite = finite_opd_values(result.opd);
  if (!finite.empty()) {
    double sum = 0.0;
    for (double w : finite) sum += w;
    const double mean = sum / static_cast<double>(finite.size());
    double squares = 0.0;
    for (double w : finite) squares += (w - mean) * (w - mean);
    result.rms = std::sqrt(squares / static_cast<double>(finite.size()));
    const auto [low, high] = std::minmax_element(finite.begin(), finite.end());
    result.pv = *high - *low;
    result.undersampled = phase_undersampled(result.opd, n);
  }
  if (fit == ZernikeFit::fit) result.zernike_coefficients = wavefront_zernike_fit(result);
  return result;
}

}  // namespace

std::vector<double> wavefront_zernike_fit(const PupilWavefront& wavefront) {
  const std::size_t n = wavefront.grid_size;
  std::vector<double> u(n * n), v(n * n);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) {
      u[r * n + c] = grid_coordinate(c, n);
      v[r * n + c] = grid_coordinate(r, n);
    }
  return zernike_fit(wavefront.opd, u, v, ZERNIKE_FIT_TERMS);
}

double wavefront_pupil_radius(std::span<const JsSurface> surfaces) {
  if (surfaces.empty()) return 1.0;
  const JsSurface* chosen = &surfaces.front();
  for (const JsSurface& s : surfaces)
    if (s.isSto) {
      chosen = &s;
      break;
    }
  const auto usable = [](double sd) { return std::isfinite(sd) && sd < 1e6; };
  if (usable(chosen->sd)) return chosen->sd;
  double radius = 1.0;
  for (const JsSurface& s : surfaces)
    if (usable(s.sd)) radius = std::max(radius, s.sd);
  return radius;
}

}  // namespace lumic
