/*
 * Computes the merit of a design with small changes applied. compensated_merit is the outermost
 * step: with a focus target it lets golden_section_focus vary one gap, and each trial goes through
 * merit_over_wavelengths to tolerance_merit, which builds a fresh perturbed_system, traces the
 * fields and pools the spot spread. The design's own surfaces are not modified; changes travel as
 * a list of Perturbation. When no ray counts the merit is +infinity, which loses to any finite
 * merit in the search.
 */
#include "optim/tolerance_merit.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string_view>

#include "analysis/analysis_inputs.hpp"
#include "analysis/spot_rays.hpp"
#include "lumic/bundle.hpp"
#include "lumic/catalog.hpp"
#include "lumic/surfaces.hpp"
#include "lumic/trace.hpp"
#include "optim/image_points.hpp"

namespace kestrum {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPlaneRadius = 1e10;  // mm; beyond it a sphere is a plane
// Satisfies g² = 1 − g, which is what lets each narrowed bracket reuse one of its inner points.
constexpr double kGolden = 0.6180339887498949;

// The summed changes of one surface.
struct SurfaceChanges {
  double radius = 0.0;
  double thickness = 0.0;
  double index = 0.0;
  double decenter_x = 0.0;
  double decenter_y = 0.0;
  double tilt_x = 0.0;
  double tilt_y = 0.0;
};

// Null for an unknown name, on which sum_changes drops the change.
double* slot_of(SurfaceChanges& changes, std::string_view param) {
  if (param == "radius") return &changes.radius;
  if (param == "thickness") return &changes.thickness;
  if (param == "index_n") return &changes.index;
  if (param == "decenter_x") return &changes.decenter_x;
  if (param == "decenter_y") return &changes.decenter_y;
  if (param == "tilt_x") return &changes.tilt_x;
  if (param == "tilt_y") return &changes.tilt_y;
  return nullptr;
}

std::vector<SurfaceChanges> sum_changes(std::size_t surface_count,
                                        std::span<const Perturbation> perturbations) {
  std::vector<SurfaceChanges> changes(surface_count);
  for (const Perturbation& p : perturbations) {
    if (p.surface_idx >= surface_count) continue;
    if (double* slot = slot_of(changes[p.surface_idx], p.param)) *slot += p.value;
  }
  return changes;
}

double modelled_radius(const lumic::JsSurface& surface, double change) {
  double r = surface.radius.value_or(kInf);
  // A flat surface has an infinite radius and takes no radius change; a sum that is not finite
  // also ends as a plane.
  if (std::isfinite(r)) r += change;
  return (std::isfinite(r) && std::fabs(r) <= kPlaneRadius) ? r : kInf;
}

// At least 0.001 mm along the direction of travel: gaps after an odd number
// of mirrors are negative and keep at least 0.001 mm of that sign. A gap that
// is not a number becomes 0.001 mm too.
double floored_thickness(double thick, bool reversed) {
  if (reversed) return thick <= -kMinThickness ? thick : -kMinThickness;
  return thick >= kMinThickness ? thick : kMinThickness;
}

}  // namespace

lumic::SellmeierCoeffs shift_index(lumic::SellmeierCoeffs glass, double dn) {
  // n² = 1 + Σ Bi·L/(L − Ci): (n + Δn)² − n² more of it comes from B1 alone.
  const double l = kIndexReferenceWavelength * kIndexReferenceWavelength;
  const double nd = lumic::sellmeier_index(glass, kIndexReferenceWavelength);
  // With nd = 1.5, dn = 0.01 and c1 = 0.006, n² must grow by 0.0301; the factor (l − c1) / l is
  // 0.9826, so b1 grows by 0.02958.
  glass.b1 += ((nd + dn) * (nd + dn) - nd * nd) * (l - glass.c1) / l;
  return glass;
}

lumic::TracedSystem perturbed_system(std::span<const lumic::JsSurface> surfaces,
                                     std::span<const Perturbation> perturbations, RunControl* run) {
  const std::vector<SurfaceChanges> changes = sum_changes(surfaces.size(), perturbations);
  lumic::TracedSystem system = lumic::default_system();
  system.run = run;
  system.shapes.reserve(surfaces.size());
  system.surfaces.reserve(surfaces.size());
  bool reversed = false;  // light travels towards −z after an odd number of mirrors
  for (std::size_t i = 0; i < surfaces.size(); ++i) {
    const lumic::JsSurface& s = surfaces[i];
    const SurfaceChanges& c = changes[i];
    lumic::SystemSurface out;
    out.is_mirror = lumic::is_mirror_name(s.glass);
    if (!out.is_mirror) {
      out.glass = lumic::resolve_glass(s.glass, run);
      // A mirror or an unresolved glass takes no index change. The negated test lets a NaN sum
      // through to the coefficients.
      if (out.glass && !(c.index == 0.0)) out.glass = shift_index(*out.glass, c.index);
    }
    // Flips at each mirror before that surface's own gap is floored, because the gap lies behind
    // it. With mirrors at 1 and 3, gaps 1 and 2 run backwards and gap 3 forwards again.
    reversed = reversed != out.is_mirror;
    out.thick = floored_thickness(s.thick + c.thickness, reversed);
    out.sd = s.sd;
    out.is_stop = s.isSto;
    out.decenter_x = c.decenter_x;
    out.decenter_y = c.decenter_y;
    out.tilt_x = c.tilt_x;
    out.tilt_y = c.tilt_y;
    system.add(std::make_shared<lumic::StandardShape>(modelled_radius(s, c.radius)), out);
  }
  return system;
}

double tolerance_merit(const std::vector<lumic::JsSurface>& surfaces,
                       const std::vector<double>& fields, double wavelength,
                       std::span<const Perturbation> perturbations, const FieldMode& mode,
                       RunControl* run) {
  if (surfaces.empty()) return kInf;
  const lumic::TracedSystem system = perturbed_system(surfaces, perturbations, run);
  // The pupil radius comes from the nominal surfaces, while each bundle below is made for the
  // perturbed system.
  const SpotRays rays(mode, kTolerancePattern, kToleranceRays, stop_pupil_radius(surfaces));
  double sum = 0.0;
  std::size_t count = 0;
  for (const double field : fields) {
    const lumic::RayBundle bundle = rays.bundle(system, wavelength, field);
    const std::vector<lumic::SurfaceTrace> trace =
        lumic::trace_bundle(system, bundle, {.image_record_only = true});
    const lumic::SurfaceTrace& image = trace.back();
    const std::vector<ImagePoint> points = valid_xy_pairs(image.x, image.y, image.valid);
    // Skipped before the centroid would divide by zero; such a field adds to neither sum nor
    // count.
    if (points.empty()) continue;
    double cx = 0.0;
    double cy = 0.0;
    for (const auto& [x, y] : points) {
      cx += x;
      cy += y;
    }
    const double n = static_cast<double>(points.size());
    cx /= n;
    cy /= n;
    double field_sum = 0.0;
    for (const auto& [x, y] : points) field_sum += (x - cx) * (x - cx) + (y - cy) * (y - cy);
    // Pooled by ray, not averaged by field: 40 rays with 0.004 mm² and 10 with 0.001 mm² give
    // sqrt(0.005 / 50) = 0.01 mm.
    sum += field_sum;
    count += points.size();
  }
  if (count == 0) return kInf;
  return std::sqrt(sum / static_cast<double>(count));
}

double merit_over_wavelengths(const ToleranceDesign& design,
                              std::span<const Perturbation> perturbations) {
  const auto& wavelengths = design.wavelengths;
  if (design.polychromatic && wavelengths.size() >= 2) {
    double sum = 0.0;
    for (const double w : wavelengths)
      sum += tolerance_merit(design.surfaces, design.fields, w, perturbations, design.mode,
                             design.run);
    return sum / static_cast<double>(wavelengths.size());
  }
  const double primary = design.primary_wl_idx < wavelengths.size()
                             ? wavelengths[design.primary_wl_idx]
                             : kIndexReferenceWavelength;
  return tolerance_merit(design.surfaces, design.fields, primary, perturbations, design.mode,
                         design.run);
}

std::optional<std::size_t> focus_target(std::span<const lumic::JsSurface> surfaces) {
  for (std::size_t i = 0; i < surfaces.size(); ++i) {
    if (!surfaces[i].isImg) continue;
    // Without this test i − 1 would wrap round to a huge index.
    if (i == 0) return std::nullopt;
    return i - 1;
  }
  return std::nullopt;
}

FocusSearch golden_section_focus(const std::function<double(double)>& g) {
  double a = -kFocusSearchHalfRange;
  double b = kFocusSearchHalfRange;
  double x1 = b - kGolden * (b - a);
  double x2 = a + kGolden * (b - a);
  double g1 = g(x1);
  double g2 = g(x2);
  // Each pass keeps x1 < x2 inside the bracket, with g1 and g2 the values there, at the cost of
  // one new call of g. From [−3, 3] the points are ±0.708; if g1 is less, b becomes 0.708, the old
  // x1 serves as x2 and the new x1 is −1.584. After 40 passes the bracket is about 2.6e-8 mm wide.
  for (int i = 0; i < kFocusSearchIterations; ++i) {
    if (g1 < g2) {
      b = x2;
      x2 = x1;
      g2 = g1;
      x1 = b - kGolden * (b - a);
      g1 = g(x1);
    } else {
      a = x1;
      x1 = x2;
      g1 = g2;
      x2 = a + kGolden * (b - a);
      g2 = g(x2);
    }
  }
  const double offset = (a + b) / 2.0;
  return {offset, g(offset)};
}

double compensated_merit(const ToleranceDesign& design,
                         std::span<const Perturbation> perturbations) {
  const std::optional<std::size_t> target =
      design.focus_compensator ? focus_target(design.surfaces) : std::nullopt;
  if (!target) return merit_over_wavelengths(design, perturbations);
  // The given changes, then the focus offset on the target gap.
  std::vector<Perturbation> refocused(perturbations.begin(), perturbations.end());
  // Last in the list, so back() above the merit call means the focus offset. It adds to a
  // tolerance on the same gap: a change of +0.05 and an offset of −0.05 give the nominal gap back.
  refocused.push_back({"thickness", *target, 0.0});
  const auto merit_at_focus_offset = [&](double offset) {
    refocused.back().value = offset;
    return merit_over_wavelengths(design, refocused);
  };
  // The search calls the merit 43 times, each over the design's wavelengths: 129 calls of
  // tolerance_merit for a polychromatic design with three.
  return golden_section_focus(merit_at_focus_offset).merit;
}

bool is_active_spec(const JsTolSpec& spec) { return spec.enabled && spec.delta > 0.0; }

}  // namespace kestrum
