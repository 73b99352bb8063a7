#pragma once
// Sensitivity analysis: every active tolerance moved by +delta and −delta,
// the larger merit change kept as its worst case, the rows ordered by it and
// two tolerance budgets added.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "optim/input_records.hpp"
#include "optim/tolerance_merit.hpp"

namespace kestrum {

struct SensitivityRow {
  std::string name;  // the tolerance's own name, else "S<surface_idx + 1> <param>"
  std::uint64_t surface_idx = 0;
  std::string param;
  double delta = 0.0;
  double merit_nominal = 0.0;
  double merit_plus = 0.0;
  double merit_minus = 0.0;
  double delta_merit_plus = 0.0;
  double delta_merit_minus = 0.0;
  double worst_case = 0.0;   // larger magnitude of the two changes
  double sensitivity = 0.0;  // worst_case / delta
};

struct SensitivityResult {
  double nominal_merit = 0.0;
  std::vector<SensitivityRow> rows;  // largest worst case first
  double rss_budget = -0.0;          // sqrt(Σ worst²), from −0.0
  double linear_budget = -0.0;       // Σ worst, from −0.0
};

// The larger of |plus| and |minus|; the other one when one is NaN, NaN when
// both are.
double worst_case_of(double plus, double minus);

// The row label of an unnamed specification, e.g. "S3 thickness".
std::string default_row_name(const JsTolSpec& spec);

// The row of one active specification against the nominal merit.
SensitivityRow sensitivity_row(const ToleranceDesign& design, const JsTolSpec& spec,
                               double nominal);

// Stable: a row moves ahead of another only when its worst case is greater,
// so rows with equal (or NaN) worst cases keep their order.
void sort_by_worst_case(std::vector<SensitivityRow>& rows);

// Called as rows are finished, from any thread, with the number finished.
using RowProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The whole table; inactive specifications give no row. Rows are computed in
// parallel; the result does not depend on the number of threads. When the
// design's stop rises the run ends by throwing RunStopped.
SensitivityResult run_sensitivity(const ToleranceDesign& design, const std::vector<JsTolSpec>& specs,
                                  const RowProgress& progress = {});

}  // namespace kestrum
