// One Strehl ratio at every grid size: the wavefront map's and the Huygens
// PSF's, on two sample designs, against an independent brute-force peak.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "diffraction/huygens_psf.hpp"
#include "diffraction/wavefront_map.hpp"
#include "fixtures_diffraction.hpp"
#include "strehl_brute_force.hpp"

namespace kestrum {
namespace {

std::vector<std::optional<double>> as_sent(const std::vector<double>& opd) {
  std::vector<std::optional<double>> grid;
  for (double w : opd) grid.push_back(std::isfinite(w) ? std::optional<double>(w) : std::nullopt);
  return grid;
}

// The Cooke triplet (550 nm, f/5) and the Objective 60x (587.6 nm, f/0.9) at
// each of their fields, on grids of 16, 32, 64 and 128. The wavefront map's
// Strehl ratio comes from the grid it traced, the Huygens PSF's from the map
// the page passes back (here every sample traced: none of these grids is
// traced finer than 128 a side): both must be the peak of the pupil sum over
// every image shift, which the brute force finds by exhaustive search over a
// whole period of the sampled PSF. The search and the commands find the same
// maximum of the same function, the search to within 1e-5 lambda F#, where
// the peak's curvature (about pi^2 / lambda F#^2 of its height) costs less
// than 1e-9 of it: they must agree to 1e-6. The two commands read the same
// samples and so give the same figure. On the 16 grid a user's own search
// found 0.0594 (3.18 lambda F# off the chief ray's image point) on the Cooke
// triplet at 20 degrees and 0.1912 on the Objective at 1 degree, where the
// PSF window's samples had given 0.0510 and 0.1788.
TEST(StrehlAtEveryGrid, BothCommandsGiveTheBruteForcePeak) {
  const double none = std::numeric_limits<double>::quiet_NaN();
  struct Field {
    double angle;
    double found_on_16;  // NaN: none reported
  };
  const struct {
    const char* name;
    std::vector<lumic::JsSurface> surfaces;
    double wavelength, f_number;
    std::vector<Field> fields;
  } designs[] = {
      {"Cooke triplet", fixtures::cooke_triplet(), 0.55, 5.0, {{0.0, none}, {14.0, none}, {20.0, 0.0594}}},
      {"Objective 60x", fixtures::objective_60x(), 0.5876, 0.9, {{0.0, none}, {0.7, none}, {1.0, 0.1912}}},
  };
  for (const auto& design : designs)
    for (const Field& field : design.fields)
      for (const std::uint64_t grid : {16, 32, 64, 128}) {
        SCOPED_TRACE(testing::Message() << design.name << " " << field.angle << " deg, grid " << grid);
        const WavefrontMap map =
            wavefront_map(design.surfaces, field.angle, design.wavelength, grid, design.f_number);
        ASSERT_EQ(map.traced_grid_size, map.grid_size);
        ASSERT_FALSE(map.undersampled);
        const auto answer =
            huygens_psf(as_sent(map.opd_grid), map.grid_size, design.f_number, 4.0, design.wavelength);
        ASSERT_TRUE(std::holds_alternative<lumic::HuygensPsf>(answer));
        const double huygens = std::get<lumic::HuygensPsf>(answer).strehl;
        const auto brute = fixtures::brute_force_peak_anywhere(map.opd_grid, map.grid_size);
        EXPECT_NEAR(map.strehl, brute.strehl, 1e-6 * brute.strehl);
        EXPECT_NEAR(huygens, brute.strehl, 1e-6 * brute.strehl);
        EXPECT_EQ(map.strehl, huygens);
        if (grid == 16 && !std::isnan(field.found_on_16)) {
          EXPECT_NEAR(map.strehl, field.found_on_16, 5e-5);
        }
      }
}

}  // namespace
}  // namespace kestrum
