#pragma once
// Small designs whose wavefronts are known in closed form, shared by the
// wavefront, PSF and MTF tests. Lengths in mm.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lumic/catalog.hpp"
#include "lumic/surface.hpp"

namespace fixtures {

inline lumic::JsSurface surface(double thick, std::string glass, double sd,
                                std::optional<double> radius = std::nullopt) {
  lumic::JsSurface s;
  s.thick = thick;
  s.glass = std::move(glass);
  s.sd = sd;
  s.radius = radius;
  return s;
}

inline lumic::JsSurface stop(lumic::JsSurface s) {
  s.isSto = true;
  return s;
}

inline lumic::JsSurface image(double sd, std::optional<double> radius = std::nullopt) {
  lumic::JsSurface s = surface(0.0, "", sd, radius);
  s.isImg = true;
  return s;
}

inline lumic::JsSurface conic(double radius, double k, double thick, std::string glass, double sd) {
  lumic::JsSurface s = surface(thick, std::move(glass), sd, radius);
  s.type = "Conic";
  s.k = k;
  return s;
}

// Custom glass "G15": B1 1.25, all else 0, so n = 1.5 at every wavelength.
inline void register_g15() { lumic::register_custom_glass("G15", {1.25, 0.0, 0.0, 0.0, 0.0, 0.0}); }

// S1, a stigmatic singlet at F/5: a flat entrance face (the stop) and a
// hyperboloid exit face with k = -n^2, which images the axial point perfectly.
// EFL 100, EPD 20. `image_distance` 100 puts the image plane at the focus.
inline std::vector<lumic::JsSurface> stigmatic_singlet(double image_distance = 100.0) {
  register_g15();
  return {stop(surface(5.0, "G15", 10.0)), conic(-50.0, -2.25, image_distance, "", 12.0),
          image(5.0)};
}

// S2, a spherical mirror of radius -200 with the stop at its centre of
// curvature and the image at the paraxial focus: pure spherical aberration,
// W040 = h^4 / (4 R^3) = 0.532 waves at 0.5876 um for h = 10.
inline std::vector<lumic::JsSurface> spherical_mirror(double mirror_thick = -100.0,
                                                      std::optional<double> image_radius = std::nullopt) {
  return {stop(surface(200.0, "", 10.0)), surface(mirror_thick, "mirror", 40.0, -200.0),
          image(20.0, image_radius)};
}

// P, a paraboloid used on axis (concave towards the object): perfect.
inline std::vector<lumic::JsSurface> parabola() {
  return {stop(conic(-200.0, -1.0, -100.0, "mirror", 10.0)), image(5.0)};
}

// An N x N OPD grid (waves) with f(u, v) inside the unit disc, NaN outside;
// row r is pupil v = r d - 1, column c pupil u = c d - 1, d = 2 / (N - 1).
template <class F>
std::vector<double> pupil_grid(std::size_t n, F f) {
  std::vector<double> w(n * n, std::numeric_limits<double>::quiet_NaN());
  const double d = 2.0 / (static_cast<double>(n) - 1.0);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) {
      const double u = static_cast<double>(c) * d - 1.0, v = static_cast<double>(r) * d - 1.0;
      if (u * u + v * v <= 1.0) w[r * n + c] = f(u, v);
    }
  return w;
}

// The Cooke triplet sample (EPD 10, fields 0, 14, 20 degrees).
inline std::vector<lumic::JsSurface> cooke_triplet() {
  return {surface(3.25896, "N-SK16", 7.5, 22.01359),
          surface(6.00755, "", 7.5, -435.76044),
          surface(0.99997, "F2", 5.5, -22.21328),
          stop(surface(4.75041, "", 5.0, 20.29192)),
          surface(2.95208, "N-SK16", 5.5, 79.68360),
          surface(42.20778, "", 8.0, -18.39533),
          image(22.0)};
}

// The Objective 60x sample (f = 4 mm, NA 0.55; fields 0, 0.7, 1 degree) as
// the page sends it: the stop's semi-diameter set for f/0.9 (EFL / 1.8), and
// the page's own N-CAF2 registered first.
inline std::vector<lumic::JsSurface> objective_60x() {
  lumic::register_custom_glass("N-CAF2", {0.5675888, 0.4710914, 3.8484723, 0.002526437, 0.010078343, 1200.554});
  return {surface(2.2, "N-FK51", 2.63, 19.9175),
          surface(1.0, "J-LLF2", 2.53, -11.5891),
          surface(0.5, "", 2.47, 38.382),
          surface(1.8, "N-CAF2", 2.45, 18.847),
          stop(surface(1.0, "", 2.221823695399338, -200.1212)),
          surface(0.9, "SF5", 2.28, 25.6266),
          surface(2.4, "N-CAF2", 2.2, 6.0055),
          surface(0.3, "", 2.16, -43.6714),
          surface(0.9, "N-KZFS4", 2.14, 19.1199),
          surface(2.4, "N-FK51", 2.04, 3.4691),
          surface(0.3, "", 2.01, -14.4916),
          surface(2.0, "N-SK11", 1.93, 5.2497),
          surface(0.2, "", 1.55, 5.2961),
          surface(1.8, "N-SK11", 1.51, 3.3239),
          surface(0.2, "", 1.09, 5.5291),
          surface(1.6, "J-LLF2", 0.95, 1.418),
          surface(0.3015, "", 0.33, 12.5804),
          image(0.1)};
}

}  // namespace fixtures
