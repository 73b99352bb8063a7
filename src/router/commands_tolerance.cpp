// Bindings of the tolerancing commands: run_sensitivity and run_monte_carlo.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "optim/input_records.hpp"
#include "optim/monte_carlo.hpp"
#include "optim/sensitivity.hpp"
#include "optim/tolerance_merit.hpp"
#include "router/args.hpp"
#include "router/command_areas.hpp"
#include "router/design_args.hpp"
#include "router/optim_json.hpp"
#include "router/tolerance_json.hpp"

namespace kestrum {
namespace {

struct ToleranceArgs {
  DesignArgs design;
  std::vector<JsTolSpec> specs;
  std::optional<std::uint64_t> n_samples;
  std::optional<bool> polychromatic;
  std::optional<bool> focus_compensator;
  std::optional<std::string> distribution;

  // The design of a run counted to, and ended by, `run`.
  ToleranceDesign tolerance_design(RunControl& run) const {
    return {design.surfaces,   design.fields,
            design.wavelengths, design.primary_wl_idx,
            polychromatic.value_or(false), focus_compensator.value_or(false),
            design.mode,        &run};
  }
};

ToleranceArgs bind_sensitivity(const RequestArgs& json) {
  const ArgReader args(json, "run_sensitivity");
  ToleranceArgs out;
  out.design = bind_design(args);
  out.specs = args.records("specs", read_js_tol_spec);
  out.polychromatic = args.optional_flag("polychromatic");
  out.focus_compensator = args.optional_flag("focusCompensator");
  return out;
}

ToleranceArgs bind_monte_carlo(const RequestArgs& json) {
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

// A lost progress event does not stop the run.
void emit_progress(EventSink& events, std::string_view event, std::uint64_t done, std::uint64_t total) {
  try {
    events.emit(event, tol_progress_payload(done, total));
  } catch (...) {
  }
}

Reply sensitivity(const RequestArgs& json, CommandContext& context) {
  const ToleranceArgs args = bind_sensitivity(json);
  EventSink& events = context.events;
  const RowProgress progress = [&events](std::uint64_t done, std::uint64_t total) {
    emit_progress(events, "sens-progress", done, total);
  };
  try {
    return resolve(to_json(run_sensitivity(args.tolerance_design(context.run), args.specs, progress)));
  } catch (const WorkLimitReached&) {
    throw;  // the runner names the limit
  } catch (const RunStopped&) {
    return reject("Sensitivity analysis stopped before every tolerance was evaluated");
  }
}

Reply monte_carlo(const RequestArgs& json, CommandContext& context) {
  const ToleranceArgs args = bind_monte_carlo(json);
  EventSink& events = context.events;
  const SampleProgress progress = [&events](std::uint64_t done, std::uint64_t total) {
    emit_progress(events, "tol-progress", done, total);
  };
  // A run that ends with a fault is reported, never answered as if every
  // sample had missed the image. A stopped run answers the samples it has.
  try {
    SampleEngine engine = entropy_seeded_engine();
    return resolve(to_json(run_monte_carlo(args.tolerance_design(context.run), args.specs, args.n_samples,
                                           distribution_of(args.distribution), engine,
                                           progress)));
  } catch (const WorkLimitReached&) {
    throw;
  } catch (const RunStopped&) {
    return reject("Monte Carlo stopped before its first sample");
  } catch (const std::exception& e) {
    return reject(std::string("Monte Carlo failed: ") + e.what());
  }
}

}  // namespace

void add_tolerance_commands(std::vector<Command>& table) {
  // Tasks: bound and computed on the task pool, ended by the page's Stop.
  table.push_back({"run_sensitivity", Runs::task, sensitivity, StopGroup::optimisation});
  table.push_back({"run_monte_carlo", Runs::task, monte_carlo, StopGroup::optimisation});
}

}  // namespace kestrum
