// Downhill simplex over the variable vector: reflection 1, expansion 2,
// contraction 0.5, shrink 0.5; the start and every trial point clamped into
// the bounds, so a shrink towards the best vertex stays inside them too.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "optim/optimize.hpp"
#include "optim/variables.hpp"

namespace kestrum {
namespace {

constexpr double kRelativeStep = 0.05;
constexpr double kStepFromZero = 0.00025;

using Vector = std::vector<double>;

// (a − b)·scale + b, entry by entry.
Vector toward(const Vector& a, const Vector& b, double scale) {
  // With scale 2 the result lies beyond a, twice as far from b; with 0.5 it is the midpoint. For a
  // = 3 and b = 1 that gives 5 and 2. The expansion, the contraction and the shrink below all go
  // through here.
  Vector out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = (a[i] - b[i]) * scale + b[i];
  return out;
}

}  // namespace

bool cost_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

std::vector<Vector> initial_simplex(const Vector& x0, const std::vector<JsOptVar>& variables) {
  std::vector<Vector> simplex{x0};
  for (std::size_t j = 0; j < x0.size(); ++j) {
    Vector vertex = x0;
    // The step grows with the value, so an entry of -40 moves by 2 to -38. An entry of 0 would get
    // a step of 0 and a vertex equal to x0, hence the fixed step.
    const double step = x0[j] != 0.0 ? kRelativeStep * std::abs(x0[j]) : kStepFromZero;
    Vector moved{x0[j] + step};
    clamp_to_bounds(moved, {variables[j]});
    vertex[j] = moved[0];
    simplex.push_back(std::move(vertex));
  }
  return simplex;
}

OptimizeResult nelder_mead(const RunSettings& start, const ProgressSink& progress,
                           const std::atomic<bool>& stop) {
  const RunSettings settings = prepared_run(start);
  const auto clamped = [&](Vector x) {
    clamp_to_bounds(x, settings.variables);
    return x;
  };
  const Vector x0 = collect_variable_values(settings.surfaces, settings.variables);
  const std::size_t n = x0.size();
  const double f0 = cost_of(settings, x0);
  RunLog log;
  log.history.push_back(f0);

  std::vector<Vector> vertices = initial_simplex(x0, settings.variables);
  std::vector<double> costs(n + 1);
  costs[0] = f0;
  for (std::size_t k = 1; k <= n; ++k) costs[k] = cost_of(settings, vertices[k]);

  std::vector<std::size_t> order(n + 1);
  for (std::uint32_t iteration = 0; iteration < settings.max_iters; ++iteration) {
    if (stop.load(std::memory_order_relaxed)) {
      log.stopped = true;
      break;
    }
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The tests below rely on this order: index 0 has the lowest cost, n the worst, n - 1 the
    // second worst. Equal costs keep their order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return cost_less(costs[a], costs[b]); });
    std::vector<Vector> sorted_vertices(n + 1);
    std::vector<double> sorted_costs(n + 1);
    for (std::size_t k = 0; k <= n; ++k) {
      sorted_vertices[k] = std::move(vertices[order[k]]);
      sorted_costs[k] = costs[order[k]];
    }
    vertices = std::move(sorted_vertices);
    costs = std::move(sorted_costs);

    log.history.push_back(costs[0]);
    log.report(progress, settings.max_iters, costs[0], "Nelder-Mead");
    // The comparison is false when the worst cost is NaN, so the run does not count as converged
    // while a vertex lacks a usable merit.
    if (settings.tolerance > costs[n] - costs[0]) {
      log.end = kEndConverged;
      break;
    }

    // The centroid leaves out vertex n, the one about to be replaced.
    Vector centroid(n, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
      for (std::size_t i = 0; i < n; ++i) centroid[i] += vertices[k][i];
    }
    for (double& c : centroid) c /= static_cast<double>(n);
    const Vector& worst = vertices[n];

    Vector reflected(n);
    // Twice the centroid minus the worst vertex: centroid 2 and worst 1 give 3.
    for (std::size_t i = 0; i < n; ++i) reflected[i] = (centroid[i] - worst[i]) + centroid[i];
    reflected = clamped(std::move(reflected));
    const double fr = cost_of(settings, reflected);
    if (fr < costs[0]) {
      const Vector expanded = clamped(toward(reflected, centroid, 2.0));
      const double fe = cost_of(settings, expanded);
      if (fe < fr) {
        vertices[n] = expanded;
        costs[n] = fe;
      } else {
        vertices[n] = reflected;
        costs[n] = fr;
      }
      continue;
    }
    // A point no better than the second worst would be the worst vertex again in the next
    // iteration, so it goes on to the contraction instead.
    if (fr < costs[n - 1]) {
      vertices[n] = reflected;
      costs[n] = fr;
      continue;
    }
    // Contracts on the reflected side if the reflection beat the worst vertex, otherwise on the
    // worst vertex's side. With centroid 2, worst 1 and reflected 3 the point is 2.5 or 1.5.
    const Vector& base = fr < costs[n] ? reflected : worst;
    const Vector contracted = clamped(toward(base, centroid, 0.5));
    const double fc = cost_of(settings, contracted);
    // The contraction must beat the lower of both costs: 5 for a reflection at 5 and a worst at 7.
    // If both are NaN the test fails and the simplex shrinks.
    const double threshold = std::isnan(costs[n]) || costs[n] > fr ? fr : costs[n];
    if (fc < threshold) {
      vertices[n] = contracted;
      costs[n] = fc;
      continue;
    }
    // Vertex 0 stays in place, so its cost survives the shrink; the other n vertices need fresh
    // evaluations.
    for (std::size_t k = 1; k <= n; ++k) {
      vertices[k] = toward(vertices[k], vertices[0], 0.5);
      costs[k] = cost_of(settings, vertices[k]);
    }
  }
  return finish_run(settings, "Nelder-Mead", vertices[0], f0, costs[0], std::move(log));
}

}  // namespace kestrum
