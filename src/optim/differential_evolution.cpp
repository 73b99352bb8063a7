// Differential evolution, scheme rand/1/bin, members evaluated in parallel.
//
// Every random draw comes from a stream keyed by the run's seed: the initial
// population from (seed), the trial of member i in generation h from
// (seed, h, i). A given seed therefore reproduces the whole run, whatever the
// number of threads; without one, the seed itself is drawn from the operating
// system.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "optim/optimize.hpp"
#include "optim/variables.hpp"

namespace kestrum {
namespace {

constexpr std::size_t kSmallestPopulation = 4;  // a member and three partners
constexpr std::size_t kLargestPopulation = 10'000;
constexpr double kSpreadToStop = 1e-10;

using Vector = std::vector<double>;

// SplitMix64 finaliser: spreads a key over all 64 bits.
std::uint64_t mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// One independent stream of draws.
class Stream {
 public:
  explicit Stream(std::uint64_t key) : engine_(key) {}
  // Uniform in [0, 1), 53 bits.
  double unit() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  // Uniform in [low, high], both ends included.
  double between(double low, double high) {
    const double u = static_cast<double>(engine_() >> 11) / static_cast<double>((1ull << 53) - 1);
    return std::min(low + (high - low) * u, high);
  }
  // Uniform in 0 … count − 1.
  std::size_t below(std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine_);
  }

 private:
  std::mt19937_64 engine_;
};

std::uint64_t population_key(std::uint64_t seed) { return mix(seed); }
std::uint64_t trial_key(std::uint64_t seed, std::uint64_t generation, std::uint64_t member) {
  return mix(mix(mix(seed) ^ generation) ^ (member + 0x632be59bd9b4e019ull));
}

void check_bounds(const std::vector<JsOptVar>& variables) {
  for (std::size_t i = 0; i < variables.size(); ++i) {
    const double low = variables[i].min;
    const double high = variables[i].max;
    if (!std::isfinite(low) || !std::isfinite(high) || !(low <= high) || !std::isfinite(high - low)) {
      throw std::invalid_argument("variable " + std::to_string(i) + " ('" + variables[i].param +
                                  "') has bounds that cannot be sampled: min " + format_merit(low) +
                                  ", max " + format_merit(high));
    }
  }
}

// Lowest cost, passing over NaN; +inf when every cost is NaN.
double lowest(const std::vector<double>& costs) {
  double low = std::numeric_limits<double>::infinity();
  for (double c : costs) {
    if (c < low) low = c;
  }
  return low;
}

}  // namespace

std::size_t de_population_size(std::optional<std::uint64_t> pop_size, std::size_t variables) {
  std::uint64_t p = pop_size.value_or(0);
  if (p == 0) p = std::clamp<std::uint64_t>(10 * static_cast<std::uint64_t>(variables), 20, 200);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(p, kSmallestPopulation, kLargestPopulation));
}

OptimizeResult differential_evolution(const RunSettings& start, const ProgressSink& progress,
                                      const std::atomic<bool>& stop) {
  const RunSettings settings = prepared_run(start);
  const std::vector<JsOptVar>& variables = settings.variables;
  const std::size_t n = variables.size();
  const std::size_t p = de_population_size(settings.pop_size, n);
  const double f = settings.mutation_factor > 0.0 ? settings.mutation_factor : kDefaultMutationFactor;
  const double cr = settings.crossover_rate > 0.0 ? settings.crossover_rate : kDefaultCrossoverRate;
  check_bounds(variables);
  const std::uint64_t seed = settings.seed ? *settings.seed
                                           : (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                                 std::random_device{}();

  std::vector<Vector> population(p, Vector(n));
  Stream draw(population_key(seed));
  for (auto& member : population) {
    for (std::size_t j = 0; j < n; ++j) member[j] = draw.between(variables[j].min, variables[j].max);
  }
  // The design itself takes the first member's place, so the run starts from it.
  population[0] = collect_variable_values(settings.surfaces, variables);
  std::vector<double> costs(p);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, p), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) costs[i] = cost_of(settings, population[i]);
  });
  const double initial = costs[0];
  RunLog log;
  log.history.push_back(initial);

  std::vector<Vector> trials(p, Vector(n));
  std::vector<double> trial_costs(p);
  for (std::uint32_t generation = 0; generation < settings.max_iters; ++generation) {
    if (stop.load(std::memory_order_relaxed)) {
      log.stopped = true;
      break;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, p), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        Stream trial_draw(trial_key(seed, generation, i));
        std::size_t partners[3];
        std::size_t accepted = 0;
        while (accepted < 3) {
          const std::size_t candidate = trial_draw.below(p);
          if (candidate == i || std::find(partners, partners + accepted, candidate) != partners + accepted) {
            continue;
          }
          partners[accepted++] = candidate;
        }
        const Vector& a = population[partners[0]];
        const Vector& b = population[partners[1]];
        const Vector& c = population[partners[2]];
        const std::size_t forced = trial_draw.below(n);
        Vector& trial = trials[i];
        for (std::size_t j = 0; j < n; ++j) {
          const double mutant = (b[j] - c[j]) * f + a[j];
          trial[j] = (j == forced || trial_draw.unit() < cr) ? mutant : population[i][j];
        }
        clamp_to_bounds(trial, variables);
        trial_costs[i] = cost_of(settings, trial);
      }
    });
    // Any number beats a NaN, so a start whose merit is not a number is
    // replaced by the first trial that has one.
    for (std::size_t i = 0; i < p; ++i) {
      if (cost_less(trial_costs[i], costs[i])) {
        population[i] = trials[i];
        costs[i] = trial_costs[i];
      }
    }
    const double low = lowest(costs);
    double high = 0.0;
    for (double c : costs) {
      if (c > high) high = c;
    }
    log.history.push_back(low);
    log.report(progress, settings.max_iters, low, "DE");
    if (high - low < kSpreadToStop) {
      log.end = kEndConverged;
      break;
    }
  }

  std::size_t chosen = 0;
  for (std::size_t i = 1; i < p; ++i) {
    if (cost_less(costs[i], costs[chosen])) chosen = i;
  }
  return finish_run(settings, "DE", population[chosen], initial, costs[chosen], std::move(log));
}

}  // namespace kestrum
