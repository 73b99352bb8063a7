// Bindings of the tolerancing commands: run_sensitivity and run_monte_carlo.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "optim/input_records.hpp"
#include "router/args.hpp"
#include "router/command_areas.hpp"
#include "router/design_args.hpp"
#include "router/optim_json.hpp"

namespace kestrum {
namespace {

struct ToleranceArgs {
  DesignArgs design;
  std::vector<JsTolSpec> specs;
  std::optional<std::uint64_t> n_samples;
  std::optional<bool> polychromatic;
  std::optional<bool> focus_compensator;
  std::optional<std::string> distribution;
};

ToleranceArgs bind_sensitivity(const Json& json) {
  const ArgReader args(json, "run_sensitivity");
  ToleranceArgs out;
  out.design = bind_design(args);
  out.specs = args.records("specs", read_js_tol_spec);
  out.polychromatic = args.optional_flag("polychromatic");
  out.focus_compensator = args.optional_flag("focusCompensator");
  return out;
}

ToleranceArgs bind_monte_carlo(const Json& json) {
  const ArgReader args(json, "run_monte_carlo");
  ToleranceArgs out;
  out.design = bind_design(args);
  out.specs = args.records("specs", read_js_tol_spec);
  out.n_samples = args.optional_unsigned("nSamples");
  out.polychromatic = args.optional_flag("polychromatic");
  out.focus_compensator = args.optional_flag("focusCompensator");
  out.distribution = args.optional_text("distribution");
  return out;
}

}  // namespace

void add_tolerance_commands(std::vector<Command>& table) {
  table.push_back({"run_sensitivity", Runs::main_thread, [](const Json& json, CommandContext&) {
                     [[maybe_unused]] const ToleranceArgs args = bind_sensitivity(json);
                     return not_available_yet("run_sensitivity");
                   }});
  table.push_back({"run_monte_carlo", Runs::task, [](const Json& json, CommandContext&) {
                     [[maybe_unused]] const ToleranceArgs args = bind_monte_carlo(json);
                     return not_available_yet("run_monte_carlo");
                   }});
}

}  // namespace kestrum
