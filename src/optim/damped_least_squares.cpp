// Damped least squares (Levenberg-Marquardt): the residuals whose sum of
// squares is the merit (the spot residuals with no operands) are linearised
// by central differences; a step is taken when the merit falls.
#include <algorithm>
#include <cmath>

#include "optim/optimize.hpp"
#include "optim/variables.hpp"

namespace kestrum {
namespace {

constexpr double kRelativeDifference = 1e-5;
constexpr double kSmallestDifference = 1e-6;
constexpr double kDiagonalFloor = 1e-10;
constexpr double kPivotFloor = 1e-14;
constexpr double kSmallestDamping = 1e-12;
constexpr double kLargestDamping = 1e8;

using Vector = std::vector<double>;

Vector residuals_of(const RunSettings& settings, const Vector& x) {
  const RayChoice rays{settings.mode, settings.counted ? &*settings.counted : nullptr, settings.sampling};
  return merit_residuals(apply_variables(settings.surfaces, settings.variables, x), settings.fields,
                         settings.wavelength, settings.operands, rays);
}

struct Linearisation {
  Vector r;
  Eigen::MatrixXd jacobian;  // rows: residuals, columns: variables
};

Linearisation jacobian_central(const RunSettings& settings, const Vector& x) {
  Linearisation out;
  out.r = residuals_of(settings, x);
  const std::size_t n = x.size();
  const std::size_t m = out.r.size();
  out.jacobian = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(n));
  for (std::size_t k = 0; k < n; ++k) {
    double h = std::abs(x[k]) * kRelativeDifference;
    h = std::isnan(h) ? kSmallestDifference : std::max(h, kSmallestDifference);
    Vector plus = x;
    Vector minus = x;
    plus[k] += h;
    minus[k] -= h;
    clamp_to_bounds(plus, settings.variables);
    clamp_to_bounds(minus, settings.variables);
    const Vector r_plus = residuals_of(settings, plus);
    const Vector r_minus = residuals_of(settings, minus);
    const std::size_t rows = std::min({m, r_plus.size(), r_minus.size()});
    for (std::size_t row = 0; row < rows; ++row) {
      out.jacobian(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(k)) =
          (r_plus[row] - r_minus[row]) / (2.0 * h);
    }
  }
  return out;
}

}  // namespace

std::optional<Eigen::VectorXd> solve_pivoted(Eigen::MatrixXd a, Eigen::VectorXd b) {
  const Eigen::Index n = a.rows();
  for (Eigen::Index j = 0; j < n; ++j) {
    Eigen::Index pivot = j;
    for (Eigen::Index row = j + 1; row < n; ++row) {
      if (std::abs(a(row, j)) > std::abs(a(pivot, j))) pivot = row;
    }
    if (pivot != j) {
      a.row(j).swap(a.row(pivot));
      std::swap(b(j), b(pivot));
    }
    if (!(std::abs(a(j, j)) >= kPivotFloor)) return std::nullopt;
    const double inverse = 1.0 / a(j, j);
    for (Eigen::Index row = j + 1; row < n; ++row) {
      const double factor = a(row, j) * inverse;
      b(row) -= b(j) * factor;
      for (Eigen::Index c = j; c < n; ++c) a(row, c) -= a(j, c) * factor;
    }
  }
  Eigen::VectorXd x(n);
  for (Eigen::Index row = n - 1; row >= 0; --row) {
    double sum = b(row);
    for (Eigen::Index c = row + 1; c < n; ++c) sum -= a(row, c) * x(c);
    x(row) = sum / a(row, row);
  }
  return x;
}

OptimizeResult damped_least_squares(const RunSettings& start, const ProgressSink& progress,
                                    const std::atomic<bool>& stop) {
  const RunSettings settings = prepared_run(start);
  Vector x = collect_variable_values(settings.surfaces, settings.variables);
  const std::size_t n = x.size();
  const double k0 = cost_of(settings, x);
  double k = k0;
  RunLog log;
  log.history.push_back(k);
  double damping = settings.damping_init;

  for (std::uint32_t iteration = 0; iteration < settings.max_iters; ++iteration) {
    if (stop.load(std::memory_order_relaxed)) {
      log.stopped = true;
      break;
    }
    const Linearisation lin = jacobian_central(settings, x);
    const Eigen::Map<const Eigen::VectorXd> r(lin.r.data(), static_cast<Eigen::Index>(lin.r.size()));
    Eigen::MatrixXd a = lin.jacobian.transpose() * lin.jacobian;
    const Eigen::VectorXd g = lin.jacobian.transpose() * r;
    for (Eigen::Index d = 0; d < static_cast<Eigen::Index>(n); ++d) {
      const double diagonal = a(d, d) >= kDiagonalFloor ? a(d, d) : kDiagonalFloor;
      a(d, d) += damping * diagonal;
    }
    const std::optional<Eigen::VectorXd> step = solve_pivoted(a, -g);
    if (!step) {
      log.end = kEndNoImprovement;
      break;
    }
    Vector trial(n);
    for (std::size_t i = 0; i < n; ++i) trial[i] = x[i] + (*step)(static_cast<Eigen::Index>(i));
    clamp_to_bounds(trial, settings.variables);
    const double v = cost_of(settings, trial);
    // Every iteration that tried a step is reported, the last one too, so
    // that the reports count the iterations the answer counts.
    if (cost_less(v, k)) {
      x = std::move(trial);
      log.history.push_back(v);
      log.report(progress, settings.max_iters, v, "DLS");
      const bool converged = settings.tolerance * std::max(v, 1.0) > k - v;
      k = v;
      if (converged) {
        log.end = kEndConverged;
        break;
      }
      damping = std::max(damping * 0.5, kSmallestDamping);
    } else {
      log.report(progress, settings.max_iters, k, "DLS");
      damping = std::min(2.0 * damping, kLargestDamping);
      if (damping >= kLargestDamping) {
        log.end = kEndNoImprovement;
        break;
      }
    }
  }
  return finish_run(settings, "DLS", x, k0, k, std::move(log));
}

}  // namespace kestrum
