#pragma once
// Third-order (Seidel) sums surface by surface from a marginal and a chief
// paraxial ray, with paraxial axial and lateral colour.
#include <string>
#include <vector>

#include "analysis/analysis_inputs.hpp"
#include "lumic/surface.hpp"
#include "lumic/run_control.hpp"

namespace kestrum {

struct SeidelSurface {
  double si = 0.0, sii = 0.0, siii = 0.0, siv = 0.0, sv = 0.0;
  std::string label;  // "S1", "S2", ... in list order
};

struct SeidelResult {
  double si = 0.0, sii = 0.0, siii = 0.0, siv = 0.0, sv = 0.0;
  double cl = 0.0, ct = 0.0;
  double lagrange_invariant = 0.0;
  std::vector<SeidelSurface> per_surface;
};

// Field angle in degrees (or, with object heights, the object height in mm
// from the object `mode` places), wavelength in um.
SeidelResult seidel_aberrations(const std::vector<lumic::JsSurface>& surfaces, double field,
                                double wavelength, const FieldMode& mode = {}, RunControl* run = nullptr);

}  // namespace kestrum
