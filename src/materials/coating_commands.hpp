#pragma once
// Bodies of the coating commands, over the process-wide coating library.
#include <cstdint>
#include <string>
#include <vector>

#include "lumic/coating.hpp"
#include "lumic/run_control.hpp"

namespace kestrum {

// The spectrum answer: wavelengths in nm, reflectance and transmittance.
struct CoatingResult {
  std::vector<double> wl;
  std::vector<double> r;
  std::vector<double> t;
};

// Material names the coatings folder offers, sorted; never fails.
std::vector<std::string> list_coating_materials();

// One material table thinned for drawing (at most ~300 samples), wavelengths
// in nm, or the loader's error text.
lumic::MaterialResult<lumic::MaterialNk> get_coating_material_nk(const std::string& name);

// The table thinned with step max(1, ⌊L/200⌋), wavelengths turned to nm.
lumic::MaterialNk thin_for_drawing(const lumic::MaterialNk& table, const std::string& name);

// R and T of the stack over nPoints (10..500) wavelengths, or the error text
// of the first layer whose material cannot be loaded. Counts its work to `run`.
lumic::MaterialResult<CoatingResult> compute_coating_tmm(const std::vector<lumic::JsCoatingLayer>& layers,
                                                         double wl_min_nm, double wl_max_nm,
                                                         std::uint64_t n_points, double n_substrate,
                                                         RunControl* run = nullptr);

}  // namespace kestrum
