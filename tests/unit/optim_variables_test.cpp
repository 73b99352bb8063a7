// Reading and writing optimisation variables on a copy of the surface list.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "fixtures_s60.hpp"
#include "optim/variables.hpp"

namespace kestrum {
namespace optim_variables_test {

// The bounds are far wider than any finite value written here, so a value that changes on the way
// back, such as thickness -5 becoming 0.001, does so by the parameter's own rule and not by min or
// max.
JsOptVar var(std::uint64_t surface, const char* param) { return JsOptVar{surface, param, -1e12, 1e12}; }

TEST(Variables, WritesAndReadsBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  lumic::JsSurface conic;
  conic.thick = 2.0;
  conic.radius = 40.0;
  conic.asphereCoeffs = {1e-5};
  const Surfaces input{conic, conic};
  struct Case {
    const char* param;
    double written;
    double read_back;
  };
  // A radius of 2e9, -1e9 or NaN counts as flat and reads back as 1e10, so the sign is lost;
  // 999999999 lies just under the limit and survives. Thickness has a floor of 0.001, which also
  // catches NaN. The comparisons are exact, with no tolerance.
  const Case cases[] = {
      {"radius", 2e9, 1e10},           {"radius", -1e9, 1e10},
      {"radius", nan, 1e10},           {"radius", 999999999.0, 999999999.0},
      {"radius", -30.0, -30.0},        {"thickness", -5.0, 0.001},
      {"thickness", nan, 0.001},       {"thickness", 7.5, 7.5},
      {"conic", -1.2, -1.2},           {"asphere_3", 0.7, 0.7},
      {"asphere_+2", 0.3, 0.3},
  };
  for (const Case& c : cases) {
    const Surfaces out = apply_variables(input, {var(1, c.param)}, {c.written});
    EXPECT_EQ(collect_variable_values(out, {var(1, c.param)})[0], c.read_back) << c.param << " " << c.written;
    // The write goes to surface 1, so surface 0 must still equal its input.
    EXPECT_EQ(out[0], input[0]);
  }
  // The input holds one coefficient, so writing index 3 keeps it and fills indexes 1 and 2 with
  // zeros.
  const Surfaces padded = apply_variables(input, {var(0, "asphere_3")}, {0.7});
  EXPECT_EQ(padded[0].asphereCoeffs, (std::vector<double>{1e-5, 0.0, 0.0, 0.7}));
  // Flat is stored as an empty radius; the 1e10 above appears only on reading.
  EXPECT_FALSE(apply_variables(input, {var(0, "radius")}, {2e9})[0].radius.has_value());
}

TEST(Variables, AsphereNames) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> index;
  };
  // The exact lower-case prefix alone makes an asphere name. A suffix that is empty, negative,
  // followed by letters or too large falls back to index 0 instead of being refused.
  const Case cases[] = {
      {"asphere_", 0}, {"asphere_x", 0},   {"asphere_-1", 0}, {"asphere_+", 0},
      {"asphere_+2", 2}, {"asphere_12", 12}, {"asphere_99999999999999999999", 0},
      {"asphere_2a", 0}, {"Asphere_2", std::nullopt}, {"radius", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(asphere_index(c.name), c.index) << c.name;
}

TEST(Variables, UnrecognisedNamesIndexesAndCounts) {
  const Surfaces s60 = fixtures::s60();
  // Kept to show at the end that no call changed the list it was given.
  const Surfaces copy = s60;
  // "Radius" reads 0 and writes nothing.
  EXPECT_EQ(collect_variable_values(s60, {var(0, "Radius")}), std::vector<double>{0.0});
  EXPECT_EQ(apply_variables(s60, {var(0, "Radius")}, {12.0}), s60);
  // An index past the end addresses the last surface.
  EXPECT_EQ(apply_variables(s60, {var(99, "thickness")}, {3.0})[2].thick, 3.0);
  // Extra values are ignored; missing values leave the parameter as it was.
  const Surfaces three = apply_variables(s60, {var(0, "thickness"), var(1, "thickness")}, {6.0, 50.0, 9.0});
  EXPECT_EQ(three[0].thick, 6.0);
  EXPECT_EQ(three[1].thick, 50.0);
  EXPECT_EQ(three[2].thick, 0.0);
  EXPECT_EQ(apply_variables(s60, {var(0, "thickness"), var(1, "thickness")}, {6.0})[1].thick, s60[1].thick);
  // The later of two writes to one parameter holds.
  EXPECT_EQ(apply_variables(s60, {var(0, "radius"), var(0, "radius")}, {2e9, 33.0})[0].radius, 33.0);
  EXPECT_EQ(s60, copy);
  // Reading never grows a coefficient list.
  EXPECT_EQ(collect_variable_values(s60, {var(0, "asphere_5")}), std::vector<double>{0.0});
  EXPECT_TRUE(s60[0].asphereCoeffs.empty());
}

TEST(Variables, Failures) {
  EXPECT_THROW(collect_variable_values({}, {var(0, "radius")}), std::invalid_argument);
  EXPECT_THROW(apply_variables({}, {var(0, "thickness")}, {1.0}), std::invalid_argument);
  // An empty list is an error only when a recognised parameter needs a surface; an unknown name
  // needs none.
  EXPECT_NO_THROW(apply_variables({}, {var(0, "nothing")}, {1.0}));
  // Index 1000 is the largest accepted, and 1001 below is the first refused.
  EXPECT_NO_THROW(apply_variables(fixtures::s60(), {var(0, "asphere_1000")}, {1.0}));
  try {
    apply_variables(fixtures::s60(), {var(0, "asphere_1001")}, {1.0});
    // Without this line a call that throws nothing would pass unnoticed.
    ADD_FAILURE() << "asphere_1001 written";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "asphere index 1001 out of range");
  }
}

}  // namespace
}  // namespace kestrum
