// Bindings of the optimisation commands: optimize, stop_optimization and
// get_operand_values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "optim/input_records.hpp"
#include "optim/merit.hpp"
#include "optim/optimize.hpp"
#include "router/args.hpp"
#include "router/command_areas.hpp"
#include "router/design_args.hpp"
#include "router/optim_json.hpp"
#include "router/work_budget.hpp"
#include "lumic/bundle.hpp"

namespace kestrum {
namespace {

// The spot diagram's `sampling` and `nRays`, both given, so that the spot
// operands trace its rays; none when either is absent.
std::optional<SpotSampling> bind_sampling(const ArgReader& args) {
  const std::optional<std::string> pattern = args.optional_text("sampling");
  const std::optional<std::uint64_t> n = args.optional_unsigned("nRays");
  if (!pattern || !n) return std::nullopt;
  return spot_sampling(*pattern, *n);
}

// Rays of one spot field of the merit: the spot diagram's sampling when the
// request names it, else the merit's own.
double merit_rays(const UnboundArgs& in) {
  const std::string pattern = in.text("sampling");
  const SpotSampling sampling = pattern.empty() || in.find("nRays") == nullptr
                                    ? merit_sampling()
                                    : spot_sampling(pattern, in.whole("nRays"));
  return static_cast<double>(lumic::pupil_points(sampling.pattern, sampling.count).x.size());
}

// One merit over the design: each operand's traces (a spot operand's fields,
// each a bundle through a system built afresh; a paraxial one's glass
// lookups), or without operands the spot of every field.
double merit_work(const UnboundArgs& in) {
  const double rays = merit_rays(in);
  const double fields = in.length("fields");
  const double field_trace = bundle_work(in, rays);
  const Json* operands = in.find("operands");
  if (operands == nullptr || !operands->is_array() || operands->empty())
    return fields * field_trace + in.glass_work();
  double work = 0.0;
  for (const Json& operand : *operands) {
    const auto kind = operand.is_object() ? operand.find("kind") : Json::const_iterator();
    const std::string name = operand.is_object() && kind != operand.end() && kind->is_string() ? kind->get<std::string>() : "";
    if (name == "rms_spot" || name == "geo_spot") {
      const bool one_field = operand.contains("field_idx") && operand["field_idx"].is_number();
      work += (one_field ? 1.0 : fields) * field_trace + in.glass_work();
    } else if (name == "axial_color") {
      work += 2.0 * in.glass_work();
    } else {
      work += in.glass_work() + in.surface_count() + 1.0;  // at most one paraxial trace
    }
  }
  return work;
}

// Residuals damped least squares linearises: two per ray of each spot field
// (the default merit's, or a spot operand's), one per other operand.
double residual_count(const UnboundArgs& in) {
  const double rays = merit_rays(in);
  const Json* operands = in.find("operands");
  if (operands == nullptr || !operands->is_array() || operands->empty()) return 2.0 * rays * in.length("fields");
  return static_cast<double>(operands->size()) * 2.0 * rays * std::max(in.length("fields"), 1.0);
}

// Each number of an optimiser's state (its simplex or population), held for
// the whole run: counted as a crossing up front, so that a state of a
// hundred million numbers (800 MB) is refused before it is allocated.
constexpr double kStateNumberWork = 1.0;

// What a method does before its first iteration, and in each: the merits it
// evaluates (the starting design's rays counted once more) and its own
// arithmetic.
struct MethodWork {
  double start = 0.0;
  double iteration = 0.0;
};

MethodWork method_work(std::string_view method, const UnboundArgs& in) {
  const double n = in.length("variables");
  const double merit = merit_work(in);
  if (method == "nelder-mead") {
    const double simplex = n * (n + 1.0);
    return {(n + 2.0) * merit + kStateNumberWork * simplex,
            (n + 3.0) * merit + kSimplexElementWork * simplex};
  }
  if (method == "de") {
    const auto population =
        static_cast<double>(de_population_size(in.whole("popSize"), static_cast<std::size_t>(n)));
    return {(population + 1.0) * merit + kStateNumberWork * 2.0 * population * n,
            population * (merit + kPopulationElementWork * n)};
  }
  // Damped least squares: the Jacobian by central differences, its normal
  // matrix and the pivoted solve, and the trial step.
  return {2.0 * merit, (2.0 * n + 2.0) * merit + kProductStepWork * residual_count(in) * n * n +
                           kEliminationStepWork * n * n * n / 3.0};
}

WorkEstimate optimize_work(const UnboundArgs& in) {
  const double iterations = std::max(in.count("maxIters", kDefaultMaxIters), 1.0);
  const std::string method = in.text("method");
  if (method == "hybrid") {
    // Each half runs half the iterations.
    const MethodWork de = method_work("de", in), dls = method_work("dls", in);
    const double half = std::max(std::floor(iterations / 2.0), 1.0);
    return {de.start + dls.start + half * (de.iteration + dls.iteration),
            std::max({de.start, dls.start, de.iteration, dls.iteration})};
  }
  const MethodWork work = method_work(method, in);
  return {work.start + iterations * work.iteration, std::max(work.start, work.iteration)};
}

OptimizeRequest bind_optimize(const RequestArgs& json) {
  const ArgReader args(json, "optimize");
  OptimizeRequest out;
  DesignArgs design = bind_design(args);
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
  out.sampling = bind_sampling(args);
  return out;
}

struct OperandValuesArgs {
  DesignArgs design;
  std::vector<JsOperand> operands;
  std::optional<SpotSampling> sampling;
};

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
  table.push_back({.name = "optimize",
                   .runs = Runs::task,
                   .handler =
                       [](const RequestArgs& json, CommandContext& context) {
                         const OptimizeRequest request = bind_optimize(json);
                         const ProgressSink progress = [&context](const ProgressStep& step) {
                           context.events.emit("opt-progress", opt_progress_json(step));
                         };
                         return resolve(to_json(optimize(request, progress, context.run)));
                       },
                   .stopped_by = StopGroup::optimisation,
                   .estimate = optimize_work,
                   .fewer = "variables, operands, fields or surfaces",
                   .budget = Budget::per_iteration});
  // The runner stops the runs as the request arrives.
  table.push_back({.name = "stop_optimization",
                   .runs = Runs::at_once,
                   .handler = [](const RequestArgs&, CommandContext&) { return resolve(nullptr); },
                   .stops = StopGroup::optimisation});
  table.push_back({.name = "get_operand_values", .handler = [](const RequestArgs& json, CommandContext& context) {
                     const OperandValuesArgs args = bind_operand_values(json);
                     return resolve(json_list(get_operand_values(
                         args.design.surfaces, args.design.fields, args.design.wavelengths,
                         args.design.primary_wl_idx, args.operands, args.design.mode,
                         args.sampling.value_or(merit_sampling()), &context.run)));
                   },
                   .estimate = [](const UnboundArgs& in) {
                     return WorkEstimate{merit_work(in) + in.length("operands")};
                   },
                   .fewer = "operands, fields or surfaces"});
}

}  // namespace kestrum
