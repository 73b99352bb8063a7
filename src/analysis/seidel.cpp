#include "analysis/seidel.hpp"

#include <cmath>

#include "analysis/analysis_inputs.hpp"
#include "analysis/paraxial_rays.hpp"
#include "lumic/bundle.hpp"
#include "lumic/dispersion.hpp"
#include "lumic/system.hpp"

namespace kestrum {
namespace {

// Fourth-order sag coefficient beyond the sphere: the conic's k c^3 / 8 plus
// the explicit r^4 term of the aspheric types.
double fourth_order_excess(const lumic::JsSurface& surface, double curvature) {
  double a = 0.0;
  if (surface.type == "Conic") {
    a = surface.k * curvature * curvature * curvature / 8.0;
    if (!surface.asphereCoeffs.empty()) a += surface.asphereCoeffs[0];
  } else if (surface.type == "OddAsphere") {
    a = surface.k * curvature * curvature * curvature / 8.0;
    for (const auto& [power, coefficient] : surface.oddCoeffs) {
      if (lumic::odd_power(power) == 4) a += coefficient;
    }
  }
  return a;
}

}  // namespace

SeidelResult seidel_aberrations(const std::vector<lumic::JsSurface>& surfaces, double field,
                                double wavelength, const FieldMode& mode, RunControl* run) {
  SeidelResult result;
  const std::size_t count = surfaces.size();
  if (count < 2) return result;

  const std::size_t stop = first_stop_index(surfaces).value_or(count / 2);
  const double radius = stop_pupil_radius(surfaces);
  const std::vector<double> n = signed_media(surfaces, wavelength, run);
  const std::vector<double> n_f = signed_media(surfaces, lumic::kLineF, run);
  const std::vector<double> n_c = signed_media(surfaces, lumic::kLineC, run);
  std::vector<double> curvature(count);
  std::vector<bool> mirror(count);
  for (std::size_t j = 0; j < count; ++j) {
    curvature[j] = paraxial_curvature(surfaces[j]);
    mirror[j] = lumic::is_mirror_name(surfaces[j].glass);
  }

  // The marginal and chief rays as they arrive at surface 0.
  double y = radius, u = 0.0, ybar = 0.0, ubar = 0.0;
  double invariant = 0.0;
  if (mode.object_height) {
    // From the axial object point with the slope tan(asin NA): the paraxial
    // ray that meets the entrance pupil where the real rim ray of the object
    // cone does. The chief ray leaves the largest object height through the
    // centre of the stop.
    const ParaxialModel model(surfaces, wavelength, run);
    u = marginal_slope_of_na(mode.object.na);
    y = mode.object.distance * u;
    const ParaxialRayAt chief = model.chief_from_object(stop, field, mode.object.distance);
    ybar = chief.y;
    ubar = chief.u;
    invariant = n[0] * (u * ybar - ubar * y);
  } else {
    // Marginal ray height at the stop, from a ray parallel to the axis at
    // the height of the pupil radius.
    double y_m = radius;
    double w = 0.0;
    double y_stop = radius;
    for (std::size_t j = 0; j < count; ++j) {
      if (j == stop) {
        y_stop = y_m;
        break;
      }
      w = paraxial_bend(w, y_m, n[j], n[j + 1], curvature[j], mirror[j]);
      if (paraxial_gap_transfers(surfaces[j].thick)) y_m += surfaces[j].thick * (w / n[j + 1]);
    }

    // Chief ray through the centre of the stop, scaled so that the Lagrange
    // invariant equals -R theta, then followed back to surface 0.
    const double theta = field * lumic::kDegToRad;
    double chief_u = std::abs(y_stop) > 1e-10 ? theta * radius / (y_stop * n[stop]) : theta;
    double chief_y = 0.0;
    for (std::size_t i = stop; i-- > 0;) {
      if (paraxial_gap_transfers(surfaces[i].thick)) chief_y -= surfaces[i].thick * chief_u;
      const double w_after = chief_u * n[i + 1];
      chief_u = paraxial_unbend(w_after, chief_y, n[i], n[i + 1], curvature[i], mirror[i]) / n[i];
    }
    invariant = -radius * chief_u;
    ybar = chief_y;
    ubar = chief_u;
  }
  result.lagrange_invariant = invariant;
  result.per_surface.reserve(count);
  for (std::size_t j = 0; j < count; ++j) {
    const double n0 = n[j];
    const double n1 = n[j + 1];
    const double c = curvature[j];
    const double a_inv = n0 * (c * y + u);
    const double abar = n0 * (c * ybar + ubar);
    const double u1 = paraxial_bend(n0 * u, y, n0, n1, c, mirror[j]) / n1;
    const double ubar1 = paraxial_bend(n0 * ubar, ybar, n0, n1, c, mirror[j]) / n1;
    const double d_u_n = u1 / n1 - u / n0;
    const double d_inv_n = 1.0 / n1 - 1.0 / n0;
    const double d_inv_n2 = 1.0 / (n1 * n1) - 1.0 / (n0 * n0);

    SeidelSurface s;
    s.si = -a_inv * a_inv * y * d_u_n;
    s.sii = -a_inv * abar * y * d_u_n;
    s.siii = -abar * abar * y * d_u_n;
    s.siv = -invariant * invariant * c * d_inv_n;
    // Distortion in the form that stays valid where A = 0 (a flat surface in
    // collimated light); it equals (Abar/A)(S_III + S_IV) elsewhere.
    s.sv = -abar * abar * abar * y * d_inv_n2 +
           abar * c * ybar * d_inv_n * (a_inv * ybar - 2.0 * invariant);

    const double excess = fourth_order_excess(surfaces[j], c);
    if (excess != 0.0) {
      const double k = 8.0 * (n1 - n0) * excess;
      s.si += k * y * y * y * y;
      s.sii += k * y * y * y * ybar;
      s.siii += k * y * y * ybar * ybar;
      s.sv += k * y * ybar * ybar * ybar;
    }

    double cl = 0.0, ct = 0.0;
    if (std::abs(n1 - n0) > 1e-10) {
      const double dispersion_step = (n_f[j + 1] - n_c[j + 1]) - (n_f[j] - n_c[j]);
      cl = y * a_inv * dispersion_step / (n0 * n1);
      ct = y * abar * dispersion_step / (n0 * n1);
    }

    s.label = "S" + std::to_string(j + 1);
    result.si += s.si;
    result.sii += s.sii;
    result.siii += s.siii;
    result.siv += s.siv;
    result.sv += s.sv;
    result.cl += cl;
    result.ct += ct;
    result.per_surface.push_back(std::move(s));

    u = u1;
    ubar = ubar1;
    if (j + 1 < count && paraxial_gap_transfers(surfaces[j].thick)) {
      y += surfaces[j].thick * u;
      ybar += surfaces[j].thick * ubar;
    }
  }
  return result;
}

}  // namespace kestrum
