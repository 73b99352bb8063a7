// Bindings of the optimisation commands: optimize, stop_optimization and
// get_operand_values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "optim/input_records.hpp"
#include "optim/merit.hpp"
#include "optim/optimize.hpp"
#include "optim/stop_flag.hpp"
#include "router/args.hpp"
#include "router/command_areas.hpp"
#include "router/design_args.hpp"
#include "router/optim_json.hpp"

namespace kestrum {
namespace {

// The spot diagram's `sampling` and `nRays`, both given, so that the spot
// operands trace its rays; none when either is absent.
std::optional<SpotSampling> bind_sampling(const ArgReader& args) {
  // Both keys are read before either is tested, so the second is still looked at when the first is
  // absent.
  const std::optional<std::string> pattern = args.optional_text("sampling");
  const std::optional<std::uint64_t> n = args.optional_unsigned("nRays");
  // This tests presence, not content: an empty pattern or a count of 0 still goes on to
  // spot_sampling. "hexapolar" without nRays gives no sampling at all.
  if (!pattern || !n) return std::nullopt;
  return spot_sampling(*pattern, *n);
}

// Turns the command's JSON into the request that optimize takes. Optional settings that were not
// sent stay empty, so no defaults are chosen here.
OptimizeRequest bind_optimize(const RequestArgs& json) {
  const ArgReader args(json, "optimize");
  OptimizeRequest out;
  DesignArgs design = bind_design(args);
  // The lists are moved out of the bound design, so design must not be read for them after this
  // point.
  out.surfaces = std::move(design.surfaces);
  out.fields = std::move(design.fields);
  out.wavelengths = std::move(design.wavelengths);
  out.primary_wl_idx = design.primary_wl_idx;
  out.mode = design.mode;
  out.variables = args.records("variables", read_js_opt_var);
  out.operands = args.records("operands", read_js_operand);
  out.method = args.text("method");
  out.max_iters = args.optional_u32("maxIters");
  out.tolerance = args.optional_number("tolerance");
  out.pop_size = args.optional_unsigned("popSize");
  out.mutation_factor = args.optional_number("mutationFactor");
  out.crossover_rate = args.optional_number("crossoverRate");
  out.seed = args.optional_unsigned("seed");
  out.damping_init = args.optional_number("dampingInit");
  // An absent sampling is passed on as absent, whereas get_operand_values puts merit_sampling in
  // its place.
  out.sampling = bind_sampling(args);
  return out;
}

struct OperandValuesArgs {
  DesignArgs design;
  std::vector<JsOperand> operands;
  std::optional<SpotSampling> sampling;
};

// Binds the design, operands and sampling with the same helpers as bind_optimize, so one set of
// arguments is read alike by both commands.
OperandValuesArgs bind_operand_values(const RequestArgs& json) {
  const ArgReader args(json, "get_operand_values");
  OperandValuesArgs out;
  out.design = bind_design(args);
  out.operands = args.records("operands", read_js_operand);
  out.sampling = bind_sampling(args);
  return out;
}

}  // namespace

void add_optim_commands(std::vector<Command>& table) {
  // A task: the router runs it on the task pool, so the run computes there
  // while stop_optimization is served.
  table.push_back({"optimize", Runs::task, [](const RequestArgs& json, CommandContext& context) {
                     const OptimizeRequest request = bind_optimize(json);
                     // The sink holds the context by reference. That works because optimize is
                     // called inside this handler, while the context is alive; a sink kept after
                     // the return would dangle.
                     const ProgressSink progress = [&context](const ProgressStep& step) {
                       context.events.emit("opt-progress", opt_progress_json(step));
                     };
                     return resolve(to_json(optimize(request, progress, optimization_stop_flag())));
                   }});
  table.push_back({"stop_optimization", Runs::main_thread, [](const RequestArgs&, CommandContext&) {
                     // The command reads no arguments, so a stop request cannot name a particular
                     // run. Its null answer says nothing of the outcome, which comes with the
                     // reply of optimize itself.
                     request_optimization_stop();
                     return resolve(nullptr);
                   }});
  table.push_back({"get_operand_values", Runs::main_thread, [](const RequestArgs& json, CommandContext&) {
                     const OperandValuesArgs args = bind_operand_values(json);
                     // The fallback applies when sampling or nRays was left out. As an argument of
                     // value_or, merit_sampling() is called even when a sampling was given.
                     return resolve(json_list(get_operand_values(
                         args.design.surfaces, args.design.fields, args.design.wavelengths,
                         args.design.primary_wl_idx, args.operands, args.design.mode,
                         args.sampling.value_or(merit_sampling()))));
                   }});
}

}  // namespace kestrum
