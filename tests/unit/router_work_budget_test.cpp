// The work budget of a request: the products of lists that each keep their
// own limit, and the costs that hide in one element (an aspheric surface's
// terms, a glass name's length, an optimiser's variables and population), are
// refused before they run, with the limit named; the largest settings the page
// offers, on a large design a person makes, stay well inside it.
#include <gtest/gtest.h>

#include <string>

#include "router/command.hpp"
#include "router/json.hpp"
#include "router/request_body.hpp"
#include "router/work_budget.hpp"
#include "probe_requests.hpp"

namespace kestrum {
namespace router_work_budget_test {

using testing::operands_of;
using testing::optimisation;
using testing::with_long_glass_names;
using testing::with_odd_surfaces;

Json surface(bool image = false) {
  Json s = Json::object();
  s["type"] = "Standard";
  s["radius"] = image ? Json(nullptr) : Json(40.0);
  s["thick"] = 5.0;
  s["glass"] = "N-BK7";
  s["sd"] = 10.0;
  s["isImg"] = image;
  return s;
}

Json numbers(std::size_t count, double first, double step) {
  Json list = Json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(first + step * static_cast<double>(i));
  return list;
}

// A design of `surfaces` surfaces (the last the image) over fields and wavelengths.
Json design(std::size_t surfaces, std::size_t fields, std::size_t wavelengths) {
  Json args = Json::object();
  args["surfaces"] = Json::array();
  for (std::size_t i = 0; i + 1 < surfaces; ++i) args["surfaces"].push_back(surface());
  args["surfaces"].push_back(surface(true));
  args["fields"] = numbers(fields, 0.0, 0.01);
  args["wavelengths"] = numbers(wavelengths, 0.45, 0.0002);
  args["primaryWlIdx"] = 0;
  return args;
}

Json list_of(std::size_t count, const Json& element) { return Json(std::vector<Json>(count, element)); }

Json spot_operand() {
  Json op = Json::object();
  op["kind"] = "rms_spot";
  return op;
}

Json tolerance(const std::string& param) {
  Json spec = Json::object();
  spec["surface_idx"] = 1;
  spec["param"] = param;
  spec["delta"] = 0.01;
  return spec;
}

std::optional<std::string> verdict(const std::string& name, const Json& args) {
  const Command* command = find_command(name);
  EXPECT_NE(command, nullptr) << name;
  const auto read = read_arguments(*find_command(name), write_json(args));
  EXPECT_TRUE(read.has_value()) << name;
  return over_work_budget(*command, *read);
}

Json with(Json args, const std::string& key, const Json& value) {
  args[key] = value;
  return args;
}

// The requests of the probe: one surface, one name or one optimiser setting
// holds the work, which the estimate counted as next to nothing.
TEST(WorkBudget, TheCostInOneElementIsCounted) {
  const Json cooke = design(7, 3, 3);
  Json page_spot = with(cooke, "nRays", 6);
  Json many_copies = design(7 * 1428, 3, 3);
  Json de = with(optimisation(with_long_glass_names(design(7, 1, 1), 65536), 4, "de"), "popSize", 10000);
  const struct {
    std::string command;
    Json args;
    std::string limit;
  } cases[] = {
      {"spot_diagram", with_odd_surfaces(page_spot, 240, 1000), "1e+08 allowed"},
      {"ray_fan", with(with_odd_surfaces(cooke, 240, 1000), "nRays", 21), "1e+08 allowed"},
      {"find_best_focus_rms", with(with_odd_surfaces(cooke, 240, 1000), "nRings", 3), "1e+08 allowed"},
      {"distortion_curve", with(with_odd_surfaces(cooke, 240, 1000), "nPoints", 51), "1e+08 allowed"},
      {"wavefront_map", with(with_odd_surfaces(cooke, 24, 1000), "gridSize", 64), "1e+08 allowed"},
      {"get_operand_values", with(with_long_glass_names(cooke, 65536), "operands", operands_of("efl", 10000)),
       "1e+08 allowed"},
      {"get_operand_values", with(many_copies, "operands", operands_of("axial_color", 10000)), "1e+08 allowed"},
      {"optimize", optimisation(cooke, 2000, "dls"), "too much work for one iteration"},
      {"optimize", optimisation(with(design(7, 1000, 1), "surfaces", with_odd_surfaces(cooke, 12, 8)["surfaces"]), 3, "dls"),
       "too much work for one iteration"},
      {"optimize", optimisation(cooke, 10000, "nelder-mead"), "too much work for one iteration"},
      {"optimize", de, "too much work for one iteration"},
  };
  for (const auto& c : cases) {
    const auto refusal = verdict(c.command, c.args);
    ASSERT_TRUE(refusal.has_value()) << c.command;
    EXPECT_NE(refusal->find(c.limit), std::string::npos) << *refusal;
  }
  // Through focus is a long run on the task pool, which its requester's
  // leaving ends: accepted.
  EXPECT_FALSE(verdict("through_focus_mtf", with(with_odd_surfaces(cooke, 24, 1000), "nSteps", 21)));
  // The same requests without the hidden cost go through.
  EXPECT_FALSE(verdict("spot_diagram", page_spot));
  EXPECT_FALSE(verdict("get_operand_values", with(cooke, "operands", operands_of("efl", 10000))));
  EXPECT_FALSE(verdict("optimize", optimisation(cooke, 500, "dls")));
  EXPECT_FALSE(verdict("optimize", optimisation(cooke, 1000, "nelder-mead")));
  EXPECT_FALSE(verdict("optimize", with(optimisation(cooke, 4, "de"), "popSize", 10000)));
}

TEST(WorkBudget, TheProbesRequestsAreRefusedNamingTheLimit) {
  struct Case {
    std::string command;
    Json args;
    std::string limit;
  };
  const Json cooke = design(7, 3, 3);
  Json big_fans = with(design(7, 1000, 1000), "nRays", 41);
  Json optimize = with(with(design(7, 1000, 3), "variables", list_of(1000, Json::object())),
                       "operands", list_of(1000, spot_operand()));
  optimize["method"] = "dls";
  Json monte_carlo = with(with(design(7, 1000, 1000), "specs", list_of(20, tolerance("radius"))),
                          "nSamples", 5000);
  monte_carlo["polychromatic"] = true;
  monte_carlo["focusCompensator"] = true;
  const Case cases[] = {
      {"spot_diagram", with(design(7, 1000, 1000), "nRays", 500), "1e+08 allowed"},
      {"spot_diagram", with(design(7, 1000, 100), "nRays", 500), "1e+08 allowed"},
      {"ray_fan", big_fans, "1e+08 allowed"},
      {"trace_prescription", with(with(design(1000, 1000, 1), "wavelength", 0.55), "nRays", 10001),
       "1e+08 allowed"},
      {"get_operand_values", with(design(7, 1000, 3), "operands", list_of(10000, spot_operand())),
       "1e+08 allowed"},
      {"find_best_focus_rms", with(design(7, 1000, 1000), "nRings", 12), "1e+08 allowed"},
      {"optimize", optimize, "1e+08 allowed for one request"},
      {"run_monte_carlo", monte_carlo, "1e+12 allowed"},
  };
  for (const Case& c : cases) {
    const auto refusal = verdict(c.command, c.args);
    ASSERT_TRUE(refusal.has_value()) << c.command;
    EXPECT_EQ(refusal->rfind("command '" + c.command + "' asks for too much work", 0), 0u) << *refusal;
    EXPECT_NE(refusal->find(c.limit), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find("use fewer "), std::string::npos) << *refusal;
  }
  // The Cooke triplet's own requests are far below any limit.
  EXPECT_FALSE(verdict("spot_diagram", with(cooke, "nRays", 500)));
}

// A large design (60 surfaces, 12 fields, 12 wavelengths) with the largest
// value of every setting the page offers.
TEST(WorkBudget, ThePagesLargestSettingsOnALargeDesignPass) {
  const Json large = design(60, 12, 12);
  Json specs = Json::array();
  for (const char* param : {"radius", "thickness", "index_n", "decenter_x", "decenter_y", "tilt_x", "tilt_y"})
    for (int s = 0; s < 60; ++s) {
      Json spec = tolerance(param);
      spec["surface_idx"] = s;
      specs.push_back(spec);
    }
  Json monte_carlo = with(with(large, "specs", specs), "nSamples", 5000);
  monte_carlo["polychromatic"] = true;
  monte_carlo["focusCompensator"] = true;
  Json sensitivity = with(large, "specs", specs);
  sensitivity["polychromatic"] = true;
  sensitivity["focusCompensator"] = true;
  Json per_field = Json::array();  // a spot operand for each field
  for (int f = 0; f < 12; ++f) {
    Json op = spot_operand();
    op["field_idx"] = f;
    per_field.push_back(op);
  }
  // Radius, thickness and conic of every surface, each of the four methods.
  const auto optimize = [&](const char* method) {
    Json args = with(with(large, "variables", list_of(180, Json::object())), "operands", per_field);
    args["method"] = method;
    return args;
  };
  Json focus = with(large, "nRings", 6);
  focus["defocusRange"] = 2.0;
  struct Case {
    std::string command;
    Json args;
  };
  const Case cases[] = {
      {"spot_diagram", with(with(large, "nRays", 500), "sampling", "grid")},
      {"spot_diagram", with(large, "nRays", 10)},
      {"ray_fan", with(large, "nRays", 101)},
      {"trace_prescription", with(with(large, "wavelength", 0.55), "nRays", 9)},
      {"chromatic_aberration", with(large, "nRays", 200)},
      {"vignetting_map", with(with(large, "nRays", 500), "nFieldSamples", 51)},
      {"find_best_focus_rms", focus},
      {"wavefront_map", with(large, "gridSize", 128)},
      {"through_focus_mtf", with(with(large, "nSteps", 61), "gridSize", 32)},
      {"get_operand_values", with(large, "operands", list_of(100, spot_operand()))},
      {"compute_mtf_curves", with(large, "methodIdx", 3)},
      {"compute_mtf_curves", with(large, "methodIdx", 1)},
      {"optimize", optimize("dls")},
      {"optimize", optimize("nelder-mead")},
      {"optimize", optimize("de")},
      {"optimize", optimize("hybrid")},
      {"optimize", with(optimize("de"), "operands", Json::array())},
      {"run_sensitivity", sensitivity},
      {"run_monte_carlo", monte_carlo},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.command, c.args), std::nullopt) << c.command;
}

// Keys the binding will refuse count as the least they could be, so the
// binding's own message reaches the page.
TEST(WorkBudget, KeysTheBindingRefusesAreLeftToIt) {
  Json args = design(7, 3, 3);
  args["fields"] = "many";
  args["nRays"] = -4;
  EXPECT_FALSE(verdict("spot_diagram", args));
  EXPECT_DOUBLE_EQ(estimate_work(*find_command("paraxial_analysis"), RequestArgs(design(10, 1, 1))).total, 0.0);
}

}  // namespace
}  // namespace kestrum
