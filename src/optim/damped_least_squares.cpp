// Damped least squares (Levenberg-Marquardt): the residuals whose sum of
// squares is the merit (the spot residuals with no operands) are linearised
// by central differences; a step is taken when the merit falls, and a
// rejected step is tried again from the same linearisation, more damped.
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
// Normal matrices whose product takes longer than this (crossings, about 15
// ms) are formed a band of columns at a time, each band counted to the run.
constexpr double kProductPieceWork = 1e6;

using Vector = std::vector<double>;

Vector residuals_of(const RunSettings& settings, const Vector& x, RunControl& run) {
  const RayChoice rays{settings.mode, settings.counted ? &*settings.counted : nullptr,
                       settings.sampling, &run};
  return merit_residuals(apply_variables(settings.surfaces, settings.variables, x), settings.fields,
                         settings.wavelength, settings.operands, rays);
}

struct Linearisation {
  Vector r;
  Eigen::MatrixXd jacobian;  // rows: residuals, columns: variables
};

Linearisation jacobian_central(const RunSettings& settings, const Vector& x, RunControl& run) {
  Linearisation out;
  out.r = residuals_of(settings, x, run);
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
    const Vector r_plus = residuals_of(settings, plus, run);
    const Vector r_minus = residuals_of(settings, minus, run);
    const std::size_t rows = std::min({m, r_plus.size(), r_minus.size()});
    for (std::size_t row = 0; row < rows; ++row) {
      out.jacobian(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(k)) =
          (r_plus[row] - r_minus[row]) / (2.0 * h);
    }
  }
  return out;
}

// JᵀJ, counted to the run: at once when small, else a band of columns at a
// time so that a large one reads the stop as it goes.
Eigen::MatrixXd normal_matrix(const Eigen::MatrixXd& jacobian, RunControl& run) {
  const auto m = static_cast<double>(jacobian.rows());
  const Eigen::Index n = jacobian.cols();
  const double column_work = kProductStepWork * m * static_cast<double>(n);
  if (column_work * static_cast<double>(n) <= kProductPieceWork) {
    run.charge(column_work * static_cast<double>(n));
    return jacobian.transpose() * jacobian;
  }
  Eigen::MatrixXd a(n, n);
  const auto band = static_cast<Eigen::Index>(std::max(1.0, kProductPieceWork / column_work));
  for (Eigen::Index c = 0; c < n; c += band) {
    const Eigen::Index width = std::min(band, n - c);
    run.charge(column_work * static_cast<double>(width));
    a.middleCols(c, width).noalias() = jacobian.transpose() * jacobian.middleCols(c, width);
  }
  return a;
}

// The least-squares model of the merit about one design: JᵀJ and Jᵀr.
struct LinearModel {
  Eigen::MatrixXd normal;
  Eigen::VectorXd gradient;
};

LinearModel linear_model(const RunSettings& settings, const Vector& x, RunControl& run) {
  const Linearisation lin = jacobian_central(settings, x, run);
  const Eigen::Map<const Eigen::VectorXd> r(lin.r.data(), static_cast<Eigen::Index>(lin.r.size()));
  return {normal_matrix(lin.jacobian, run), lin.jacobian.transpose() * r};
}

}  // namespace

std::optional<Eigen::VectorXd> solve_pivoted(Eigen::MatrixXd a, Eigen::VectorXd b, RunControl* run) {
  const Eigen::Index n = a.rows();
  for (Eigen::Index j = 0; j < n; ++j) {
    const auto left = static_cast<double>(n - j);
    charge(run, kEliminationStepWork * left * left);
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
                                    RunControl& run) {
  const RunSettings settings = prepared_run(start, &run);
  Vector x = collect_variable_values(settings.surfaces, settings.variables);
  const std::size_t n = x.size();
  const double k0 = cost_of(settings, x, &run);
  double k = k0;
  RunLog log;
  log.history.push_back(k);
  double damping = settings.damping_init;
  // The model about x stays while steps from x are rejected: only the
  // damping changes, and linearising again would trace the same rays.
  std::optional<LinearModel> model;

  for (std::uint32_t iteration = 0; iteration < settings.max_iters; ++iteration) {
    if (run.stop_requested()) {
      log.stopped = true;
      break;
    }
    // A stop inside the step leaves the last accepted design as the answer.
    std::optional<Eigen::VectorXd> step;
    Vector trial(n);
    double v = 0.0;
    try {
      if (!model) model = linear_model(settings, x, run);
      Eigen::MatrixXd a = model->normal;
      const Eigen::VectorXd& g = model->gradient;
      for (Eigen::Index d = 0; d < static_cast<Eigen::Index>(n); ++d) {
        const double diagonal = a(d, d) >= kDiagonalFloor ? a(d, d) : kDiagonalFloor;
        a(d, d) += damping * diagonal;
      }
      step = solve_pivoted(a, -g, &run);
      if (!step) {
        log.end = kEndNoImprovement;
        break;
      }
      for (std::size_t i = 0; i < n; ++i) trial[i] = x[i] + (*step)(static_cast<Eigen::Index>(i));
      clamp_to_bounds(trial, settings.variables);
      v = cost_of(settings, trial, &run);
    } catch (const RunStopped&) {
      log.stopped = true;
      break;
    }
    // Every iteration that tried a step is reported, the last one too, so
    // that the reports count the iterations the answer counts.
    if (cost_less(v, k)) {
      x = std::move(trial);
      model.reset();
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
