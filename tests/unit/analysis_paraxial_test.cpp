/*
 * Checks the paraxial quantities of a lens, the tracing of ray fans through a prescription, the
 * reading of field and object inputs, and the layout of the analysis records. Most tests build a
 * design as JSON, send it through a named command and read the reply back as JSON; a few turn the
 * JSON into surface structs and call the analysis function directly. Expected numbers come from
 * closed formulas or a small matrix calculation kept here, so they do not depend on the code under
 * test. Glasses of constant index are made under names that differ from test to test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <regex>

#include "analysis/analysis_inputs.hpp"
#include "analysis/paraxial_analysis.hpp"
#include "analysis/prescription_trace.hpp"
#include "router/surface_json.hpp"
#include "unit/analysis_test_support.hpp"

namespace kestrum {
namespace analysis_paraxial_test {

using testing::constant_glass;
using testing::image_plane;
using testing::run;
using testing::surface;

// Gives the functions called directly the same surface structs that the JSON reader makes. It also
// lets a test change a struct afterwards to a value that JSON cannot carry.
std::vector<lumic::JsSurface> read_surfaces(const Json& list) {
  std::vector<lumic::JsSurface> out;
  for (const auto& element : list) out.push_back(read_js_surface(element));
  return out;
}

// Case is folded but nothing else is: a space in place of the underscore or a trailing blank makes
// the words differ, and the mode falls back to angles, as it does for an empty or absent type.
TEST(AnalysisInputs, ObjectHeightModeOnlyForTheExactWordsInAnyCase) {
  const struct {
    std::optional<std::string> field_type;
    bool object_mode;
  } cases[] = {
      {"object_height", true},
      {"OBJECT_HEIGHT", true},
      {"Object_Height", true},
      {"object height", false},
      {"object_height ", false},
      {"angle", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_object_height_mode(c.field_type), c.object_mode)
        << c.field_type.value_or("<none>");
  }
}

// Only an absent value takes the default of distance 100 or NA 0.1. A given 0 or negative number
// passes through unchanged, so 0 must not be read as "not set".
TEST(AnalysisInputs, ObjectDefaultsApplyOnlyWhenAbsent) {
  const FieldMode absent = field_mode("object_height", std::nullopt, std::nullopt);
  EXPECT_TRUE(absent.object_height);
  EXPECT_EQ(absent.object.distance, 100.0);
  EXPECT_EQ(absent.object.na, 0.1);
  const FieldMode given = field_mode("OBJECT_height", -5.0, 0.0);
  EXPECT_EQ(given.object.distance, -5.0);
  EXPECT_EQ(given.object.na, 0.0);
}

TEST(AnalysisInputs, PupilRadiusFromFirstStopElseSurfaceZeroElseOne) {
  // The arguments of surface are the radius (nullopt for a flat), the gap behind it, the glass
  // behind it, the semi-diameter and the stop flag. Here the semi-diameters are 7, 3 and 4 with
  // stops on the last two, so 3 shows that the first stop wins.
  const Json two_stops =
      Json::array({surface(std::nullopt, 5, "", 7), surface(std::nullopt, 5, "", 3, true),
                   surface(std::nullopt, 5, "", 4, true), image_plane()});
  const Json no_stop =
      Json::array({surface(std::nullopt, 5, "", 7), surface(std::nullopt, 5, "", 3)});
  const Json closed_stop = Json::array({surface(std::nullopt, 5, "", 0, true), image_plane()});
  EXPECT_EQ(stop_pupil_radius(read_surfaces(two_stops)), 3.0);
  EXPECT_EQ(stop_pupil_radius(read_surfaces(no_stop)), 7.0);
  EXPECT_EQ(stop_pupil_radius({}), 1.0);
  // A closed stop answers 0 and does not fall through to surface 0 or to 1: a stop that exists
  // counts whatever its size.
  EXPECT_EQ(stop_pupil_radius(read_surfaces(closed_stop)), 0.0);
}

// Sends no field type, distance or NA, so the image distance it reports is that of an object at
// infinity.
Json paraxial(const Json& surfaces, double wavelength = 0.55) {
  return run("paraxial_analysis", {{"surfaces", surfaces}, {"wavelength", wavelength}});
}

TEST(ParaxialAnalysis, EmptyDesignWritesNullsAndAUnitPupil) {
  const Json args = {{"surfaces", Json::array()}, {"wavelength", 0.55}};
  NullEventSink sink;
  RunControl control;
  CommandContext context{sink, control};
  // Runs the command directly to compare the raw text. Parsed JSON would hide the key order and
  // the difference between 0.0 and 0, and both are part of what is checked here.
  const Reply reply = run_command(*find_command("paraxial_analysis"), args, context);
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.text, R"({"efl":null,"bfl":null,"image_distance":null,"fno":null,"na":0.0,"total_length":0.0,)"
                        R"("entrance_pupil_radius":1.0,"entrance_pupil_diam":2.0,"unresolved_glasses":[]})");
}

// Where the analyses place the object, its paraxial image: the back focus
// for an object at infinity; 1/s' = 1/f - 1/s for an object s in front of a
// thin lens (f 50), and in front of a concave mirror (f 50) the image lies
// back towards the object, as the gap after a mirror does.
TEST(ParaxialAnalysis, ImageDistanceOfTheObjectAsTheAnalysesPlaceIt) {
  // With no thickness between the faces, 1/f = 0.5 (1/50 + 1/50) = 1/50. The gap of 70 to the
  // image plane does not agree with any of the expected distances, so an answer that merely echoed
  // the gap would fail.
  const std::string glass = constant_glass("analysis-paraxial-thin", 1.5);
  const Json thin = Json::array(
      {surface(50.0, 0.0, glass, 10.0, true), surface(-50.0, 70.0, "", 10.0), image_plane()});
  const Json mirror = Json::array({surface(-100.0, -70.0, "MIRROR", 10.0, true), image_plane()});
  const auto finite = [](const Json& design, double distance) {
    return run("paraxial_analysis", {{"surfaces", design},
                                     {"wavelength", 0.55},
                                     {"fieldType", "object_height"},
                                     {"objectDist", distance},
                                     {"objectNa", 0.1}});
  };
  EXPECT_NEAR(paraxial(thin)["image_distance"].get<double>(), 50.0, 1e-9);
  // For an object at infinity the two keys must hold the very same double, hence no tolerance.
  EXPECT_EQ(paraxial(thin)["image_distance"], paraxial(thin)["bfl"]);
  // 1/50 - 1/150 = 1/75. With the object at 100, twice the focal length, the image lies at 100 as
  // well. The mirror of radius -100 has the same f of 50, so its image is at 75 too, with the sign
  // turned.
  EXPECT_NEAR(finite(thin, 150.0)["image_distance"].get<double>(), 75.0, 1e-9);
  EXPECT_NEAR(finite(thin, 100.0)["image_distance"].get<double>(), 100.0, 1e-9);
  EXPECT_NEAR(finite(mirror, 150.0)["image_distance"].get<double>(), -75.0, 1e-9);
  // An object in the front focal plane images at infinity.
  EXPECT_TRUE(finite(thin, 50.0)["image_distance"].is_null());
}

TEST(ParaxialAnalysis, SingletAgreesWithTheLensmakerFormula) {
  const std::string glass = constant_glass("analysis-paraxial-n150", 1.5);
  const Json singlet = Json::array(
      {surface(50.0, 5.0, glass, 10.0, true), surface(-50.0, 49.152542, "", 10.0), image_plane()});
  const Json r = paraxial(singlet);
  // 1/f = (n-1)[1/R1 - 1/R2 + (n-1) t / (n R1 R2)], bfl = f (1 - (n-1) t / (n R1)).
  const double f = 1.0 / (0.5 * (1.0 / 50 + 1.0 / 50 - 0.5 * 5.0 / (1.5 * 50 * 50)));
  EXPECT_NEAR(r["efl"].get<double>(), f, 1e-6);
  EXPECT_NEAR(f, 50.847458, 1e-6);
  // The factor is 1 - 2.5/75 = 0.966667, which gives 49.152542. That is also the last gap of the
  // design, so the image plane stands in the paraxial focus.
  EXPECT_NEAR(r["bfl"].get<double>(), f * (1.0 - 0.5 * 5.0 / (1.5 * 50.0)), 1e-6);
  EXPECT_NEAR(r["fno"].get<double>(), f / 20.0, 1e-6);
  // The NA is the paraxial slope, pupil radius over focal length (10 / 50.847 = 0.1967), and not
  // the sine of a real ray's angle.
  EXPECT_NEAR(r["na"].get<double>(), 10.0 / f, 1e-6);
  EXPECT_NEAR(r["total_length"].get<double>(), 5.0 + 49.152542, 1e-12);
  EXPECT_EQ(r["entrance_pupil_diam"].get<double>(), 20.0);
}

TEST(ParaxialAnalysis, NamesNoSourceKnowsAreListedAndTracedAsAir) {
  // Surface i carries glass names[i]; only the mistyped names are listed.
  const std::vector<std::string> names = {"N-BK7", "XYZ-NOT-A-GLASS", "", "air", "AIR", "F2",
                                          "n-bk7x", constant_glass("analysis-paraxial-custom", 1.6)};
  Json surfaces = Json::array();
  for (const std::string& name : names) surfaces.push_back(surface(std::nullopt, 1.0, name, 5.0));
  // The mirror name is given in lower case at index 8. It must be recognised as a mirror and stay
  // out of the list of unknown glasses.
  Json mirror = surface(-200.0, -50.0, "mirror", 5.0);
  surfaces.push_back(mirror);
  surfaces.push_back(image_plane());
  const Json r = paraxial(surfaces);
  // The entries are surface indices, not names. The empty name and "air" in either case count as
  // known, while "n-bk7x" shows that a name that only begins like a known glass is not accepted.
  EXPECT_EQ(r["unresolved_glasses"], Json::array({1, 6}));

  // A mistyped name bends nothing: the singlet with it is as without glass.
  const Json with_unknown = Json::array({surface(50.0, 5.0, "XYZ-NOT-A-GLASS", 10.0, true),
                                         surface(-50.0, 40.0, "", 10.0), image_plane()});
  // With air on both sides of both curved faces there is no index step and so no power, and the
  // focal length is null.
  EXPECT_EQ(paraxial(with_unknown)["efl"], nullptr);
  EXPECT_EQ(paraxial(with_unknown)["unresolved_glasses"], Json::array({0}));
}

TEST(ParaxialAnalysis, FNumberAndApertureEdgeCases) {
  const std::string glass = constant_glass("analysis-paraxial-n150b", 1.5);
  // Thin biconcave lens: 1/f = 0.5 (-1/100 - 1/100), f = -100.
  const Json diverging = Json::array(
      {surface(-100.0, 0.0, glass, 10.0, true), surface(100.0, 20.0, "", 10.0), image_plane()});
  const Json r = paraxial(diverging);
  EXPECT_NEAR(r["efl"].get<double>(), -100.0, 1e-9);
  // The focal length keeps its sign, but the F-number and NA use its magnitude: 100 / 20 = 5 and
  // 10 / 100 = 0.1.
  EXPECT_NEAR(r["fno"].get<double>(), 5.0, 1e-9);
  EXPECT_NEAR(r["na"].get<double>(), 0.1, 1e-9);

  // With a pupil of radius 0 the F-number would be a division by zero, so it is written as null,
  // while the NA has a plain value of 0.
  Json closed = diverging;
  closed[0]["sd"] = 0.0;
  const Json c = paraxial(closed);
  EXPECT_TRUE(c["fno"].is_null());
  EXPECT_EQ(c["na"].get<double>(), 0.0);
  EXPECT_EQ(c["entrance_pupil_radius"].get<double>(), 0.0);

  // Flat plates: afocal.
  const Json plate = Json::array(
      {surface(std::nullopt, 3.0, glass, 5.0), surface(std::nullopt, 4.0, "", 5.0), image_plane()});
  const Json p = paraxial(plate);
  EXPECT_TRUE(p["efl"].is_null());
  EXPECT_TRUE(p["bfl"].is_null());
  EXPECT_TRUE(p["fno"].is_null());
  EXPECT_EQ(p["na"].get<double>(), 0.0);
  EXPECT_EQ(p["entrance_pupil_radius"].get<double>(), 5.0);  // no stop: surface 0
}

// Power of a surface list by hand: refraction matrices [1 0; -(n'-n)/R 1]
// and reduced transfers [1 t/n'; 0 1] on (y, n u). Returns P and the back
// focal distance in the last medium, -A n' / C.
struct HandParaxial {
  double power, bfl;
};
// Follows the system matrix surface by surface, starting in air with the identity. Each entry is
// radius, gap behind and index behind, with an infinite radius for a flat. The list must have
// power, since the back focus divides by c.
HandParaxial by_hand(const std::vector<std::array<double, 3>>& radius_thick_index) {
  double a = 1.0, b = 0.0, c = 0.0, d = 1.0, n = 1.0;
  for (std::size_t i = 0; i < radius_thick_index.size(); ++i) {
    const auto [radius, thick, n2] = radius_thick_index[i];
    const double phi = std::isfinite(radius) ? (n2 - n) / radius : 0.0;
    // Refraction comes before the transfer: the gap's step below uses the c and d already bent by
    // this surface, and swapping the two would put the gap in front of it.
    c -= phi * a;
    d -= phi * b;
    // The gap behind the last surface is left out, because the back focal distance is measured
    // from that surface's vertex.
    if (i + 1 < radius_thick_index.size()) {
      a += thick / n2 * c;
      b += thick / n2 * d;
    }
    // The index moves on only after the step, since the power above needs the index on both sides
    // of the surface.
    n = n2;
  }
  // For a single surface of radius 50 into index 1.5, c = -0.5/50 = -0.01 and a = 1, so the power
  // is 0.01 and the back focus 1 x 1.5 / 0.01 = 150.
  return {-c, -a * n / c};
}

// With the image in a medium of index n', the focal length reported is the
// equivalent one, 1/P; the F-number and NA follow from it (NA = n' sin u'),
// and the back focal length stays the distance in the image medium.
TEST(ParaxialAnalysis, ImageInAMediumReportsTheEquivalentFocalLength) {
  // The Navarro relaxed eye (cornea 1.376, aqueous 1.336, lens 1.42, vitreous
  // 1.336), stop semi-diameter 1.7 mm.
  const std::string cornea = constant_glass("paraxial-eye-cornea", 1.376);
  const std::string aqueous = constant_glass("paraxial-eye-aqueous", 1.336);
  const std::string lens = constant_glass("paraxial-eye-lens", 1.42);
  const std::string vitreous = constant_glass("paraxial-eye-vitreous", 1.336);
  const double inf = std::numeric_limits<double>::infinity();
  Json eye = Json::array({surface(7.72, 0.55, cornea, 5.5), surface(6.50, 3.05, aqueous, 5.2),
                          surface(std::nullopt, 0.0, aqueous, 1.7, true), surface(10.2, 4.0, lens, 4.5),
                          surface(-6.0, 16.40398, vitreous, 4.5), image_plane(10.0)});
  // Entry 5 is the image plane. Giving it the medium that already lies in front of it means the
  // image sits inside the vitreous with no index step there.
  eye[5]["glass"] = vitreous;
  const HandParaxial hand = by_hand({{7.72, 0.55, 1.376}, {6.50, 3.05, 1.336}, {inf, 0.0, 1.336},
                                     {10.2, 4.0, 1.42}, {-6.0, 16.40398, 1.336}});
  // The power is per millimetre, so a factor of 1000 turns it into dioptres. This checks the hand
  // calculation against a known figure before it serves as the expected value.
  EXPECT_NEAR(hand.power * 1000.0, 60.34, 0.01);  // dioptres
  // One refracting surface into glass of 1.5, R 50: P = 0.5 / 50, focus 150
  // mm inside the glass.
  const std::string glass = constant_glass("paraxial-medium-n150", 1.5);
  Json block = Json::array({surface(50.0, 150.0, glass, 10.0, true), image_plane()});
  block[1]["glass"] = glass;

  const struct {
    const char* name;
    Json design;
    double power, bfl, n_image, stop_radius;
  } cases[] = {{"eye", eye, hand.power, hand.bfl, 1.336, 1.7},
               {"glass block", block, 0.01, 150.0, 1.5, 10.0}};
  // The glass block can be checked by eye: P = 0.01 gives an equivalent focal length of 100 and an
  // F-number of 100 / 20 = 5, while the back focus is 150 because it is measured inside the glass.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json r = paraxial(c.design);
    const double efl = 1.0 / c.power;
    EXPECT_NEAR(r["efl"].get<double>(), efl, 1e-6);
    EXPECT_NEAR(r["bfl"].get<double>(), c.bfl, 1e-6);
    EXPECT_NEAR(r["fno"].get<double>(), efl / (2.0 * c.stop_radius), 1e-6);
    // n' u' with u' the paraxial marginal angle in the image medium: the
    // marginal ray at height R meets the axis at the image-side focal
    // length n' / P.
    const double image_focal_length = c.n_image / c.power;
    // The image index cancels, leaving stop radius times power: for the block 1.5 x (10 / 150) =
    // 0.1, the same as 10 / 100. Leaving out n' would give 0.067.
    EXPECT_NEAR(r["na"].get<double>(), c.n_image * (c.stop_radius / image_focal_length), 1e-6);
  }
  // The same eye as a plain number: 1000 / 60.34 = 16.573 mm.
  EXPECT_NEAR(paraxial(eye)["efl"].get<double>(), 16.573, 1e-3);
}

TEST(ParaxialAnalysis, TotalLengthCountsFiniteGapsBeforeTheImage) {
  Json design = Json::array(
      {surface(std::nullopt, 3.0, "", 5.0), surface(std::nullopt, -4.0, "", 5.0), image_plane()});
  design[2]["thick"] = 100.0;  // the image's own gap never counts
  // Gaps count by magnitude, 3 + |-4| = 7, so a folded path after a mirror does not shorten the
  // length.
  EXPECT_EQ(paraxial(design)["total_length"].get<double>(), 7.0);
  // An infinite gap cannot travel through JSON; the body leaves it out.
  std::vector<lumic::JsSurface> surfaces = read_surfaces(design);
  // The infinite gap is skipped and not added, which leaves |-4| = 4. A sum that included it would
  // be infinite.
  surfaces[0].thick = std::numeric_limits<double>::infinity();
  EXPECT_EQ(paraxial_analysis(surfaces, 0.55).total_length, 4.0);
}

TEST(ParaxialAnalysis, ConcaveMirrorHasPower) {
  const Json mirror = Json::array({surface(-200.0, -100.0, "MIRROR", 25.0, true), image_plane()});
  const Json r = paraxial(mirror);
  // A concave mirror has a positive focal length, R/2 in size, but its back focus is negative
  // because light runs back after the reflection. The F-number is 100 / 50 = 2.
  EXPECT_NEAR(r["efl"].get<double>(), 100.0, 1e-9);
  EXPECT_NEAR(r["bfl"].get<double>(), -100.0, 1e-9);
  EXPECT_NEAR(r["fno"].get<double>(), 2.0, 1e-9);
}

// Sends the field type as an explicit null, which must bind like an absent one and leave the
// fields as angles.
Json prescription(const Json& surfaces, const Json& fields, std::uint64_t n_rays) {
  return run("trace_prescription", {{"surfaces", surfaces},
                                    {"fields", fields},
                                    {"wavelength", 0.55},
                                    {"nRays", n_rays},
                                    {"fieldType", nullptr}});
}

TEST(TracePrescription, RayCountsPupilCoordinatesAndMessage) {
  const Json design = Json::array({surface(std::nullopt, 10.0, "", 4.0, true),
                                   surface(std::nullopt, 10.0, "", 20.0), image_plane()});
  // The elapsed time differs from run to run, so the pattern fixes only its form, with two
  // decimals, and everything around it literally.
  const std::regex message(R"(Traced 3 rays x 1 fields through 3 surfaces in \d+\.\d\dms)");
  // Fewer than 3 rays are raised to 3, the smallest fan that has both rims and the centre. The
  // message reports the raised count, not the one asked for.
  for (std::uint64_t n : {0u, 1u, 2u}) {
    const Json r = prescription(design, {0.0}, n);
    ASSERT_EQ(r["fields"][0]["rays"].size(), 3u);
    EXPECT_EQ(r["fields"][0]["rays"][0]["pupil_u"].get<double>(), -1.0);
    EXPECT_EQ(r["fields"][0]["rays"][1]["pupil_u"].get<double>(), 0.0);
    EXPECT_EQ(r["fields"][0]["rays"][2]["pupil_u"].get<double>(), 1.0);
    EXPECT_TRUE(std::regex_match(r["message"].get<std::string>(), message)) << r["message"];
  }
  const Json nine = prescription(design, {0.0}, 9);
  const Json& rays = nine["fields"][0]["rays"];
  ASSERT_EQ(rays.size(), 9u);
  for (int l = 0; l < 9; ++l) {
    // Nine rays split the pupil from -1 to 1 into 8 steps of 0.25. With the stop of semi-diameter
    // 4 on surface 0, the starting height is simply 4 u.
    EXPECT_DOUBLE_EQ(rays[l]["pupil_u"].get<double>(), -1.0 + 0.25 * l);
    EXPECT_DOUBLE_EQ(rays[l]["y"][0].get<double>(), 4.0 * (-1.0 + 0.25 * l));  // stop on surface 0
  }
  // The middle ray of an odd fan must start exactly on the axis, so this comparison has no
  // tolerance.
  EXPECT_EQ(rays[4]["y"][0].get<double>(), 0.0);
  EXPECT_EQ(nine["surface_z"], Json::array({0.0, 10.0, 20.0}));
  EXPECT_EQ(nine["n_surfaces"].get<std::uint64_t>(), 3u);
}

TEST(TracePrescription, EmptyInputs) {
  // Without surfaces the field list is empty too, even though two fields were asked for. With
  // surfaces but no fields, the vertex positions are still reported.
  const Json none = prescription(Json::array(), {0.0, 5.0}, 9);
  EXPECT_EQ(none,
            Json::parse(R"({"fields":[],"surface_z":[],"n_surfaces":0,"message":"No surfaces"})"));
  const Json design = Json::array({surface(std::nullopt, 10.0, "", 4.0, true), image_plane()});
  const Json no_fields = prescription(design, Json::array(), 9);
  EXPECT_TRUE(no_fields["fields"].empty());
  EXPECT_EQ(no_fields["surface_z"], Json::array({0.0, 10.0}));
  // The leading :: is needed: inside this namespace, plain testing names the project's own helpers
  // and not the GoogleMock matchers.
  EXPECT_THAT(no_fields["message"].get<std::string>(),
              ::testing::StartsWith("Traced 9 rays x 0 fields"));
}

TEST(TracePrescription, PupilRadiusProjectsTheStopBack) {
  const std::string glass = constant_glass("analysis-prescription-n150", 1.5);
  // Thin lens f = 100 at surface 0; a stop `gap` behind it sees height 1 - gap/100.
  auto lens_then_stop = [&](double gap, double lens_sd, double stop_sd) {
    return read_surfaces(
        Json::array({surface(100.0, 0.0, glass, lens_sd), surface(-100.0, gap, "", lens_sd),
                     surface(std::nullopt, 20.0, "", stop_sd, true), image_plane(30.0)}));
  };
  // The pupil radius is the stop's semi-diameter divided by the axial height there: at gap 50, 4 /
  // 0.5 = 8, cut to 6 when the lenses are only 6 wide. At gap 100 the height is 0, and the bound
  // of 10 applies. At gap 150 the height is -0.5, and the largest semi-diameter of all surfaces,
  // 30, is taken.
  const struct {
    const char* what;
    std::vector<lumic::JsSurface> surfaces;
    double radius;
  } cases[] = {
      {"ratio 0.5, sd 4 -> 8", lens_then_stop(50.0, 10.0, 4.0), 8.0},
      {"bounded by the largest sd in front", lens_then_stop(50.0, 6.0, 4.0), 6.0},
      {"stop at the focus -> largest sd", lens_then_stop(100.0, 10.0, 4.0), 10.0},
      {"axis crossed -> fallback to the largest sd", lens_then_stop(150.0, 10.0, 4.0), 30.0},
      {"stop on surface 0",
       read_surfaces(Json::array({surface(50.0, 5.0, glass, 3.0, true), image_plane()})), 3.0},
      {"no stop: surface 0",
       read_surfaces(Json::array({surface(50.0, 5.0, glass, 3.0), image_plane(9.0)})), 3.0},
      {"all sd 0 -> 1",
       read_surfaces(Json::array({surface(50.0, 5.0, glass, 0.0, true), image_plane(0.0)})), 1.0},
      {"huge stop -> largest sd below 1e6",
       read_surfaces(Json::array({surface(std::nullopt, 5.0, "", 2e6, true), image_plane(30.0)})),
       30.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(prescription_pupil_radius(c.surfaces, 0.55), c.radius, 1e-9) << c.what;
  }
  // Cooke triplet: the stop (sd 5) sits where the axial height has fallen to 0.760.
  EXPECT_NEAR(prescription_pupil_radius(read_surfaces(testing::cooke_triplet()), 0.55), 5.0 / 0.760,
              0.01);
}

TEST(TracePrescription, TotalInternalReflectionEndsTheRayAfterItsSurface) {
  const std::string glass = constant_glass("analysis-prescription-tir", 1.5);
  // The flat front leaves axial rays straight, so they meet the curved face at height 8 u. Its
  // incidence sine is height over radius: 0.8 at the rim, but 0.6 for the next rays in, below the
  // limit of 0.667. The semi-diameter of 0 on that face does not block rays here.
  const Json design = Json::array(
      {surface(std::nullopt, 5.0, glass, 8.0, true), surface(10.0, 5.0, "", 0.0), image_plane()});
  const Json r = prescription(design, {0.0}, 9);
  const Json& rays = r["fields"][0]["rays"];
  for (int l = 0; l < 9; ++l) {
    const bool rim = l == 0 || l == 8;  // incidence sine 0.8 > 1/1.5
    // The reflected ray still counts as valid on the surface where it was reflected, because it
    // has a point there. Only the surface behind is marked false.
    EXPECT_EQ(rays[l]["valid_at"], Json::array({true, true, !rim})) << l;
  }
}

// Heights only where the ray has a point: through air every ray keeps its
// height 12 u. Those beyond 10 miss the sphere of radius 10 (null there and
// on); those beyond 3 meet the next surface outside its aperture (their
// height there, then null); the rest reach the image.
TEST(TracePrescription, ARayHasNoHeightWhereItMissedOrWasLost) {
  const Json design = Json::array({surface(std::nullopt, 5.0, "", 12.0, true),
                                   surface(10.0, 5.0, "", 0.0), surface(std::nullopt, 5.0, "", 3.0),
                                   image_plane()});
  const Json traced = prescription(design, {0.0}, 9);
  const Json& rays = traced["fields"][0]["rays"];
  for (int l = 0; l < 9; ++l) {
    SCOPED_TRACE(l);
    // The heights run -12, -9, -6, -3, 0, 3, 6, 9, 12. Rays at exactly 3 fall in the last branch
    // below: a height equal to the semi-diameter is still inside the aperture.
    const double y = 12.0 * (l / 4.0 - 1.0);
    const Json& ray = rays[l];
    EXPECT_NEAR(ray["y"][0].get<double>(), y, 1e-9);
    if (std::abs(y) > 10.0) {
      EXPECT_EQ(ray["valid_at"], Json::array({true, false, false, false}));
      EXPECT_EQ(ray["y"][1], nullptr);
      EXPECT_EQ(ray["y"][3], nullptr);
    } else if (std::abs(y) > 3.0) {
      // The middle flags differ in meaning from the heights: at surface 2 the ray is no longer
      // valid, yet its height is reported, since it did reach that plane before being stopped.
      EXPECT_EQ(ray["valid_at"], Json::array({true, true, false, false}));
      EXPECT_NEAR(ray["y"][2].get<double>(), y, 1e-9);
      EXPECT_EQ(ray["y"][3], nullptr);
    } else {
      EXPECT_EQ(ray["valid_at"], Json::array({true, true, true, true}));
      EXPECT_NEAR(ray["y"][3].get<double>(), y, 1e-9);
    }
  }
}

TEST(TracePrescription, OffAxisFanIsCentredOnTheStop) {
  const Json r = prescription(testing::cooke_triplet(), {20.0}, 9);
  // Ray 4 of 9 has pupil coordinate 0. Index 3 is the stop, with semi-diameter 5, so the ray may
  // pass at most 0.25 mm from its centre.
  const Json& middle = r["fields"][0]["rays"][4];
  // Aimed at the paraxial entrance pupil: pupil aberration leaves a few percent.
  EXPECT_LT(std::abs(middle["y"][3].get<double>()), 0.05 * 5.0);
  EXPECT_TRUE(middle["valid_at"][6].get<bool>());
}

TEST(TraceTest, TracesTheTestLensOnAxis) {
  const Json r = run("trace_test", Json::object());
  EXPECT_EQ(r["n_rays"].get<std::uint64_t>(), 113u);
  EXPECT_EQ(r["n_surfaces"].get<std::uint64_t>(), 7u);
  ASSERT_EQ(r["surfaces"].size(), 7u);
  for (const auto& s : r["surfaces"]) {
    // The four arrays run in step, one entry per ray, so their lengths must agree for a reader to
    // pair them by index.
    for (const char* key : {"x", "y", "z", "valid"}) EXPECT_EQ(s[key].size(), 113u);
    for (const auto& v : s["valid"]) EXPECT_TRUE(v.get<bool>());
  }
  // An ordinary string, unlike the raw pattern used for the prescription message, because the
  // compiler has to turn the dash escape into its character; the regex backslashes are doubled for
  // that reason.
  const std::regex message(
      "Traced 113 rays through 7 surfaces in \\d+\\.\\d\\dms \u2014 113/113 valid");
  EXPECT_TRUE(std::regex_match(r["message"].get<std::string>(), message)) << r["message"];

  // Asking for 200 rays at field 0 gives exactly the surfaces of the fixed test, 113 rays: the
  // number asked for is a target that the sampling pattern need not meet exactly. A request for 0
  // gives 8.
  const Json same = run("trace_with_field", {{"fieldAngle", 0}, {"nRays", 200u}});
  EXPECT_EQ(same["surfaces"], r["surfaces"]);
  const Json smallest = run("trace_with_field", {{"fieldAngle", 12.345}, {"nRays", 0u}});
  EXPECT_EQ(smallest["n_rays"].get<std::uint64_t>(), 8u);
  EXPECT_THAT(smallest["message"].get<std::string>(),
              ::testing::StartsWith("Field 12.3\u00b0: 8 rays, 7 surfaces, "));
}

// The order is meaningful only because this Json type keeps keys as they were written. A type that
// sorts its keys would make the comparisons below say nothing about declared order.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(AnalysisRecords, KeysAreWrittenInDeclaredOrder) {
  using V = std::vector<std::string>;
  // Flat surfaces in air have no power, so the records must keep all their keys even where a
  // quantity such as the focal length does not exist.
  const Json design = Json::array({surface(std::nullopt, 10.0, "", 4.0, true), image_plane()});
  const Json spot =
      run("spot_diagram",
          {{"surfaces", design}, {"fields", {0.0}}, {"wavelengths", {0.55}}, {"nRays", 1u}});
  EXPECT_EQ(keys(spot), V{"fields"});
  // The parentheses around the list keep the preprocessor from splitting the macro's arguments at
  // the commas inside the braces.
  EXPECT_EQ(keys(spot["fields"][0]), (V{"field_angle", "per_wavelength"}));
  EXPECT_EQ(keys(spot["fields"][0]["per_wavelength"][0]),
            (V{"x", "y", "rms_radius", "geometric_radius", "centroid_x", "centroid_y", "n_valid",
               "wavelength"}));
  const Json fan = run(
      "ray_fan", {{"surfaces", design}, {"fields", {0.0}}, {"wavelengths", {0.55}}, {"nRays", 1u}});
  EXPECT_EQ(
      keys(fan["fields"][0]["per_wavelength"][0]),
      (V{"tan_pupil", "tan_dy", "tan_valid", "sag_pupil", "sag_dx", "sag_valid", "wavelength"}));
  const Json seidel =
      run("seidel_aberrations", {{"surfaces", design}, {"fieldAngle", 1.0}, {"wavelength", 0.55}});
  EXPECT_EQ(keys(seidel),
            (V{"si", "sii", "siii", "siv", "sv", "cl", "ct", "lagrange_invariant", "per_surface"}));
  EXPECT_EQ(keys(seidel["per_surface"][0]), (V{"si", "sii", "siii", "siv", "sv", "label"}));
  EXPECT_EQ(
      keys(run("chromatic_aberration", {{"surfaces", design}, {"fields", {0.0}}, {"nRays", 1u}})),
      (V{"focal_shift_wavelengths", "focal_shift_mm", "focus_f_mm", "focus_c_mm", "axial_color_mm",
         "secondary_spectrum_mm", "field_angles_deg", "lateral_color_um"}));
  EXPECT_EQ(
      keys(run("distortion_curve",
               {{"surfaces", design}, {"maxField", 1.0}, {"wavelength", 0.55}, {"nPoints", 5u}})),
      (V{"field_angles_deg", "actual_heights_mm", "ideal_heights_mm", "distortion_pct", "efl_mm"}));
  EXPECT_EQ(keys(run("vignetting_map", {{"surfaces", design},
                                        {"maxField", 1.0},
                                        {"wavelength", 0.55},
                                        {"nRays", 1u},
                                        {"nFieldSamples", 5u}})),
            (V{"field_angles_deg", "transmission", "n_rays_ref"}));
  // The call leaves out centerThick, which is therefore optional; the binding test below shows
  // that it is still rejected when given as the wrong kind.
  EXPECT_EQ(keys(run("find_best_focus_rms", {{"surfaces", design},
                                             {"fields", {0.0}},
                                             {"wavelengths", {0.55}},
                                             {"defocusRange", 1.0},
                                             {"nRings", 3u}})),
            (V{"best_thick", "best_defocus", "best_rms_mm", "found", "half_range_mm",
               "start_rms_mm"}));
  const Json trace =
      run("trace_prescription",
          {{"surfaces", design}, {"fields", {0.0}}, {"wavelength", 0.55}, {"nRays", 3u}});
  EXPECT_EQ(keys(trace["fields"][0]), (V{"angle", "rays"}));
  EXPECT_EQ(keys(trace["fields"][0]["rays"][0]), (V{"y", "valid_at", "pupil_u"}));
  const Json test = run("trace_test", Json::object());
  EXPECT_EQ(keys(test), (V{"n_rays", "n_surfaces", "surfaces", "message"}));
  EXPECT_EQ(keys(test["surfaces"][0]), (V{"x", "y", "z", "valid"}));
}

// Each call has one bad key, and the error must name it: a missing list, a ray count of 6.5 that
// is no integer, a null among numbers, and text where an optional number belongs.
TEST(AnalysisBindings, KeysAreBoundByKindInOrder) {
  EXPECT_THAT(testing::rejection("paraxial_analysis", {{"wavelength", 0.55}}),
              ::testing::HasSubstr("'surfaces'"));
  EXPECT_THAT(
      testing::rejection(
          "trace_prescription",
          {{"surfaces", Json::array()}, {"fields", {0}}, {"wavelength", 0.55}, {"nRays", 6.5}}),
      ::testing::HasSubstr("'nRays'"));
  EXPECT_THAT(testing::rejection("spot_diagram", {{"surfaces", Json::array()},
                                                  {"fields", {0, nullptr}},
                                                  {"wavelengths", {0.55}},
                                                  {"nRays", 6}}),
              ::testing::HasSubstr("'fields'"));
  EXPECT_THAT(testing::rejection("find_best_focus_rms", {{"surfaces", Json::array()},
                                                         {"fields", {0}},
                                                         {"wavelengths", {0.55}},
                                                         {"defocusRange", 1},
                                                         {"centerThick", "x"},
                                                         {"nRings", 3}}),
              ::testing::HasSubstr("'centerThick'"));
}

}  // namespace
}  // namespace kestrum
