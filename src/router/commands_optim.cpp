// Bindings of the optimisation commands: optimize, stop_optimization and
// get_operand_values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "optim/input_records.hpp"
#include "optim/stop_flag.hpp"
#include "router/args.hpp"
#include "router/command_areas.hpp"
#include "router/design_args.hpp"
#include "router/optim_json.hpp"

namespace kestrum {
namespace {

struct OptimizeArgs {
  DesignArgs design;
  std::vector<JsOptVar> variables;
  std::vector<JsOperand> operands;
  std::string method;
  std::optional<std::uint32_t> max_iters;
  std::optional<double> tolerance;
  std::optional<std::uint64_t> pop_size;
  std::optional<double> mutation_factor;
  std::optional<double> crossover_rate;
  std::optional<std::uint64_t> seed;
  std::optional<double> damping_init;
};

OptimizeArgs bind_optimize(const Json& json) {
  const ArgReader args(json, "optimize");
  OptimizeArgs out;
  out.design = bind_design(args);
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
  return out;
}

struct OperandValuesArgs {
  DesignArgs design;
  std::vector<JsOperand> operands;
};

OperandValuesArgs bind_operand_values(const Json& json) {
  const ArgReader args(json, "get_operand_values");
  OperandValuesArgs out;
  out.design = bind_design(args);
  out.operands = args.records("operands", read_js_operand);
  return out;
}

}  // namespace

void add_optim_commands(std::vector<Command>& table) {
  table.push_back({"optimize", Runs::task, [](const Json& json, CommandContext&) {
                     [[maybe_unused]] const OptimizeArgs args = bind_optimize(json);
                     return not_available_yet("optimize");
                   }});
  table.push_back({"stop_optimization", Runs::main_thread, [](const Json&, CommandContext&) {
                     request_optimization_stop();
                     return resolve(nullptr);
                   }});
  table.push_back({"get_operand_values", Runs::main_thread, [](const Json& json, CommandContext&) {
                     [[maybe_unused]] const OperandValuesArgs args = bind_operand_values(json);
                     return not_available_yet("get_operand_values");
                   }});
}

}  // namespace kestrum
