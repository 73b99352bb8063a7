/*
 * Checks the built-in demo designs at three levels: the layout of their surfaces, the rows written
 * as JSON, and the first-order optics of the first design. For the optics, glass indices come from
 * coefficients written here and go through a small ray trace, which gives a reference independent
 * of the analysis under test. Both the trace and the analysis must then meet the same figures. A
 * last test covers the text of field labels.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/paraxial_analysis.hpp"
#include "demo/demo_export.hpp"
#include "demo/demo_presets.hpp"
#include "router/surface_json.hpp"

namespace kestrum {
namespace demo_presets_test {

// Schott's published Sellmeier coefficients (B1, B2, B3, C1, C2, C3).
struct Sellmeier {
  double b1, b2, b3, c1, c2, c3;
  double index(double um) const {
    const double l2 = um * um;
    return std::sqrt(1.0 + b1 * l2 / (l2 - c1) + b2 * l2 / (l2 - c2) + b3 * l2 / (l2 - c3));
  }
};
constexpr Sellmeier kNSK16{1.34317774, 0.241144399, 0.994317969, 0.00704687339, 0.0229005, 92.7508526};
constexpr Sellmeier kF2{1.34533359, 0.209073176, 0.937357162, 0.00997743871, 0.0470450767, 111.886764};

// Both lengths are in the unit of the radii and thicknesses traced.
struct FirstOrder {
  double efl, bfl;
};

// A marginal ray from infinity (y = 1, u = 0) traced by y-nu through the
// surfaces; `index_after` gives the medium behind each surface.
FirstOrder hand_trace(const std::vector<lumic::JsSurface>& surfaces, const std::vector<double>& index_after) {
  double y = 1.0, nu = 0.0, n = 1.0;
  double u = 0.0;
  // Stops before the last surface, the image, which does not refract. `index_after` therefore
  // needs an entry for each surface but the last; further entries are ignored.
  for (std::size_t i = 0; i + 1 < surfaces.size(); ++i) {
    const double n2 = index_after[i];
    // An unset radius means a flat surface: no power, so nu is kept, but u still changes through
    // the division by the new index.
    const double power = surfaces[i].radius ? (n2 - n) / *surfaces[i].radius : 0.0;
    nu -= y * power;
    u = nu / n2;
    n = n2;
    // No transfer after the last refracting surface: y must stay the height there, because the
    // back focal length is measured from that surface.
    if (i + 2 < surfaces.size()) y += u * surfaces[i].thick;
  }
  // The ray entered at height 1, hence the 1 in the focal length. A converging ray has u < 0: u =
  // -0.02 with y = 0.848 gives 50 and 42.4.
  return {-1.0 / u, -y / u};
}

TEST(DemoPresets, SixDesignsInExportOrderWithTheirStops) {
  const std::vector<DemoPreset> presets = demo_presets();
  // Must stop the test on a mismatch, since the loop below indexes `expected` by the number of
  // presets.
  ASSERT_EQ(presets.size(), 6u);
  struct Expected {
    const char* name;
    double stop_sd;
    std::size_t stop_index;
  };
  const Expected expected[] = {
      {"cooke-triplet", 5.0, 3}, {"tessar", 0.48, 4},           {"double-gauss", 10.0, 5},
      {"petzval", 18.24, 4},      {"triplet-telescope", 20.0, 0}, {"heliar", 0.8, 5},
  };
  for (std::size_t d = 0; d < presets.size(); ++d) {
    const DemoPreset& p = presets[d];
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.name, expected[d].name);
    EXPECT_EQ(p.wavelengths.size(), 3u);
    EXPECT_EQ(p.fields.size(), 3u);
    EXPECT_EQ(p.primary_index, 1u);

    std::size_t stops = 0, images = 0;
    for (std::size_t i = 0; i < p.surfaces.size(); ++i) {
      const lumic::JsSurface& s = p.surfaces[i];
      EXPECT_EQ(s.type, "Standard");
      EXPECT_EQ(s.k, 0.0);
      EXPECT_TRUE(s.asphereCoeffs.empty() && s.oddCoeffs.empty());
      EXPECT_FALSE(s.radiusX || s.radiusY);
      if (s.isSto) {
        ++stops;
        EXPECT_EQ(i, expected[d].stop_index);
        EXPECT_EQ(s.sd, expected[d].stop_sd);
      }
      if (s.isImg) ++images;
    }
    // The checks inside the loop run only where a stop is found, so a design without one would
    // pass them; the count closes that gap.
    EXPECT_EQ(stops, 1u);
    EXPECT_EQ(images, 1u);
    const lumic::JsSurface& image = p.surfaces.back();
    EXPECT_TRUE(image.isImg);
    EXPECT_FALSE(image.radius.has_value());
    EXPECT_EQ(image.thick, 0.0);
  }
}

TEST(DemoPresets, WrittenAsSurfaceJsonFlatRowsCarryNullRadius) {
  for (const DemoPreset& p : demo_presets()) {
    for (const lumic::JsSurface& s : p.surfaces) {
      const Json row = jssurface_to_json(s);
      ASSERT_TRUE(row.contains("radius"));
      EXPECT_EQ(row["radius"].is_null(), !s.radius.has_value()) << p.name;
      // No infinity or NaN anywhere: the writer would turn it into null.
      for (const auto& [key, value] : row.items()) {
        if (key == "radius" || key == "radiusX" || key == "radiusY") continue;
        EXPECT_FALSE(value.is_null()) << p.name << " " << key;
        // In memory a NaN or infinity is still a float, not null, so the null check alone would
        // miss it.
        if (value.is_number_float()) {
          EXPECT_TRUE(std::isfinite(value.get<double>())) << p.name << " " << key;
        }
      }
    }
  }
}

TEST(DemoPresets, CookeTripletFirstOrderMatchesAHandTrace) {
  const DemoPreset cooke = demo_presets().front();
  const double n16 = kNSK16.index(0.55), nf2 = kF2.index(0.55);
  // Glass and air in turn, in surface order, at the 0.55 um also given to the analysis below.
  const FirstOrder hand = hand_trace(cooke.surfaces, {n16, 1.0, nf2, 1.0, n16, 1.0, 1.0});
  EXPECT_NEAR(hand.efl, 49.99998, 49.99998 * 1e-5);
  EXPECT_NEAR(hand.bfl, 42.41506, 42.41506 * 1e-5);

  // The analysis the export calls gives the same figures from the stored stop.
  const ParaxialResult paraxial = paraxial_analysis(cooke.surfaces, 0.55);
  EXPECT_NEAR(paraxial.efl, 49.99998, 49.99998 * 1e-5);
  EXPECT_NEAR(paraxial.bfl, 42.41506, 42.41506 * 1e-5);
  // EFL over entrance pupil diameter: 49.99998 / 10.0.
  EXPECT_NEAR(paraxial.fno, 4.999998, 4.999998 * 1e-5);
  EXPECT_NEAR(paraxial.total_length, 60.17675, 60.17675 * 1e-5);
  EXPECT_NEAR(paraxial.entrance_pupil_diam, 10.0, 1e-4);
}

TEST(DemoExport, FieldLabelsAreShortestPositional) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"}, {14.0, "14"}, {20.5, "20.5"}, {0.7, "0.7"}, {3.5, "3.5"}, {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(field_label(value), text);
}

}  // namespace
}  // namespace kestrum
