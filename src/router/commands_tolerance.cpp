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
#include "router/work_budget.hpp"
#include "lumic/bundle.hpp"
#include "lumic/trace.hpp"

namespace kestrum {
namespace {

// One tolerance merit: each field's bundle through the perturbed model (every
// surface a sphere, its glasses resolved afresh), over the spectrum when
// polychromatic, re-focused by a golden-section search when compensated.
double tolerance_merit_work(const UnboundArgs& in) {
  static const double rays = static_cast<double>(lumic::pupil_points(kTolerancePattern, kToleranceRays).x.size());
  const double wavelengths = in.length("wavelengths");
  const double spectrum = in.flag("polychromatic") && wavelengths >= 2 ? wavelengths : 1.0;
  const double focus = in.flag("focusCompensator") ? kFocusSearchIterations + 3.0 : 1.0;
  // Every surface of the model is a sphere: one crossing per ray, and the setup of each trace.
  const double field = (rays + lumic::kTraceSetupWork) * in.surface_count();
  const double model = std::max(in.length("fields"), 1.0) * field + in.glass_work();
  return focus * spectrum * model;
}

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
  table.push_back({.name = "run_sensitivity",
                   .runs = Runs::task,
                   .handler = sensitivity,
                   .stopped_by = StopGroup::optimisation,
                   .estimate = [](const UnboundArgs& in) {
                     // The nominal design, then each tolerance both ways.
                     return WorkEstimate{(1.0 + 2.0 * in.length("specs")) * tolerance_merit_work(in)};
                   },
                   .fewer = "tolerances, fields, wavelengths or surfaces"});
  table.push_back({.name = "run_monte_carlo",
                   .runs = Runs::task,
                   .handler = monte_carlo,
                   .stopped_by = StopGroup::optimisation,
                   .estimate = [](const UnboundArgs& in) {
                     const std::optional<std::uint64_t> asked =
                         in.find("nSamples") != nullptr ? std::optional(in.whole("nSamples")) : std::nullopt;
                     return WorkEstimate{(1.0 + static_cast<double>(sample_count(asked))) * tolerance_merit_work(in)};
                   },
                   .fewer = "samples, fields, wavelengths or surfaces"});
}

}  // namespace kestrum
