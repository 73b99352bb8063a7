#pragma once
// Benchmarks that state a target print their figure beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// The figure and its target as counters, and the verdict with the core count
// as the label: "met on 8 cores", "missed on 8 cores".
inline void report_target(benchmark::State& state, const char* figure, double value, double target,
                          bool at_most = true) {
  state.counters[figure] = value;
  state.counters[std::string("target_") + figure] = target;
  const bool met = at_most ? value <= target : value >= target;
  state.SetLabel(std::string(met ? "met" : "missed") + " on " +
                 std::to_string(std::thread::hardware_concurrency()) + " cores");
}

// The middle value (0 of none): on a shared machine it resists the outliers.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

inline double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Runs `run` once per iteration and answers the median wall time in ms.
template <class Run>
double median_ms(benchmark::State& state, Run run) {
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(elapsed_ms(start));
  }
  return median(std::move(times));
}

}  // namespace bench
