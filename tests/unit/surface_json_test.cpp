/*
 * Checks the conversion between JSON and lumic::JsSurface in both directions. Parsed text goes to
 * read_js_surface, which takes an object or a positional array and throws RecordError on input it
 * refuses; read_error turns that throw into a string, so refusals can stand in tables and be
 * compared word for word. One test goes through ArgReader, where the same error comes back inside
 * a BindError with the command and key in front. The writer is held to its exact text, then its
 * output is read back. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "router/args.hpp"
#include "router/surface_json.hpp"

namespace kestrum {
namespace surface_json_test {

using lumic::JsSurface;

// The reader's error text for one element, or "" when it reads.
std::string read_error(const char* text) {
  try {
    // Only RecordError is caught: an exception of another type leaves the helper and fails the
    // calling test.
    read_js_surface(Json::parse(text));
  } catch (const RecordError& e) {
    return e.what();
  }
  return "";
}

TEST(SurfaceJson, ObjectFormTakesDefaultsAndIgnoresForeignKeys) {
  const JsSurface s =
      read_js_surface(Json::parse(R"({"thick":5,"glass":"","sd":10,"Radius":3,"ISSTO":true,
                                      "zernikeCoeffs":[1,2],"radius":null})"));
  // Only thick and sd are set by hand; the other fields keep the struct's own defaults, which
  // absent keys must leave alone. "Radius" and "ISSTO" differ from real keys only in case and must
  // not count.
  JsSurface expected;
  expected.thick = 5.0;
  expected.sd = 10.0;
  EXPECT_EQ(s, expected);
  // Named values, because the comparison above would still hold if a default in the struct itself
  // changed.
  EXPECT_EQ(s.type, "Standard");
  EXPECT_FALSE(s.radius.has_value());
  EXPECT_FALSE(s.isSto);

  const JsSurface odd =
      read_js_surface(Json::parse(R"({"thick":1,"glass":"N-BK7","sd":2,"type":"OddAsphere",
                                      "oddCoeffs":[[3,0.001]],"k":-1,"radius":-20.5})"));
  ASSERT_EQ(odd.oddCoeffs.size(), 1u);
  EXPECT_EQ(odd.oddCoeffs[0][0], 3.0);
  EXPECT_EQ(odd.oddCoeffs[0][1], 0.001);
  EXPECT_EQ(odd.k, -1.0);
  EXPECT_EQ(odd.radius, -20.5);
}

// Where several keys are missing one is named: {"thick":5} lacks glass and sd and reports glass.
// Nested errors add one prefix per level, so [[3,"a"]] gives element 0, then element 1.
TEST(SurfaceJson, ObjectFormRefusals) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"thick":5,"glass":"","sd":10,"k":null})", "field 'k': expected a number, found null"},
      {R"({"thick":5})", "missing field 'glass'"},
      {R"({"glass":"","sd":1})", "missing field 'thick'"},
      {R"({"thick":5,"glass":""})", "missing field 'sd'"},
      {R"({"thick":"5","glass":"","sd":1})", "field 'thick': expected a number, found a string"},
      {R"({"thick":5,"glass":"","sd":1,"type":null})", "field 'type': expected a string, found null"},
      {R"({"thick":5,"glass":"","sd":1,"isSto":1})", "field 'isSto': expected a boolean, found 1"},
      {R"({"thick":5,"glass":"","sd":1,"radius":"flat"})",
       "field 'radius': expected a number, found a string"},
      {R"({"thick":5,"glass":"","sd":1,"asphereCoeffs":[1,null]})",
       "field 'asphereCoeffs': element 1: expected a number, found null"},
      {R"({"thick":5,"glass":"","sd":1,"oddCoeffs":[[3]]})",
       "field 'oddCoeffs': element 0: invalid length 1, expected a list of two"},
      {R"({"thick":5,"glass":"","sd":1,"oddCoeffs":[[3,1,2]]})",
       "field 'oddCoeffs': element 0: invalid length 3, expected fewer elements in array"},
      {R"({"thick":5,"glass":"","sd":1,"oddCoeffs":[3]})",
       "field 'oddCoeffs': element 0: expected a list of two, found 3"},
      {R"({"thick":5,"glass":"","sd":1,"oddCoeffs":[[3,"a"]]})",
       "field 'oddCoeffs': element 0: element 1: expected a number, found a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.error) << c.json;
}

TEST(SurfaceJson, ArrayFormMatchesTheObjectAndCountsItsValues) {
  // Five values, up to sd, are the fewest accepted; the ten after them take their defaults.
  const JsSurface from_array = read_js_surface(Json::parse(R"(["Standard", null, 5, "", 10])"));
  const JsSurface from_object =
      read_js_surface(Json::parse(R"({"type":"Standard","radius":null,"thick":5,"glass":"","sd":10})"));
  EXPECT_EQ(from_array, from_object);

  // All fifteen positions filled. Index 10 is radiusX (null), 11 radiusY (20) and 12 kX (-1), so a
  // shift by one place would show.
  const JsSurface full = read_js_surface(Json::parse(
      R"(["Cylindrical", 12, 1, "F2", 4, false, true, 0.5, [1e-5], 3, null, 20, -1, 2, [[1, 0.1]]])"));
  EXPECT_TRUE(full.isSto);
  EXPECT_EQ(full.radiusY, 20.0);
  EXPECT_FALSE(full.radiusX.has_value());
  EXPECT_EQ(full.kX, -1.0);
  EXPECT_EQ(full.oddCoeffs.size(), 1u);

  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"(["Standard", null, 5, ""])", "invalid length 4, expected struct JsSurface with 15 elements"},
      {R"([])", "invalid length 1, expected struct JsSurface with 15 elements"},
      {R"(["Standard"])", "invalid length 1, expected struct JsSurface with 15 elements"},
      {R"(["Standard", null, 5, "", 10, false, false, 0, [], 0, null, null, 0, 0, [], 1])",
       "invalid length 16, expected fewer elements in array"},
      {R"(["Standard", null, null, "", 10])", "element 2 (thick): expected a number, found null"},
      {R"(5)", "expected struct JsSurface, found 5"},
      {R"("Standard")", "expected struct JsSurface, found a string"},
      {R"(null)", "expected struct JsSurface, found null"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.error) << c.json;
}

TEST(SurfaceJson, FirstBadElementRefusesTheWholeList) {
  // The first element is valid, so the message must carry the zero-based index 1.
  const Json args = Json::parse(
      R"({"surfaces":[{"thick":1,"glass":"","sd":1},{"thick":1,"glass":"","sd":1,"k":null}]})");
  try {
    ArgReader(args, "paraxial_analysis").records("surfaces", read_js_surface);
    // Without this line a reader that accepted the list would pass the test unnoticed.
    FAIL() << "the list was accepted";
  } catch (const BindError& e) {
    EXPECT_EQ(std::string(e.what()),
              "invalid args for command 'paraxial_analysis', key 'surfaces': element 1: field 'k': "
              "expected a number, found null");
  }
}

TEST(SurfaceJson, WriterGivesFifteenKeysInOrderAndReadsBack) {
  JsSurface s;
  s.type = "Conic";
  // NaN has no JSON form and is written as null, just like the unset radius.
  s.thick = std::numeric_limits<double>::quiet_NaN();
  s.glass = "N-BK7";
  s.sd = 7.5;
  s.k = -1.0;
  s.asphereCoeffs = {1e-5, -2e-8};
  s.oddCoeffs = {{2.5, 0.25}};
  EXPECT_EQ(write_json(jssurface_to_json(s)),
            R"({"type":"Conic","radius":null,"thick":null,"glass":"N-BK7","sd":7.5,"isImg":false,)"
            R"("isSto":false,"k":-1.0,"asphereCoeffs":[1e-05,-2e-08],"coneAngle":0.0,"radiusX":null,)"
            R"("radiusY":null,"kX":0.0,"kY":0.0,"oddCoeffs":[[2.5,0.25]]})");

  // The NaN has to go before the read-back: the reader refuses a null thick, and NaN never equals
  // itself.
  s.thick = 3.0;
  s.radius = 0.1 + 0.2;  // needs every digit to read back exactly
  s.radiusY = -12.0;
  s.isImg = true;
  const JsSurface back = read_js_surface(Json::parse(write_json(jssurface_to_json(s))));
  EXPECT_EQ(back, s);
}

TEST(SurfaceJson, FieldIdsMatchKeysExactly) {
  EXPECT_EQ(jssurface_field_id("oddCoeffs"), JsSurfaceField::oddCoeffs);
  EXPECT_EQ(jssurface_field_id("type"), JsSurfaceField::type);
  EXPECT_FALSE(jssurface_field_id("Radius").has_value());
  EXPECT_FALSE(jssurface_field_id("zernikeCoeffs").has_value());
}

}  // namespace
}  // namespace kestrum
