// Operand values and the merit function, checked against the closed forms of
// the S60 singlet and an independent trace of it (optim_reference.hpp).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures_s60.hpp"
#include "analysis/spot_diagram.hpp"
#include "optim/merit.hpp"
#include "optim_reference.hpp"
#include "router/command.hpp"

namespace kestrum {
namespace optim_merit_test {

constexpr double kWl = 0.5876;

JsOperand op(const char* kind, std::optional<std::uint64_t> surface = std::nullopt,
             std::optional<std::uint64_t> field = std::nullopt) {
  JsOperand o;
  o.kind = kind;
  o.surface_idx = surface;
  o.field_idx = field;
  return o;
}

lumic::JsSurface flat(double thick, double sd, bool stop = false, bool image = false) {
  lumic::JsSurface s;
  s.thick = thick;
  s.sd = sd;
  s.isSto = stop;
  s.isImg = image;
  return s;
}

TEST(OperandValue, S60FirstOrderAgreesWithTheYNuTrace) {
  const auto lens = reference::singlet(fixtures::kS60R2, fixtures::kS60ParaxialGap, kWl);
  const reference::FirstOrder first = reference::paraxial(lens);
  ASSERT_NEAR(first.efl, 60.0, 1e-6);  // the fixture's own derivation
  ASSERT_NEAR(first.bfl, fixtures::kS60ParaxialGap, 1e-6);
  const double axial_color =
      reference::paraxial(reference::singlet(fixtures::kS60R2, 0, 0.48613)).bfl -
      reference::paraxial(reference::singlet(fixtures::kS60R2, 0, 0.65627)).bfl;
  ASSERT_NEAR(axial_color, -0.9107929, 1e-6);

  const auto s60 = fixtures::s60();
  struct Case {
    JsOperand operand;
    double expected;
    double tolerance;
  };
  const Case cases[] = {
      {op("efl"), first.efl, 1e-6},
      {op("bfl"), first.bfl, 1e-6},
      {op("fno"), first.efl / 2.0, 1e-5},  // stop sd 1
      {op("na"), 1.0 / first.efl, 1e-9},
      {op("total_track"), 5.0 + fixtures::kS60ParaxialGap, 1e-12},
      {op("center_thickness", 0), 5.0, 0.0},
      {op("air_gap", 0), 0.0, 0.0},  // N-BK7
      {op("air_gap", 1), fixtures::kS60ParaxialGap, 0.0},
      {op("air_gap", 99), 0.0, 0.0},  // past the end: the image surface, thickness 0
      {op("edge_thickness"), 5.0 - (50.0 - std::sqrt(2499.0)), 1e-12},
      {op("axial_color"), axial_color, 1e-6},
      {op("RMS_SPOT"), 0.0, 0.0},
      {op("nonsense"), 0.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(operand_value(s60, {0.0}, kWl, c.operand), c.expected, c.tolerance) << c.operand.kind;
  }
}

TEST(OperandValue, S60SpotsAgreeWithAnIndependentTrace) {
  const auto s60 = fixtures::s60();
  const reference::Deviations dev = reference::s60_deviations(fixtures::kS60R2);
  const double image_z = 5.0 + fixtures::kS60ParaxialGap;
  const double rms = reference::rms_at(dev, image_z);
  const double geo = reference::largest_at(dev, image_z);
  EXPECT_NEAR(rms, 2.330021e-4, 1e-9);
  EXPECT_NEAR(geo, 3.491389e-4, 1e-9);
  EXPECT_NEAR(operand_value(s60, {0.0}, kWl, op("rms_spot", std::nullopt, 0)), rms, 1e-9);
  EXPECT_NEAR(operand_value(s60, {0.0}, kWl, op("geo_spot")), geo, 1e-9);
  EXPECT_NEAR(merit_value(s60, {0.0}, kWl, {}), rms, 1e-9);
  const std::vector<double> residuals = spot_residuals(s60, {0.0, 0.0}, kWl);
  ASSERT_EQ(residuals.size(), 2u * 2 * 41);
  for (std::size_t i = 0; i < 82; ++i) {
    EXPECT_NEAR(residuals[i], dev.alpha[i] + dev.beta[i] * image_z, 1e-9) << i;
    EXPECT_EQ(residuals[i], residuals[i + 82]);
  }
}

// The S60 singlet (f = 60) images an object at distance d before its first
// vertex with m = −f / (s − f), s = d + δ the distance from the front
// principal plane, δ = −f (n − 1) t / (n R2) behind the first vertex.
TEST(OperandValue, MagnificationOfTheObjectPlane) {
  const auto s60 = fixtures::s60();
  const double n = reference::singlet(fixtures::kS60R2, 0.0, kWl)[0].index;
  const double delta = -60.0 * (n - 1.0) * 5.0 / (n * fixtures::kS60R2);
  const auto thick_lens = [&](double d) { return -60.0 / (d + delta - 60.0); };
  struct Case {
    FieldMode mode;
    double expected;
  };
  const Case cases[] = {
      {FieldMode{}, 0.0},  // object at infinity
      {field_mode("object_height", 150.0, 0.05), thick_lens(150.0)},
      {field_mode("object_height", 400.0, 0.01), thick_lens(400.0)},
      {field_mode("object_height", 30.0, 0.01), thick_lens(30.0)},  // inside f: a virtual, upright image
  };
  for (const Case& c : cases) {
    const RayChoice rays{c.mode};
    EXPECT_NEAR(operand_value(s60, {0.0}, kWl, op("magnification"), rays), c.expected, 1e-6)
        << c.mode.object.distance;
  }
  EXPECT_NEAR(thick_lens(150.0), -0.657201, 1e-6);  // the worked figure
}

// With the spot diagram's sampling the RMS spot operand is the spot
// diagram's figure for that field at that wavelength: both against an
// independent trace of the S60 singlet's 127-ray hexapolar pupil (6 rings).
TEST(OperandValue, RmsSpotEqualsTheSpotDiagramForTheSameRays) {
  const auto s60 = fixtures::s60();
  const double image_z = 5.0 + fixtures::kS60ParaxialGap;
  const reference::Deviations dev =
      reference::deviations(reference::trace(reference::singlet(fixtures::kS60R2, 0.0, kWl), reference::hexapolar_rays(1.0, 6)));
  ASSERT_EQ(dev.alpha.size(), 2u * 127);
  const double rms = reference::rms_at(dev, image_z);
  const SpotSampling hexapolar = spot_sampling("hexapolar", 6);
  const RayChoice rays{FieldMode{}, nullptr, hexapolar};
  EXPECT_NEAR(operand_value(s60, {0.0}, kWl, op("rms_spot", std::nullopt, 0), rays), rms, 1e-10);
  EXPECT_NEAR(merit_value(s60, {0.0}, kWl, {}, rays), rms, 1e-10);
  const SpotResult spot = spot_diagram(s60, {0.0}, {kWl}, 6, FieldMode{}, "hexapolar");
  EXPECT_NEAR(spot.fields[0].per_wavelength[0].rms_radius, rms, 1e-10);
  // Through the command, as the page asks for the current values.
  EXPECT_NEAR(get_operand_values(s60, {0.0}, {0.4861, kWl}, 1, {op("rms_spot", std::nullopt, 0)}, {}, hexapolar)[0],
              rms, 1e-10);
}

TEST(OperandValue, FieldIndexesAndEmptyLists) {
  const auto s60 = fixtures::s60();
  const std::vector<double> three{0.0, 0.0, 0.0};
  EXPECT_EQ(operand_value(s60, three, kWl, op("rms_spot", std::nullopt, 7)), 0.0);
  // geo_spot with an index past the end uses every field.
  EXPECT_EQ(operand_value(s60, three, kWl, op("geo_spot", std::nullopt, 7)),
            operand_value(s60, {0.0}, kWl, op("geo_spot")));
  EXPECT_EQ(operand_value(s60, {}, kWl, op("geo_spot")), 0.0);
  EXPECT_EQ(operand_value(s60, {}, kWl, op("rms_spot")), 0.0);
  EXPECT_EQ(merit_value({}, {0.0}, kWl, {}), 0.0);
  EXPECT_EQ(operand_value({}, {0.0}, kWl, op("center_thickness")), 0.0);
  EXPECT_EQ(operand_value({}, {0.0}, kWl, op("total_track")), 0.0);
}

TEST(OperandValue, SpecialSystems) {
  // Edge thickness of R ±50, thickness 5: the sag at sd 10 is 50 − √2400.
  for (double r : {50.0, -50.0}) {
    lumic::JsSurface s = flat(5.0, 10.0);
    s.radius = r;
    EXPECT_NEAR(operand_value({s}, {}, kWl, op("edge_thickness")), 3.98979486, 1e-8);
    s.sd = 60.0;
    EXPECT_EQ(operand_value({s}, {}, kWl, op("edge_thickness")), 5.0);
  }
  EXPECT_EQ(operand_value({flat(5.0, 10.0)}, {}, kWl, op("edge_thickness")), 5.0);
  lumic::JsSurface air = flat(3.0, 1.0);
  air.glass = "AiR";
  EXPECT_EQ(operand_value({air}, {}, kWl, op("air_gap")), 3.0);

  auto no_aperture = fixtures::s60();
  no_aperture[0].sd = 0.0;
  EXPECT_TRUE(std::isinf(operand_value(no_aperture, {0.0}, kWl, op("fno"))));
  auto no_stop = fixtures::s60();
  no_stop[0].isSto = false;
  EXPECT_NEAR(operand_value(no_stop, {0.0}, kWl, op("fno")), 30.0, 1e-5);
  // Flat plates: parallel output, infinite focal length.
  const std::vector<lumic::JsSurface> plates{flat(5.0, 5.0, true), flat(0.0, 5.0, false, true)};
  EXPECT_EQ(operand_value(plates, {0.0}, kWl, op("na")), 0.0);
}

TEST(OperandValue, EveryRayLostCountsFiveMillimetres) {
  // A 10 µm pinhole 10 mm behind the stop, field 30°: nothing gets through.
  const std::vector<lumic::JsSurface> blocked{flat(10.0, 5.0, true), flat(10.0, 0.0005),
                                              flat(0.0, 5.0, false, true)};
  EXPECT_DOUBLE_EQ(merit_value(blocked, {30.0}, kWl, {}), 5.0);
  EXPECT_EQ(operand_value(blocked, {30.0}, kWl, op("geo_spot")), 5.0);
  // 5 mm from the centroid: 5/√2 in x and in y.
  const auto residuals = spot_residuals(blocked, {30.0}, kWl);
  ASSERT_EQ(residuals.size(), 82u);
  for (const double r : residuals) EXPECT_DOUBLE_EQ(r, 5.0 / std::sqrt(2.0));
}

TEST(MeritArithmetic, DirectionsPowersAndNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* direction;
    double target, value, weight;
    std::uint32_t power;
    double expected;
  };
  const Case cases[] = {
      {"min", 10, 12, 3, 2, 0.0},      {"max", 10, 12, 3, 2, 12.0},
      {"both", 10, 12, 3, 2, 12.0},    {"BOTH", 10, 12, 3, 2, 12.0},
      {"max", 10, 8, 3, 2, 0.0},       {"min", 10, 8, 3, 2, 12.0},
      {"both", 5, 3, 1.5, 1, 3.0},     {"both", 5, 3, 1.5, 4, 24.0},
      {"both", 5, 3, 1.5, 0, 1.5},     {"min", 5, nan, 2, 2, 0.0},
      {"max", 5, nan, 2, 2, 0.0},
  };
  for (const Case& c : cases) {
    JsOperand o = op("x");
    o.direction = c.direction;
    o.target = c.target;
    o.weight = c.weight;
    o.power = c.power;
    EXPECT_EQ(operand_term(o, c.value), c.expected) << c.direction << " " << c.value << " p" << c.power;
  }
  EXPECT_TRUE(std::isnan(operand_term(op("x"), nan)));
  // The sum over operands is not divided; an unknown kind with target 0 adds nothing.
  JsOperand efl = op("efl");
  efl.target = 59.0;
  const auto s60 = fixtures::s60();
  const double efl_value = operand_value(s60, {0.0}, kWl, efl);
  EXPECT_NEAR(merit_value(s60, {0.0}, kWl, {efl, efl, op("unknown")}),
              2.0 * (efl_value - 59.0) * (efl_value - 59.0), 1e-12);
}

TEST(GetOperandValues, ThroughTheCommand) {
  NullEventSink sink;
  RunControl control;
  CommandContext context{sink, control};
  const Command* command = find_command("get_operand_values");
  ASSERT_NE(command, nullptr);
  const Json design = Json::parse(R"({
    "surfaces":[{"radius":50,"thick":5,"glass":"N-BK7","sd":1,"isSto":true},
                {"radius":-78.85232614,"thick":57.9557002764,"glass":"","sd":2},
                {"radius":null,"thick":0,"glass":"","sd":0,"isImg":true}],
    "fields":[0],"wavelengths":[0.48,0.5876,0.65],"primaryWlIdx":1,
    "operands":[["efl"],{"kind":"fno"},["air_gap",null,1]]})");
  const Reply reply = run_command(*command, design, context);
  ASSERT_TRUE(reply.ok) << reply.text;
  const Json values = Json::parse(reply.text);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_NEAR(values[0].get<double>(), 60.0, 1e-6);
  EXPECT_NEAR(values[2].get<double>(), 57.9557002764, 1e-12);

  // Index 9 of three wavelengths: 0.5876 µm; an infinite f-number is null.
  Json other = design;
  other["primaryWlIdx"] = 9;
  other["wavelengths"] = Json::array({0.4, 0.5, 0.6});
  other["surfaces"][0]["sd"] = 0;
  const Json fallback = Json::parse(run_command(*command, other, context).text);
  EXPECT_NEAR(fallback[0].get<double>(), 60.0, 1e-6);
  EXPECT_TRUE(fallback[1].is_null());
  other["operands"] = Json::array();
  EXPECT_EQ(run_command(*command, other, context).text, "[]");
}

}  // namespace
}  // namespace kestrum
