/*
 * Takes an optimisation request through to its answer and holds the pieces the methods share.
 * optimize clears the stop flag, turns the request into RunSettings and hands them to
 * optimize_worker, which picks the method by name. The hybrid first calls prepared_run, which
 * moves the start into the bounds and fixes the counted rays, so that cost_of judges trial vectors
 * over one set of rays. finish_run and hybrid build answers by the same rule: without a gain
 * according to cost_less, the start itself is returned. A std::exception from the run becomes a
 * failure result in optimize.
 */
#include "optim/optimize.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "optim/variables.hpp"

namespace kestrum {
namespace {

// The variables whose value in `surfaces` lies outside their bounds.
std::vector<std::uint64_t> variables_outside(const Surfaces& surfaces, const std::vector<JsOptVar>& variables) {
  const std::vector<double> start = collect_variable_values(surfaces, variables);
  std::vector<double> inside = start;
  clamp_to_bounds(inside, variables);
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < start.size(); ++i) {
    // Clamping leaves a value inside its bounds unchanged, so any difference marks one that was
    // outside. A NaN start value is listed too, since NaN differs from everything.
    if (inside[i] != start[i]) out.push_back(i);
  }
  return out;
}

}  // namespace

RunSettings prepared_run(RunSettings settings) {
  std::vector<double> inside = collect_variable_values(settings.surfaces, settings.variables);
  clamp_to_bounds(inside, settings.variables);
  // Only the variables that moved are written back: a design inside its
  // bounds stays exactly as it came.
  for (const std::uint64_t i : variables_outside(settings.surfaces, settings.variables)) {
    write_variable(settings.surfaces, settings.variables[i], inside[i]);
  }
  // The rays are counted after the clamp, on the design the run really starts from. Settings that
  // already carry a count keep it, so the hybrid's second half is not recounted on the first
  // half's answer and the merits of both halves stay comparable.
  if (!settings.counted) {
    settings.counted = counted_rays(settings.surfaces, settings.fields, settings.wavelength, settings.mode,
                                    settings.sampling);
  }
  return settings;
}

double cost_of(const RunSettings& settings, const std::vector<double>& x) {
  // The pointer refers into settings, so rays must not outlive this call.
  const RayChoice rays{settings.mode, settings.counted ? &*settings.counted : nullptr, settings.sampling};
  return merit_value(apply_variables(settings.surfaces, settings.variables, x), settings.fields,
                     settings.wavelength, settings.operands, rays);
}

void clamp_to_bounds(std::vector<double>& x, const std::vector<JsOptVar>& variables) {
  const std::size_t n = std::min(x.size(), variables.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double low = variables[i].min;
    const double high = variables[i].max;
    // std::max would return the NaN here, because its comparison with low is false, so NaN is
    // replaced explicitly. The upper bound is applied last and wins when the bounds are crossed: x
    // = 4 with min 5 and max 3 becomes 5, then 3.
    double v = std::isnan(x[i]) ? low : std::max(x[i], low);
    v = std::min(v, high);
    x[i] = v;
  }
}

void RunLog::report(const ProgressSink& progress, std::uint32_t limit, double best_merit,
                    std::string_view phase) noexcept {
  // Counted before the sink is looked at, so the iteration count is right even without a sink or
  // with one that throws.
  const std::uint32_t iteration = iterations++;
  if (!progress) return;
  // The method is noexcept, so an exception leaving the sink would terminate the program.
  try {
    progress(ProgressStep{iteration, limit, best_merit, phase});
  } catch (...) {  // delivery is best effort
  }
}

std::string format_merit(double merit) {
  if (std::isnan(merit)) return "NaN";
  if (std::isinf(merit)) return merit > 0 ? "inf" : "-inf";
  if (merit == 0.0) return "0";
  // Rounded to four significant digits first, so that the exponent is the
  // rounded value's (9.9996 is 10.00, not 9.9996 with three decimals).
  char scientific[32];
  std::snprintf(scientific, sizeof scientific, "%.3e", merit);
  const char* const e = std::strchr(scientific, 'e');
  const int exponent = std::atoi(e + 1);
  // 0.000062061 prints as 6.206e-05 and is rebuilt as 6.206e-5, without the padded exponent.
  if (exponent < -3 || exponent >= 6) {
    return std::string(scientific, static_cast<std::size_t>(e - scientific)) + "e" + std::to_string(exponent);
  }
  char plain[32];
  // The decimals fill up to four significant digits: exponent -1 gives four, as in 0.6206, and
  // exponent 1 gives two, as in 12.35. From exponent 3 on there are none, so 12345.6 becomes 12346
  // with all its integer digits.
  std::snprintf(plain, sizeof plain, "%.*f", std::max(0, 3 - exponent), merit);
  return plain;
}

std::string result_message(std::string_view name, double initial, double final_merit,
                           bool default_merit, bool stopped) {
  const char* unit = default_merit ? " mm RMS" : " merit";
  const std::string head = std::string(name) + (stopped ? " stopped: " : ": ");
  // The same test as in finish_run and hybrid, so the text and the returned design agree. A NaN
  // start with a finite final merit counts as an improvement.
  if (!cost_less(final_merit, initial)) {
    return head + "no improvement found (" + format_merit(initial) + unit + ")";
  }
  return head + format_merit(initial) + " \u2192 " + format_merit(final_merit) + unit;
}

OptimizeResult finish_run(const RunSettings& settings, std::string_view name,
                          const std::vector<double>& x, double initial, double final_merit,
                          RunLog log) {
  OptimizeResult result;
  result.success = true;
  result.message = result_message(name, initial, final_merit, settings.operands.empty(), log.stopped);
  result.iterations = log.iterations;
  result.stopped = log.stopped;
  result.end_reason = log.stopped ? kEndStopped : log.end;
  result.initial_merit = initial;
  if (cost_less(final_merit, initial)) {
    result.final_merit = final_merit;
    result.surfaces = apply_variables(settings.surfaces, settings.variables, x);
  } else {
    result.final_merit = initial;
    // For a caller that passes prepared settings, this is the start already moved into the bounds,
    // not the design as requested.
    result.surfaces = settings.surfaces;
  }
  result.merit_history = std::move(log.history);
  return result;
}

OptimizeResult hybrid(const RunSettings& settings, const ProgressSink& progress,
                      const std::atomic<bool>& stop) {
  // Both halves start inside the bounds and count the rays of the design
  // the hybrid starts from.
  RunSettings half = prepared_run(settings);
  // An odd limit loses one iteration: 51 gives 25 for each half and 50 in total. A limit of 1
  // still gives each half one iteration, so 2 in total.
  half.max_iters = std::max<std::uint32_t>(1, settings.max_iters / 2);
  // One count over both halves, against the limit of both: the progress of
  // the second half goes on from the first's and never runs backwards.
  const std::uint32_t limit = 2 * half.max_iters;
  std::uint32_t done = 0;
  // done is captured by reference and stays 0 during the first half. If that half reports 20
  // iterations, the second half's step 0 goes out as 20.
  const ProgressSink whole = [&](const ProgressStep& step) {
    if (progress) progress(ProgressStep{done + step.iteration, limit, step.best_merit, step.phase});
  };
  const OptimizeResult global = differential_evolution(half, whole, stop);
  done = global.iterations;
  // The prepared start is set aside before the first half's answer replaces it, because it is the
  // answer when neither half brings a gain.
  Surfaces start = std::move(half.surfaces);
  half.surfaces = global.surfaces;
  OptimizeResult local = damped_least_squares(half, whole, stop);

  OptimizeResult result;
  result.success = true;
  result.stopped = global.stopped || local.stopped;
  // Measured from the first half's start to the second half's end, so a gain made only by
  // differential evolution still counts.
  result.message = result_message("Hybrid DE+DLS", global.initial_merit, local.final_merit,
                                  settings.operands.empty(), result.stopped);
  result.iterations = global.iterations + local.iterations;
  result.end_reason = result.stopped ? std::string(kEndStopped) : local.end_reason;
  result.initial_merit = global.initial_merit;
  if (cost_less(local.final_merit, global.initial_merit)) {
    result.final_merit = local.final_merit;
    // The second half's surfaces carry the first half's variables too, since
    // both halves write the same variables.
    result.surfaces = std::move(local.surfaces);
  } else {
    result.final_merit = global.initial_merit;
    result.surfaces = std::move(start);
  }
  result.merit_history = global.merit_history;
  result.merit_history.insert(result.merit_history.end(), local.merit_history.begin(),
                              local.merit_history.end());
  return result;
}

OptimizeResult optimize_worker(const RunSettings& settings, std::string_view method,
                               const ProgressSink& progress, const std::atomic<bool>& stop) {
  if (method == "nelder-mead") return nelder_mead(settings, progress, stop);
  if (method == "de") return differential_evolution(settings, progress, stop);
  if (method == "hybrid") return hybrid(settings, progress, stop);
  return damped_least_squares(settings, progress, stop);
}

OptimizeResult optimize(const OptimizeRequest& request, const ProgressSink& progress,
                        std::atomic<bool>& stop) {
  // Clears a stop left over from an earlier run; a request made before this point is dropped.
  stop.store(false, std::memory_order_relaxed);
  const double wavelength = primary_wavelength(request.wavelengths, request.primary_wl_idx);
  const SpotSampling sampling = request.sampling.value_or(merit_sampling());
  try {
    // The design as it stands, before anything is moved into the bounds.
    const RayChoice own_rays{request.mode, nullptr, sampling};
    if (request.variables.empty()) {
      const double merit = merit_value(request.surfaces, request.fields, wavelength, request.operands, own_rays);
      OptimizeResult result;
      result.success = false;
      result.message = kNoVariablesMessage;
      result.iterations = 0;
      result.initial_merit = merit;
      result.final_merit = merit;
      result.surfaces = request.surfaces;
      result.merit_history = {merit};
      result.design_merit = merit;
      return result;
    }
    RunSettings settings;
    settings.surfaces = request.surfaces;
    settings.fields = request.fields;
    settings.wavelength = wavelength;
    settings.mode = request.mode;
    settings.variables = request.variables;
    settings.operands = request.operands;
    settings.max_iters = request.max_iters.value_or(kDefaultMaxIters);
    settings.tolerance = request.tolerance.value_or(kDefaultTolerance);
    settings.pop_size = request.pop_size;
    settings.mutation_factor = request.mutation_factor.value_or(kDefaultMutationFactor);
    settings.crossover_rate = request.crossover_rate.value_or(kDefaultCrossoverRate);
    settings.seed = request.seed;
    settings.damping_init = request.damping_init.value_or(kDefaultDampingInit);
    settings.sampling = sampling;
    // Taken from the request itself, since the methods clamp only their own copy of the design.
    const std::vector<std::uint64_t> moved = variables_outside(request.surfaces, request.variables);
    OptimizeResult result = optimize_worker(settings, request.method, progress, stop);
    result.moved_into_bounds = moved;
    result.design_merit = result.initial_merit;
    if (!moved.empty() && result.success) {
      // The run started from a changed design: say so, with the merit the
      // design had before.
      result.design_merit = merit_value(request.surfaces, request.fields, wavelength, request.operands, own_rays);
      result.message += "; start moved into the bounds (" + std::to_string(moved.size()) +
                        (moved.size() == 1 ? " variable" : " variables") + "), merit before the run " +
                        format_merit(result.design_merit);
    }
    return result;
  } catch (const std::exception& e) {
    // Apart from the message the result keeps its defaults: success is false, and no surfaces or
    // history are filled in.
    OptimizeResult failure;
    failure.message = std::string("Runtime error: ") + e.what();
    return failure;
  }
}

}  // namespace kestrum
