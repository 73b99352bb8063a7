/*
 * Turns a fixed table of rows into surfaces, appended in the order the tracer visits them.
 */
#include "lumic/test_lens.hpp"

#include <limits>

namespace lumic {

TracedSystem test_lens() {
  const SellmeierCoeffs bk7 = glass_one_term(builtin_glass(
      "N-BK7", 1.03961212, 0.00600069867, 0.231792344, 0.0200179144, 1.01046945, 103.560653));
  const SellmeierCoeffs sf2 = glass_one_term(builtin_glass(
      "SF2", 1.47343127, 0.0109019098, 0.163681849, 0.0585683687, 1.36920899, 127.404933));
  struct Row {
    double radius;
    std::optional<SellmeierCoeffs> glass;
    double thick;
    // Clips no rays on the stop or the last row, which the tracer exempts from the aperture test.
    double sd;
    bool stop;
  };
  const double flat = std::numeric_limits<double>::infinity();
  // Thicknesses put the last vertex 3.5 + 5 + 1 + 4 + 3.5 + 40 = 57 mm behind the first.
  const Row rows[] = {
      {26.0, bk7, 3.5, 10.0, false},   {200.0, std::nullopt, 5.0, 10.0, false},
      {-50.0, sf2, 1.0, 8.0, false},   {26.0, std::nullopt, 4.0, 8.0, true},
      {200.0, bk7, 3.5, 10.0, false},  {-26.0, std::nullopt, 40.0, 10.0, false},
      {flat, std::nullopt, 0.0, 20.0, false},
  };
  TracedSystem system = default_system();
  for (const Row& row : rows) {
    // Decenters and tilts keep their zero defaults, so the tracer skips the displaced frame.
    SystemSurface surface;
    surface.glass = row.glass;
    surface.thick = row.thick;
    surface.sd = row.sd;
    surface.is_stop = row.stop;
    system.add(std::make_shared<StandardShape>(row.radius), surface);
  }
  return system;
}

}  // namespace lumic
