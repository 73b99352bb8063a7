#include "optim/optimize.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "optim/variables.hpp"

namespace kestrum {

RunSettings with_counted_rays(RunSettings settings) {
  if (!settings.counted) {
    settings.counted = counted_rays(settings.surfaces, settings.fields, settings.wavelength, settings.mode);
  }
  return settings;
}

double cost_of(const RunSettings& settings, const std::vector<double>& x) {
  const RayChoice rays{settings.mode, settings.counted ? &*settings.counted : nullptr};
  return merit_value(apply_variables(settings.surfaces, settings.variables, x), settings.fields,
                     settings.wavelength, settings.operands, rays);
}

void clamp_to_bounds(std::vector<double>& x, const std::vector<JsOptVar>& variables) {
  const std::size_t n = std::min(x.size(), variables.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double low = variables[i].min;
    const double high = variables[i].max;
    double v = std::isnan(x[i]) ? low : std::max(x[i], low);
    v = std::min(v, high);
    x[i] = v;
  }
}

void report_progress(const ProgressSink& progress, std::uint32_t iteration, double best_merit) noexcept {
  if (!progress) return;
  try {
    progress(iteration, best_merit);
  } catch (...) {  // delivery is best effort
  }
}

std::string format_merit(double merit) {
  if (std::isnan(merit)) return "NaN";
  if (std::isinf(merit)) return merit > 0 ? "inf" : "-inf";
  // %f never uses an exponent; the largest double needs about 320 characters.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.4f", merit);
  return buffer;
}

std::string result_message(std::string_view name, double initial, double final_merit,
                           bool default_merit) {
  const char* unit = default_merit ? " mm RMS" : " merit";
  if (!(final_merit < initial)) {
    return std::string(name) + ": no improvement found (" + format_merit(initial) + unit + ")";
  }
  return std::string(name) + ": " + format_merit(initial) + " \u2192 " + format_merit(final_merit) +
         unit;
}

OptimizeResult finish_run(const RunSettings& settings, std::string_view name,
                          const std::vector<double>& x, double initial, double final_merit,
                          std::vector<double> history) {
  OptimizeResult result;
  result.success = true;
  result.message = result_message(name, initial, final_merit, settings.operands.empty());
  result.iterations = static_cast<std::uint32_t>(history.size());
  result.initial_merit = initial;
  if (final_merit < initial) {
    result.final_merit = final_merit;
    result.surfaces = apply_variables(settings.surfaces, settings.variables, x);
  } else {
    result.final_merit = initial;
    result.surfaces = settings.surfaces;
  }
  result.merit_history = std::move(history);
  return result;
}

OptimizeResult hybrid(const RunSettings& settings, const ProgressSink& progress,
                      const std::atomic<bool>& stop) {
  // Both halves count the rays of the design the hybrid starts from.
  RunSettings half = with_counted_rays(settings);
  half.max_iters = std::max<std::uint32_t>(1, settings.max_iters / 2);
  const OptimizeResult global = differential_evolution(half, progress, stop);
  half.surfaces = global.surfaces;
  OptimizeResult local = damped_least_squares(half, progress, stop);

  OptimizeResult result;
  result.success = true;
  result.message = result_message("Hybrid DE+DLS", global.initial_merit, local.final_merit,
                                  settings.operands.empty());
  result.iterations = global.iterations + local.iterations;
  result.initial_merit = global.initial_merit;
  if (local.final_merit < global.initial_merit) {
    result.final_merit = local.final_merit;
    // The second half's surfaces carry the first half's variables too, since
    // both halves write the same variables.
    result.surfaces = std::move(local.surfaces);
  } else {
    result.final_merit = global.initial_merit;
    result.surfaces = settings.surfaces;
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
  stop.store(false, std::memory_order_relaxed);
  const double wavelength = primary_wavelength(request.wavelengths, request.primary_wl_idx);
  try {
    if (request.variables.empty()) {
      const double merit = merit_value(request.surfaces, request.fields, wavelength, request.operands,
                                       {request.mode, nullptr});
      OptimizeResult result;
      result.success = false;
      result.message = kNoVariablesMessage;
      result.iterations = 0;
      result.initial_merit = merit;
      result.final_merit = merit;
      result.surfaces = request.surfaces;
      result.merit_history = {merit};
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
    return optimize_worker(settings, request.method, progress, stop);
  } catch (const std::exception& e) {
    OptimizeResult failure;
    failure.message = std::string("Runtime error: ") + e.what();
    return failure;
  }
}

}  // namespace kestrum
