/*
 * Measures how much each tolerance costs. run_sensitivity takes one nominal merit, fills a row per
 * active specification in parallel through sensitivity_row, then sorts the rows and adds the
 * budgets on the calling thread. Nominal and perturbed merits both come from compensated_merit, so
 * their differences compare like with like.
 */
#include "optim/sensitivity.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include <tbb/parallel_for.h>

#include <algorithm>

namespace kestrum {
double worst_case_of(double plus, double minus) {
  if (std::isnan(plus)) return std::fabs(minus);
  if (std::isnan(minus)) return std::fabs(plus);
  return std::fmax(std::fabs(plus), std::fabs(minus));
}

std::string default_row_name(const JsTolSpec& spec) {
  // The label counts from 1. Adding 1 to the largest 64-bit index would wrap to 0, so that sum is
  // spelled out.
  const std::string number = spec.surface_idx == std::numeric_limits<std::uint64_t>::max()
                                 ? "18446744073709551616"
                                 : std::to_string(spec.surface_idx + 1);
  return "S" + number + " " + spec.param;
}

SensitivityRow sensitivity_row(const ToleranceDesign& design, const JsTolSpec& spec,
                               double nominal) {
  SensitivityRow row;
  row.name = spec.name.empty() ? default_row_name(spec) : spec.name;
  row.surface_idx = spec.surface_idx;
  row.param = spec.param;
  row.delta = spec.delta;
  row.merit_nominal = nominal;
  const Perturbation plus[] = {{spec.param, spec.surface_idx, spec.delta}};
  const Perturbation minus[] = {{spec.param, spec.surface_idx, -spec.delta}};
  row.merit_plus = compensated_merit(design, plus);
  row.merit_minus = compensated_merit(design, minus);
  row.delta_merit_plus = row.merit_plus - nominal;
  row.delta_merit_minus = row.merit_minus - nominal;
  row.worst_case = worst_case_of(row.delta_merit_plus, row.delta_merit_minus);
  // run_sensitivity passes active specifications only, so delta is above zero here.
  row.sensitivity = row.worst_case / spec.delta;
  return row;
}

void sort_by_worst_case(std::vector<SensitivityRow>& rows) {
  // Insertion: well defined even with NaN, which is no strict weak order.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // Rows before i are already placed. Worst cases 1, 3, 2 become 3, 1, 2 and then 3, 2, 1; a NaN
    // on either side compares false and ends the scan.
    std::size_t j = i;
    while (j > 0 && rows[i].worst_case > rows[j - 1].worst_case) --j;
    if (j == i) continue;
    SensitivityRow moving = std::move(rows[i]);
    for (std::size_t k = i; k > j; --k) rows[k] = std::move(rows[k - 1]);
    rows[j] = std::move(moving);
  }
}

SensitivityResult run_sensitivity(const ToleranceDesign& design, const std::vector<JsTolSpec>& specs,
                                  const RowProgress& progress) {
  SensitivityResult result;
  result.nominal_merit = compensated_merit(design, {});
  std::vector<const JsTolSpec*> active;
  for (const JsTolSpec& spec : specs)
    if (is_active_spec(spec)) active.push_back(&spec);
  // Sized before the loop starts, so tasks write separate elements and nothing reallocates under
  // them.
  result.rows.resize(active.size());
  // About a hundred reports for a long table, one at a time.
  const std::uint64_t total = active.size();
  // 250 rows give a report every 2; below 100 rows the quotient is 0 and the floor of 1 keeps the
  // modulo defined.
  const std::uint64_t every = std::max<std::uint64_t>(1, total / 100);
  std::atomic<std::uint64_t> finished{0};
  std::mutex reporting;
  tbb::parallel_for(std::size_t{0}, active.size(), [&](std::size_t i) {
    result.rows[i] = sensitivity_row(design, *active[i], result.nominal_merit);
    const std::uint64_t done = ++finished;
    if (progress && (done % every == 0 || done == total)) {
      const std::lock_guard lock(reporting);
      progress(done, total);
    }
  });
  sort_by_worst_case(result.rows);
  // An empty table stays at −0.0. Worst cases 3 and 4 give budgets of 5 and 7; summing after the
  // sort keeps the rounding independent of thread timing.
  double squares = -0.0;
  double linear = -0.0;
  for (const SensitivityRow& row : result.rows) {
    squares += row.worst_case * row.worst_case;
    linear += row.worst_case;
  }
  result.rss_budget = std::sqrt(squares);
  result.linear_budget = linear;
  return result;
}

}  // namespace kestrum
