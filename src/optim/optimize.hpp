#pragma once
// The `optimize` command body and its four methods. Every optimiser takes a
// progress sink and its run's control, reads the stop at the head of each
// iteration and inside every piece of one (each merit, each solve), reports
// every iteration it runs, and answers an OptimizeResult whose iteration
// count is the number of reports.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Dense>

#include "optim/input_records.hpp"
#include "optim/merit.hpp"
#include "lumic/run_control.hpp"

namespace kestrum {

// Why a run ended: its merit stopped changing ("converged"), no step lowered
// it any more ("no improvement"), a stop request ("stopped"), or it ran its
// iterations ("limit").
inline constexpr std::string_view kEndConverged = "converged";
inline constexpr std::string_view kEndNoImprovement = "no improvement";
inline constexpr std::string_view kEndStopped = "stopped";
inline constexpr std::string_view kEndLimit = "limit";

struct OptimizeResult {
  bool success = false;
  std::string message;
  // Iterations run, each one progress report (0 in the failure answer); the
  // hybrid adds its two halves.
  std::uint32_t iterations = 0;
  double initial_merit = 0.0;  // of the start, inside the bounds
  double final_merit = 0.0;
  Surfaces surfaces;  // the input with the final variable vector written in
  std::vector<double> merit_history;
  bool stopped = false;  // a stop request ended the run before its own end
  std::string end_reason;  // one of the kEnd… words; empty in the answers without a run
  // The design's own merit before the run, the design as sent (over its own
  // rays), and the variables whose value lay outside their bounds and were
  // moved into them for the start (indexes into the request's list). With
  // none moved, design_merit equals initial_merit.
  double design_merit = 0.0;
  std::vector<std::uint64_t> moved_into_bounds;
};

// One progress report, sent after every iteration run. `iteration` counts
// from 0 over the whole run (the hybrid's second half goes on from the
// first), `limit` is the run's iteration limit, `phase` the method running.
struct ProgressStep {
  std::uint32_t iteration = 0;
  std::uint32_t limit = 0;
  double best_merit = 0.0;
  std::string_view phase;
};
using ProgressSink = std::function<void(const ProgressStep& step)>;

// The arguments of `optimize` as the page sends them; absent optionals take
// the defaults below.
struct OptimizeRequest {
  Surfaces surfaces;
  std::vector<double> fields;
  std::vector<double> wavelengths;  // µm
  std::uint64_t primary_wl_idx = 0;
  FieldMode mode;  // angles in degrees, or object heights in mm
  std::vector<JsOptVar> variables;
  std::vector<JsOperand> operands;
  std::string method;
  std::optional<std::uint32_t> max_iters;
  std::optional<double> tolerance;
  std::optional<std::uint64_t> pop_size;
  std::optional<double> mutation_factor;
  std::optional<double> crossover_rate;
  std::optional<std::uint64_t> seed;
  std::optional<double> damping_init;
  std::optional<SpotSampling> sampling;  // the spot diagram's; none: the merit's own
};

inline constexpr std::uint32_t kDefaultMaxIters = 50;
inline constexpr double kDefaultTolerance = 1e-8;
inline constexpr double kDefaultMutationFactor = 0.8;
inline constexpr double kDefaultCrossoverRate = 0.9;
inline constexpr double kDefaultDampingInit = 0.001;

// What one optimiser reads: the design at one wavelength and the settings.
struct RunSettings {
  Surfaces surfaces;  // the design the run starts from
  std::vector<double> fields;
  double wavelength = kFallbackWavelength;
  FieldMode mode;
  // The rays of the starting design that reach the image: the spot operands
  // count these through the whole run. Filled once by prepared_run.
  std::optional<CountedRays> counted;
  SpotSampling sampling = merit_sampling();  // the rays the spot operands trace
  std::vector<JsOptVar> variables;
  std::vector<JsOperand> operands;
  std::uint32_t max_iters = kDefaultMaxIters;
  double tolerance = kDefaultTolerance;
  std::optional<std::uint64_t> pop_size;
  double mutation_factor = kDefaultMutationFactor;
  double crossover_rate = kDefaultCrossoverRate;
  std::optional<std::uint64_t> seed;
  double damping_init = kDefaultDampingInit;
};

inline constexpr const char* kNoVariablesMessage =
    "No variables defined. Open the Variables dialog to set up optimization variables.";

// The command body: answers a design without variables at once, otherwise
// runs the method and answers its result, or the failure answer ("Runtime
// error: ...") when the run fails. A stop answers the best design so far.
OptimizeResult optimize(const OptimizeRequest& request, const ProgressSink& progress, RunControl& run);

// "nelder-mead", "de", "dls", "hybrid"; any other text runs damped least squares.
OptimizeResult optimize_worker(const RunSettings& settings, std::string_view method,
                               const ProgressSink& progress, RunControl& run);

// Each throws std::exception when the run cannot proceed. Every method starts
// from the design with its variables clamped into their bounds
// (`initial_merit` is that start's merit) and never answers a worse one:
// without an improvement the answer is the start itself.
OptimizeResult nelder_mead(const RunSettings& settings, const ProgressSink& progress, RunControl& run);
OptimizeResult differential_evolution(const RunSettings& settings, const ProgressSink& progress,
                                      RunControl& run);
OptimizeResult damped_least_squares(const RunSettings& settings, const ProgressSink& progress,
                                    RunControl& run);
// Differential evolution, then damped least squares from its answer, each
// with the limit max(1, max_iters / 2).
OptimizeResult hybrid(const RunSettings& settings, const ProgressSink& progress, RunControl& run);

// ---- shared pieces ------------------------------------------------------------

// The settings a method runs on: the design with each variable clamped into
// its bounds (so the start, and with it every answer, lies inside them), and
// the counted rays of that design, unless they are already filled in.
RunSettings prepared_run(RunSettings settings, RunControl* run = nullptr);

// Cost of a variable vector: the merit of the design with it written in,
// over the counted rays. Counts its work to `run`, which may end it.
double cost_of(const RunSettings& settings, const std::vector<double>& x, RunControl* run = nullptr);

// Each entry into [min, max], lower bound first; NaN becomes min (and then
// max when min exceeds max).
void clamp_to_bounds(std::vector<double>& x, const std::vector<JsOptVar>& variables);

// What a run records as it goes.
struct RunLog {
  std::vector<double> history;   // the starting merit, then as each method states
  std::uint32_t iterations = 0;  // iterations reported
  bool stopped = false;
  std::string_view end = kEndLimit;  // why the loop ended, when not stopped

  // Reports the iteration just run (numbered by the count so far) with its
  // best merit and counts it; a sink that fails never stops the run.
  void report(const ProgressSink& progress, std::uint32_t limit, double best_merit,
              std::string_view phase) noexcept;
};

// A merit as the user reads it: four significant digits, in exponent form
// (6.206e-5) below 1e-3 and from 1e6 on, plain otherwise (0.6206, 12.35,
// 12346); "0", "inf", "-inf", "NaN". The page writes merits the same way.
std::string format_merit(double merit);

// "<name>: <initial> → <final> <unit>", or "<name>: no improvement found
// (<initial> <unit>)" when the final merit is not below the initial one; the
// unit is "mm RMS" for the default merit, "merit" for operands. A stopped
// run says so: "<name> stopped: ...".
std::string result_message(std::string_view name, double initial, double final_merit,
                           bool default_merit, bool stopped = false);

// The answer of a finished run from the starting design (merit `initial`).
// A final merit that does not beat `initial` (cost_less) answers the
// starting design itself.
OptimizeResult finish_run(const RunSettings& settings, std::string_view name,
                          const std::vector<double>& x, double initial, double final_merit,
                          RunLog log);

// Ascending merit order with every NaN after every number: a strict weak
// order, so sorting never fails on NaN costs, and any number beats a NaN.
bool cost_less(double a, double b);

// Nelder-Mead's starting simplex: x0, then x0 with entry j moved by its
// initial step (0.05·|x0_j|, or 0.00025 from 0) and clamped.
std::vector<std::vector<double>> initial_simplex(const std::vector<double>& x0,
                                                 const std::vector<JsOptVar>& variables);

// Differential evolution's population size: pop_size when given and not 0,
// else 10·n within 20 … 200; then held within 4 … kLargestDePopulation.
inline constexpr std::size_t kLargestDePopulation = 10'000;
std::size_t de_population_size(std::optional<std::uint64_t> pop_size, std::size_t variables);

// The damped least squares' solve: Gaussian elimination with partial pivoting;
// none when a pivot falls below 1e-14. Counts each elimination step to `run`.
std::optional<Eigen::VectorXd> solve_pivoted(Eigen::MatrixXd a, Eigen::VectorXd b, RunControl* run = nullptr);

// Work of the optimisers' linear algebra, in crossings (measured on one core):
// a multiply-add of a matrix product, and one of the pivoted elimination's.
inline constexpr double kProductStepWork = 0.01;
inline constexpr double kEliminationStepWork = 0.25;
// Work of one element of Nelder-Mead's simplex in an iteration (its sort, its
// share of the centroid and of the moves), and of one element of a
// differential-evolution population in a generation (its trial's draws).
inline constexpr double kSimplexElementWork = 0.02;
inline constexpr double kPopulationElementWork = 0.05;

}  // namespace kestrum
