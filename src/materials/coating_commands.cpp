/*
 * Answers coating requests by passing them to the lumic coating code and reshaping the results for
 * display. Material tables are thinned and converted to nm, and a spectrum is returned together
 * with the wavelength grid it was computed on. Load errors are passed back to the caller as
 * results.
 */
#include "materials/coating_commands.hpp"

#include <algorithm>

namespace kestrum {

std::vector<std::string> list_coating_materials() { return lumic::coating_library().list_materials(); }

lumic::MaterialNk thin_for_drawing(const lumic::MaterialNk& table, const std::string& name) {
  const std::size_t count = table.wl.size();
  // 1000 samples give step 5 and keep 200; below 200 the division yields 0, and the floor of 1
  // keeps the loop advancing.
  const std::size_t step = std::max<std::size_t>(1, count / 200);
  lumic::MaterialNk thinned;
  thinned.name = name;
  for (std::size_t i = 0; i < count; i += step) {
    thinned.wl.push_back(table.wl[i] * 1000.0);
    // n and k are checked separately because either may be shorter than wl.
    if (i < table.n.size()) thinned.n.push_back(table.n[i]);
    if (i < table.k.size()) thinned.k.push_back(table.k[i]);
  }
  return thinned;
}

lumic::MaterialResult<lumic::MaterialNk> get_coating_material_nk(const std::string& name) {
  auto table = lumic::load_material_nk(name);
  if (!table) return table;
  return thin_for_drawing(table.value(), name);
}

lumic::MaterialResult<CoatingResult> compute_coating_tmm(const std::vector<lumic::JsCoatingLayer>& layers,
                                                         double wl_min_nm, double wl_max_nm,
                                                         std::uint64_t n_points, double n_substrate,
                                                         RunControl* run) {
  std::vector<double> grid = lumic::coating_wavelength_grid(wl_min_nm, wl_max_nm, n_points);
  // Counted before the computation, using the grid's real length rather than n_points.
  charge(run, lumic::coating_tmm_work(layers.size(), grid.size()));
  auto spectrum = lumic::coating_tmm(lumic::coating_library(), layers, grid, n_substrate);
  if (!spectrum) return lumic::material_error(spectrum.error());
  return CoatingResult{std::move(grid), std::move(spectrum.value().r), std::move(spectrum.value().t)};
}

}  // namespace kestrum
