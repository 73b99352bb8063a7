// Every command whose record estimates its work, run at its largest accepted
// arguments: the work its body counts as it runs stays within the estimate
// (the budget cannot be bypassed by a request the estimate lets through), and
// the estimate is not so pessimistic that it would refuse work a page asks
// for. A body that forgot to count its work would show 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "router/command.hpp"
#include "router/json.hpp"
#include "router/request_body.hpp"
#include "router/work_budget.hpp"

namespace kestrum {
namespace router_command_work_test {

Json surface(std::optional<double> radius, double thick, const char* glass, double sd) {
  Json s = Json::object();
  if (radius) s["radius"] = *radius;
  s["thick"] = thick;
  s["glass"] = glass;
  s["sd"] = sd;
  return s;
}

// A Cooke triplet whose first surface is an odd asphere and whose last lens
// surface an even one: both kinds of Newton surfaces, and plain spheres.
Json design() {
  Json surfaces = Json::array();
  Json first = surface(22.01359, 3.25896, "N-SK16", 7.5);
  first["type"] = "OddAsphere";
  first["oddCoeffs"] = Json::array({Json::array({3, 1e-6}), Json::array({5, -2e-9}), Json::array({7, 1e-12})});
  surfaces.push_back(first);
  surfaces.push_back(surface(-435.76044, 6.00755, "", 7.5));
  surfaces.push_back(surface(-22.21328, 0.99997, "F2", 5.5));
  Json stop = surface(20.29192, 4.75041, "", 5.0);
  stop["isSto"] = true;
  surfaces.push_back(stop);
  surfaces.push_back(surface(79.6836, 2.95208, "N-SK16", 5.5));
  Json last = surface(-18.39533, 42.20778, "", 8.0);
  last["type"] = "Conic";
  last["k"] = -0.5;
  last["asphereCoeffs"] = Json::array({1e-6, -1e-9});
  surfaces.push_back(last);
  Json image = surface(std::nullopt, 0.0, "", 22.0);
  image["isImg"] = true;
  surfaces.push_back(image);
  Json args = Json::object();
  args["surfaces"] = surfaces;
  args["fields"] = Json::array({0.0, 10.0, 14.0});
  args["wavelengths"] = Json::array({0.48, 0.5876, 0.65});
  args["primaryWlIdx"] = 1;
  args["wavelength"] = 0.5876;
  return args;
}

Json with(Json args, const Json& extra) {
  for (const auto& [key, value] : extra.items()) args[key] = value;
  return args;
}

Json operands() {
  Json list = Json::array();
  for (const char* kind : {"rms_spot", "geo_spot", "efl", "bfl", "fno", "na", "total_track", "axial_color",
                           "center_thickness", "air_gap", "edge_thickness"}) {
    Json op = Json::object();
    op["kind"] = kind;
    op["target"] = 1.0;
    op["surface_idx"] = 1;
    list.push_back(op);
  }
  return list;
}

Json variables() {
  Json list = Json::array();
  for (int s : {0, 2, 4}) {
    Json v = Json::object();
    v["surface_idx"] = s;
    v["param"] = "radius";
    v["min"] = -100.0;
    v["max"] = 100.0;
    list.push_back(v);
  }
  return list;
}

Json specs() {
  Json list = Json::array();
  for (const char* param : {"radius", "thickness", "tilt_x"}) {
    Json spec = Json::object();
    spec["surface_idx"] = 2;
    spec["param"] = param;
    spec["delta"] = 0.01;
    list.push_back(spec);
  }
  return list;
}

constexpr double kNegligibleWork = 1e4;

struct Case {
  std::string command;
  Json args;
  // How far below its estimate the body's work may stay: the searches and
  // optimisers end once they settle, which the estimate cannot know.
  double slack = 4.0;
};

std::vector<Case> largest_requests() {
  const Json d = design();
  Json opd = Json::array();
  for (int i = 0; i < 64 * 64; ++i) opd.push_back(0.01 * (i % 7));
  std::vector<Case> cases = {
      {"paraxial_analysis", d},
      {"paraxial_analysis", with(d, {{"fieldType", "object_height"}, {"objectDist", 200.0}, {"objectNa", 0.05}})},
      {"trace_prescription", with(d, {{"nRays", 10001}})},
      {"trace_test", Json::object()},
      {"trace_with_field", {{"fieldAngle", 5.0}, {"nRays", 20000}}},
      {"spot_diagram", with(d, {{"nRays", 10}})},
      {"spot_diagram", with(d, {{"nRays", 500}, {"sampling", "grid"}})},
      {"ray_fan", with(d, {{"nRays", 101}})},
      {"seidel_aberrations", with(d, {{"fieldAngle", 14.0}})},
      {"chromatic_aberration", with(d, {{"nRays", 200}})},
      // A chief ray takes a few of the secant steps it is allowed.
      {"distortion_curve", with(d, {{"maxField", 20.0}, {"nPoints", 51}}), 8.0},
      {"vignetting_map", with(d, {{"maxField", 20.0}, {"nRays", 500}, {"nFieldSamples", 51}})},
      {"find_best_focus_rms", with(d, {{"defocusRange", 1.0}, {"nRings", 12}}), 8.0},
      // The grid grows only as fine as the phase needs; the estimate takes the finest.
      {"wavefront_map", with(d, {{"fieldAngle", 10.0}, {"gridSize", 64}}), 10.0},
      {"huygens_psf", {{"opdGrid", opd}, {"gridSize", 64}, {"fNumber", 5.0}, {"eflMm", 50.0}, {"wavelength", 0.55}}},
      // Steps far from focus traced finer; the estimate takes the finest grid.
      {"through_focus_mtf",
       with(d, {{"fieldAngle", 10.0}, {"targetFrequency", 30.0}, {"defocusRange", 0.2}, {"nSteps", 61},
                {"gridSize", 32}, {"fNumber", 5.0}}),
       16.0},
      {"get_operand_values", with(d, {{"operands", operands()}})},
      {"run_sensitivity", with(d, {{"specs", specs()}, {"polychromatic", true}, {"focusCompensator", true}})},
      {"run_monte_carlo",
       with(d, {{"specs", specs()}, {"nSamples", 10}, {"polychromatic", true}, {"focusCompensator", true}}), 8.0},
  };
  Json layers = Json::array();
  for (int i = 0; i < 200; ++i) layers.push_back({{"material", i % 2 == 0 ? "TiO2" : "SiO2"}, {"thickness_nm", 80.0}});
  cases.push_back({"compute_coating_tmm",
                   {{"layers", layers}, {"wlMinNm", 400.0}, {"wlMaxNm", 700.0}, {"nPoints", 500}, {"nSubstrate", 1.52}}});
  for (int method = 0; method < 4; ++method)
    cases.push_back({"compute_mtf_curves", with(d, {{"methodIdx", method}}), 16.0});
  // One iteration each, that the estimate holds to the command thread's budget.
  for (const char* method : {"dls", "nelder-mead", "de", "hybrid"})
    cases.push_back({"optimize",
                     with(d, {{"variables", variables()}, {"operands", Json::array()}, {"method", method},
                              {"maxIters", 1}, {"tolerance", -1.0}, {"popSize", 12}, {"seed", 3}}),
                     8.0});
  return cases;
}

TEST(CommandWork, EveryBodyCountsTheWorkItsEntryEstimates) {
  for (const Case& c : largest_requests()) {
    SCOPED_TRACE(c.command);
    const Command* command = find_command(c.command);
    ASSERT_NE(command, nullptr);
    ASSERT_TRUE(command->estimate) << c.command << " has no estimate";
    const auto args = read_arguments(*command, write_json(c.args));
    ASSERT_TRUE(args.has_value());
    const double estimate = estimate_work(*command, *args).total;
    NullEventSink sink;
    RunControl run;
    CommandContext context{sink, run};
    const Reply reply = run_command(*command, *args, context);
    ASSERT_TRUE(reply.ok) << reply.text.substr(0, 300);
    const double done = run.work_done();
    RecordProperty(c.command, std::to_string(done) + " of " + std::to_string(estimate));
    EXPECT_GT(done, 0.0) << c.command << " counts nothing";
    // Newton's passes vary from ray to ray about the usual three the estimate takes.
    EXPECT_LE(done, 1.1 * estimate) << c.command << ": the body does more than its entry estimates";
    // Below 0.2 ms of work the estimate refuses nothing either way.
    if (estimate > kNegligibleWork) {
      EXPECT_LE(estimate, c.slack * done) << c.command << ": the estimate is far above the work done";
    }
  }
}

// The commands without an estimate are bounded by their lists' limits alone:
// files, the catalogues, the coating tables and the update checker.
TEST(CommandWork, OnlyCommandsThatTraceGoWithoutAnEstimate) {
  std::vector<std::string> without;
  for (const Command& command : command_table())
    if (!command.estimate) without.push_back(command.name);
  std::sort(without.begin(), without.end());
  EXPECT_EQ(without, (std::vector<std::string>{"get_coating_material_nk",
                                               "glass_catalog_scan", "glass_catalog_search", "glass_get_dispersion",
                                               "list_coating_materials", "read_file", "register_custom_glass",
                                               "stop_optimization", "update_check", "update_download_only",
                                               "update_install_downloaded", "update_stop", "write_bytes",
                                               "write_file"}));
}

}  // namespace
}  // namespace kestrum
