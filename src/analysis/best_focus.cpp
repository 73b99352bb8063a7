#include "analysis/best_focus.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "analysis/analysis_inputs.hpp"
#include "lumic/trace.hpp"

namespace kestrum {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Sum over field-wavelength pairs of the mean squared spot radius about the
// centroid, for one trial thickness of the varied surface. +inf when a pair
// loses every ray or there is no system. The rays sample the pupil by
// Gaussian quadrature in r^2 and carry its weights, so the mean is the pupil
// average: a pattern crowded towards the rim would pull the answer towards
// the marginal focus.
class FocusObjective {
 public:
  FocusObjective(const std::vector<lumic::JsSurface>& surfaces, const std::vector<double>& fields,
                 const std::vector<double>& wavelengths, std::optional<std::size_t> varied,
                 std::uint32_t rings, FieldMode mode)
      : system_(lumic::build_system(surfaces).system),
        fields_(fields),
        wavelengths_(wavelengths),
        varied_(varied),
        pupil_(lumic::gaussian_rings(rings)),
        mode_(mode),
        radius_(stop_pupil_radius(surfaces)),
        pair_values_(fields.size() * wavelengths.size()) {}

  double operator()(double thickness) {
    if (system_.size() == 0) return kInf;
    // Same as rebuilding the list with the new thickness: only the gap changes.
    if (varied_) system_.surfaces[*varied_].thick = thickness;
    const std::size_t n_wavelengths = wavelengths_.size();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pair_values_.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t p = range.begin(); p != range.end(); ++p) {
                          pair_values_[p] = pair_value(fields_[p / n_wavelengths],
                                                       wavelengths_[p % n_wavelengths]);
                        }
                      });
    double sum = 0.0;  // in pair order, so the result does not depend on the threads
    for (double value : pair_values_) {
      if (!std::isfinite(value)) return kInf;
      sum += value;
    }
    return sum;
  }

 private:
  double pair_value(double field, double wavelength) const {
    const lumic::RayBundle bundle =
        mode_.object_height
            ? lumic::object_point_bundle(system_, pupil_, field, mode_.object.distance,
                                         mode_.object.na, wavelength)
            : lumic::make_bundle(system_, pupil_, radius_, wavelength, field);
    const std::vector<lumic::SurfaceTrace> records = lumic::trace_bundle(system_, bundle);
    const lumic::SurfaceTrace& image = records.back();
    const std::vector<double>& weight = bundle.weight;
    double sx = 0.0, sy = 0.0, total = 0.0;
    for (std::size_t i = 0; i < image.size(); ++i) {
      if (image.valid[i] != 1) continue;
      sx += weight[i] * image.x[i];
      sy += weight[i] * image.y[i];
      total += weight[i];
    }
    if (!(total > 0.0)) return kInf;
    const double cx = sx / total;
    const double cy = sy / total;
    double sum_sq = 0.0;
    for (std::size_t i = 0; i < image.size(); ++i) {
      if (image.valid[i] != 1) continue;
      const double ex = image.x[i] - cx;
      const double ey = image.y[i] - cy;
      sum_sq += weight[i] * (ex * ex + ey * ey);
    }
    return sum_sq / total;
  }

  lumic::TracedSystem system_;
  const std::vector<double>& fields_;
  const std::vector<double>& wavelengths_;
  std::optional<std::size_t> varied_;
  lumic::PupilPoints pupil_;
  FieldMode mode_;
  double radius_;
  std::vector<double> pair_values_;
};

struct Minimum {
  double x = 0.0;
  double fx = kInf;
};

// Nine points across [lo, hi] and the first of the smallest values.
struct Scan {
  std::array<double, 9> s{}, fs{};
  std::size_t best = 0;
};

template <class F>
Scan scan(F& f, double lo, double hi) {
  Scan out;
  for (std::size_t j = 0; j < 9; ++j) {
    out.s[j] = lo + (hi - lo) * static_cast<double>(j) * 0.125;
    out.fs[j] = f(out.s[j]);
    if (std::isnan(out.fs[j])) out.fs[j] = kInf;
    if (j > 0 && out.fs[j] < out.fs[out.best]) out.best = j;
  }
  return out;
}

// Brent's method inside the two scan intervals around the best scan point.
template <class F>
Minimum refine(F& f, double lo, double hi, const Scan& scanned) {
  const auto& s = scanned.s;
  const std::size_t best = scanned.best;
  double a = best == 0 ? s[0] : std::max(lo, s[best - 1]);
  double b = std::min(hi, s[std::min<std::size_t>(best, 7) + 1]);
  if (!(b > a)) return {s[best], scanned.fs[best]};

  const double a0 = a, b0 = b;
  double x = s[best], w = x, v = x;
  double fx = f(x);
  if (std::isnan(fx)) fx = kInf;
  double fw = fx, fv = fx;
  double e = 0.0;
  for (int round = 0; round < 50; ++round) {
    const double xm = (a + b) * 0.5;
    const double tol1 = std::abs(x) * 1e-4 + 1e-10;
    const double tol2 = 2.0 * tol1;
    if (std::abs(x - xm) <= tol2 - (b - a) * 0.5) break;
    double step = 0.0;
    bool parabolic = false;
    if (std::abs(e) > tol1) {
      const double r = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * r;
      q = 2.0 * (q - r);
      if (q > 0.0) p = -p;
      q = std::abs(q);
      if (std::abs(p) < std::abs(0.5 * q * e) && p > q * (a - x) && p < q * (b - x)) {
        step = p / q;
        const double u = x + step;
        if (u - a < tol2 || b - u < tol2) step = xm > x ? tol1 : -tol1;
        parabolic = true;
      }
    }
    if (!parabolic) {
      e = x < xm ? b - x : a - x;
      step = 0.381966011250105 * e;
    }
    double u = std::abs(step) >= tol1 ? x + step : x + (step >= 0.0 ? tol1 : -tol1);
    u = std::clamp(u, a0, b0);  // never leave the two scan intervals
    double fu = f(u);
    if (std::isnan(fu)) fu = kInf;
    if (fu <= fx) {
      if (u >= x)
        a = x;
      else
        b = x;
      v = w;
      fv = fw;
      w = x;
      fw = fx;
      x = u;
      fx = fu;
    } else {
      if (u < x)
        a = u;
      else
        b = u;
      if (fu <= fw || w == x) {
        v = w;
        fv = fw;
        w = u;
        fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u;
        fv = fu;
      }
    }
  }
  return {x, fx};
}

// How often a search whose best point lies on the edge of its range moves
// there and doubles the range (±2 mm grows to ±128 mm).
constexpr int kMaxWidenings = 6;

}  // namespace

BestFocusResult find_best_focus_rms(const std::vector<lumic::JsSurface>& surfaces,
                                    const std::vector<double>& fields,
                                    const std::vector<double>& wavelengths, double defocus_range,
                                    std::optional<double> center_thick, std::uint64_t n_rings,
                                    const std::optional<std::string>& field_type,
                                    std::optional<double> object_dist,
                                    std::optional<double> object_na) {
  const auto rings = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n_rings, 3, 12));
  const FieldMode mode = field_mode(field_type, object_dist, object_na);

  // The varied gap: the last surface that is not the image.
  std::optional<std::size_t> varied;
  for (std::size_t i = surfaces.size(); i-- > 0;) {
    if (!surfaces[i].isImg) {
      varied = i;
      break;
    }
  }
  const double current = varied ? surfaces[*varied].thick : 0.0;
  const double centre_offset =
      (center_thick && std::isfinite(*center_thick)) ? *center_thick - current : 0.0;
  const double half_range = defocus_range > 0.0 ? defocus_range : 2.0;

  // Keep the gap on the side of the direction of travel: positive after an
  // even number of mirrors, negative after an odd one.
  std::size_t mirrors = 0;
  for (const auto& surface : surfaces) {
    if (!surface.isImg && lumic::is_mirror_name(surface.glass)) ++mirrors;
  }
  const bool positive_gap = mirrors % 2 == 0;

  FocusObjective objective(surfaces, fields, wavelengths, varied, rings, mode);
  const double pairs = static_cast<double>(std::max<std::size_t>(fields.size(), 1) *
                                           std::max<std::size_t>(wavelengths.size(), 1));
  const auto rms_of = [&](double merit) { return std::isfinite(merit) ? std::sqrt(merit / pairs) : kInf; };

  // A best scan point on the edge of the range (one the gap's sign does not
  // bound) says the minimum lies beyond it: the search moves there with
  // twice the range, until the best point is inside.
  double centre = centre_offset;
  double half = half_range;
  double lo = 0.0, hi = 0.0;
  Scan scanned;
  bool inside = false;
  auto at_defocus = [&](double d) { return objective(d + centre + current); };
  for (int widening = 0;; ++widening) {
    bool lo_bound = false, hi_bound = false;  // held by the gap's sign
    if (positive_gap) {
      const double floor = 0.001 - (current + centre);
      lo = std::max(-half, floor);
      lo_bound = lo == floor;
      hi = half;
    } else {
      const double ceiling = -0.001 - (current + centre);
      lo = -half;
      hi = std::min(half, ceiling);
      hi_bound = hi == ceiling;
    }
    if (std::isnan(lo)) lo = -half;
    if (std::isnan(hi)) hi = half;
    scanned = scan(at_defocus, lo, hi);
    if (!std::isfinite(scanned.fs[scanned.best])) break;  // every trial loses a whole pair
    // A flat merit (no field or wavelength, say) has its best everywhere.
    const bool flat = std::all_of(scanned.fs.begin(), scanned.fs.end(),
                                  [&](double v) { return v == scanned.fs[0]; });
    const bool low_edge = !flat && scanned.best == 0 && !lo_bound;
    const bool high_edge = !flat && scanned.best == 8 && !hi_bound;
    inside = flat || (scanned.best != 0 && scanned.best != 8);
    if (!low_edge && !high_edge) break;
    if (widening == kMaxWidenings || !(hi > lo)) break;
    centre += scanned.s[scanned.best];
    half *= 2.0;
  }

  BestFocusResult result;
  result.half_range_mm = half;
  result.start_rms_mm = rms_of(objective(current));
  if (!inside) {
    // No minimum inside any range searched (or none that keeps every pair's
    // rays): nothing to apply.
    result.found = false;
    result.best_thick = result.best_defocus = result.best_rms_mm = kInf;
    return result;
  }
  const Minimum best = refine(at_defocus, lo, hi, scanned);
  result.found = true;
  result.best_defocus = best.x + centre;
  result.best_thick = current + (best.x + centre);
  result.best_rms_mm = rms_of(best.fx);
  // Never worse than the thickness as it stands.
  if (result.start_rms_mm <= result.best_rms_mm) {
    result.best_defocus = 0.0;
    result.best_thick = current;
    result.best_rms_mm = result.start_rms_mm;
  }
  return result;
}

}  // namespace kestrum
