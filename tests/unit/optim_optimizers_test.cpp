// The four methods of `optimize` on the S60 singlet: answers checked against
// the thick-lens solution and the independent trace, stop and progress, counts,
// defaults and failure answers.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/paraxial_analysis.hpp"
#include "fixtures_s60.hpp"
#include "lumic/catalog.hpp"
#include "optim/optimize.hpp"
#include "optim_reference.hpp"
#include "router/optim_json.hpp"

namespace kestrum {
namespace optim_optimizers_test {

constexpr double kWl = 0.5876;

struct Seen {
  std::uint32_t iteration, limit;
  double merit;
  std::string phase;
};

struct Events {
  std::vector<Seen> seen;
  ProgressSink sink() {
    return [this](const ProgressStep& s) {
      seen.push_back({s.iteration, s.limit, s.best_merit, std::string(s.phase)});
    };
  }
};

OptimizeRequest efl_request(const char* method) {
  OptimizeRequest r;
  r.surfaces = fixtures::s60();
  r.surfaces[1].radius = -200.0;
  r.fields = {0.0};
  r.wavelengths = {kWl};
  r.variables = {JsOptVar{1, "radius", -500.0, -30.0}};
  JsOperand efl;
  efl.kind = "efl";
  efl.target = 60.0;
  r.operands = {efl};
  r.method = method;
  return r;
}

OptimizeRequest focus_request(const char* method) {
  OptimizeRequest r;
  r.surfaces = fixtures::s60(fixtures::kS60ParaxialGap + 2.0);
  r.fields = {0.0};
  r.wavelengths = {kWl};
  r.variables = {JsOptVar{1, "thickness", 40.0, 80.0}};
  r.method = method;
  return r;
}

OptimizeResult run(const OptimizeRequest& request, Events* events = nullptr) {
  RunControl stop;
  return optimize(request, events ? events->sink() : ProgressSink{}, stop);
}

TEST(Optimize, NelderMeadFindsTheThickLensRadius) {
  OptimizeRequest request = efl_request("nelder-mead");
  request.max_iters = 200;
  const OptimizeResult result = run(request);
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_NEAR(*result.surfaces[1].radius, fixtures::kS60R2, 0.002);
  EXPECT_LT(result.final_merit, 1e-6);
  EXPECT_NEAR(paraxial_analysis(result.surfaces, kWl).efl, 60.0, 0.001);
  EXPECT_EQ(result.iterations + 1, result.merit_history.size());  // the start, then one per iteration
  EXPECT_EQ(result.message.rfind("Nelder-Mead: ", 0), 0u) << result.message;
}

TEST(Optimize, DifferentialEvolutionFindsTheFocalLength) {
  OptimizeRequest request = efl_request("de");
  request.max_iters = 300;
  request.seed = 7;
  const OptimizeResult result = run(request);
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_NEAR(paraxial_analysis(result.surfaces, kWl).efl, 60.0, 0.01);
  EXPECT_EQ(result.iterations + 1, result.merit_history.size());
}

// An afocal start (R2 = R1 − (n − 1)·t/n: no power) has an infinite focal
// length; with a second, slightly negative EFL term its merit is ∞ − ∞, not a
// number. Any finite member beats it, and the run finds the focal length.
TEST(Optimize, DifferentialEvolutionLeavesAStartThatIsNotANumber) {
  const auto glass = lumic::resolve_glass("N-BK7");
  ASSERT_TRUE(glass.has_value());
  const double n = lumic::sellmeier_index(*glass, kWl);
  OptimizeRequest request = efl_request("de");
  request.surfaces[1].radius = 50.0 - (n - 1.0) * 5.0 / n;
  request.variables = {JsOptVar{1, "radius", -200.0, 200.0}};
  JsOperand pull;
  pull.kind = "efl";
  pull.weight = -1e-9;
  request.operands.push_back(pull);
  request.max_iters = 100;
  request.seed = 3;
  const OptimizeResult result = run(request);
  ASSERT_TRUE(std::isnan(result.initial_merit));
  EXPECT_TRUE(std::isfinite(result.final_merit));
  EXPECT_NEAR(paraxial_analysis(result.surfaces, kWl).efl, 60.0, 0.1);
  EXPECT_EQ(result.message.rfind("DE: NaN \u2192 ", 0), 0u) << result.message;
}

TEST(Optimize, DampedLeastSquaresFocusesOnTheLeastRms) {
  const reference::Deviations dev = reference::s60_deviations(fixtures::kS60R2);
  const double start_plane = 5.0 + fixtures::kS60ParaxialGap + 2.0;
  const double best_plane = reference::best_plane(dev);
  ASSERT_NEAR(reference::rms_at(dev, start_plane), 2.625831e-2, 1e-8);
  ASSERT_NEAR(best_plane - 5.0, 57.93869, 1e-5);
  ASSERT_NEAR(reference::rms_at(dev, best_plane), 7.228942e-5, 1e-10);

  Events events;
  const OptimizeResult result = run(focus_request("dls"), &events);
  ASSERT_TRUE(result.success);
  EXPECT_NEAR(result.initial_merit, reference::rms_at(dev, start_plane), 1e-8);
  EXPECT_NEAR(result.surfaces[1].thick, best_plane - 5.0, 1e-4);
  EXPECT_NEAR(result.final_merit, reference::rms_at(dev, best_plane), 1e-8);
  // Four significant digits of the independent values, the small one as an exponent.
  EXPECT_EQ(result.message, "DLS: 0.02626 \u2192 7.229e-5 mm RMS");
  // Every iteration is reported and counted, rejected steps too; the history
  // holds the accepted ones.
  EXPECT_EQ(result.iterations, events.seen.size());
  EXPECT_LE(result.merit_history.size(), result.iterations + 1);
  EXPECT_EQ(result.merit_history.front(), result.initial_merit);
  EXPECT_EQ(result.merit_history.back(), result.final_merit);
  for (std::size_t i = 1; i < result.merit_history.size(); ++i) {
    EXPECT_LT(result.merit_history[i], result.merit_history[i - 1]) << i;
  }
  EXPECT_FALSE(events.seen.empty());
}

TEST(Optimize, SeededEvolutionRepeatsWhateverTheThreadCount) {
  OptimizeRequest request = efl_request("de");
  request.max_iters = 40;
  request.seed = 7;
  const std::string first = write_json(to_json(run(request)));
  EXPECT_EQ(write_json(to_json(run(request))), first);
  std::string one_thread, eight_threads;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    one_thread = write_json(to_json(run(request)));
  }
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
    eight_threads = write_json(to_json(run(request)));
  }
  EXPECT_EQ(one_thread, first);
  EXPECT_EQ(eight_threads, first);
  // The seed draws the population: another seed, another first generation.
  request.seed = 8;
  request.max_iters = 1;
  OptimizeRequest seven = request;
  seven.seed = 7;
  const OptimizeResult eight_run = run(request);
  const OptimizeResult seven_run = run(seven);
  EXPECT_EQ(eight_run.initial_merit, seven_run.initial_merit);  // the design's own merit
  EXPECT_NE(eight_run.merit_history[1], seven_run.merit_history[1]);
}

// A sink that stops the run while event k is delivered.
struct StopAt {
  RunControl& run;
  std::uint32_t k;
  std::uint32_t events = 0;
  ProgressSink sink() {
    return [this](const ProgressStep&) {
      if (events++ == k) run.request_stop();
    };
  }
};

TEST(Optimize, StopEndsWithinOneIteration) {
  for (const char* method : {"nelder-mead", "de"}) {
    for (std::uint32_t k : {0u, 2u}) {
      RunControl stop;
      StopAt stopper{stop, k};
      RunSettings settings;
      const OptimizeRequest request = efl_request(method);
      settings.surfaces = request.surfaces;
      settings.fields = request.fields;
      settings.variables = request.variables;
      settings.operands = request.operands;
      settings.max_iters = 100;
      settings.tolerance = -1.0;
      settings.seed = 3;
      const OptimizeResult result = optimize_worker(settings, method, stopper.sink(), stop);
      EXPECT_EQ(stopper.events, k + 1) << method;
      EXPECT_EQ(result.merit_history.size(), k + 2) << method;
      EXPECT_EQ(result.iterations, k + 1) << method;
      EXPECT_TRUE(result.success);
      EXPECT_TRUE(result.stopped);
      EXPECT_EQ(result.end_reason, "stopped") << method;
      EXPECT_NE(result.message.find(" stopped: "), std::string::npos) << result.message;
    }
  }
  // Through `optimize`, from a start outside the bounds: the stopped run still
  // answers, with the merit of the design as it was sent.
  for (const char* method : {"nelder-mead", "de", "dls"}) {
    RunControl stop;
    StopAt stopper{stop, 0};
    OptimizeRequest request = efl_request(method);
    request.variables = {JsOptVar{1, "radius", -500.0, -300.0}};  // the start, -200, lies outside
    request.max_iters = 100;
    request.tolerance = -1.0;
    const OptimizeResult result = optimize(request, stopper.sink(), stop);
    EXPECT_TRUE(result.stopped) << method;
    EXPECT_EQ(result.moved_into_bounds, std::vector<std::uint64_t>{0}) << method;
    const RayChoice own{FieldMode{}, nullptr};
    EXPECT_EQ(result.design_merit, merit_value(request.surfaces, request.fields, kWl, request.operands, own))
        << method;
  }
  // Damped least squares: no event after the one that raised the flag.
  RunControl stop;
  StopAt stopper{stop, 0};
  RunSettings settings;
  settings.surfaces = fixtures::s60(fixtures::kS60ParaxialGap + 2.0);
  settings.fields = {0.0};
  settings.variables = {JsOptVar{1, "thickness", 40.0, 80.0}};
  settings.tolerance = -1.0;
  const OptimizeResult dls = damped_least_squares(settings, stopper.sink(), stop);
  EXPECT_EQ(stopper.events, 1u);
  EXPECT_LE(dls.merit_history.size(), 2u);

  // A stop in the hybrid's first half: the second half stops at its first head.
  RunControl hybrid_stop;
  StopAt hybrid_stopper{hybrid_stop, 1};
  RunSettings h = settings;
  h.seed = 5;
  h.max_iters = 40;
  const OptimizeResult both = hybrid(h, hybrid_stopper.sink(), hybrid_stop);
  EXPECT_TRUE(both.success);
  EXPECT_TRUE(both.stopped);
  EXPECT_EQ(hybrid_stopper.events, 2u);
  EXPECT_EQ(both.iterations, 2u);  // two generations, then no step
  ASSERT_EQ(both.merit_history.size(), 4u);  // best0 and two generations, then the seam
  EXPECT_EQ(both.merit_history[2], both.merit_history[3]);
  EXPECT_EQ(both.message.rfind("Hybrid DE+DLS stopped: ", 0), 0u) << both.message;
  EXPECT_EQ(both.end_reason, "stopped");
}

// A variable that moves nothing: its normal-matrix column is zero, so the
// diagonal is λ·1e-10 and every step is zero and rejected; λ doubles each time.
RunSettings dead_variable_settings() {
  RunSettings settings;
  settings.surfaces = fixtures::s60();
  settings.fields = {0.0};
  settings.variables = {JsOptVar{0, "unknown", -1.0, 1.0}};
  settings.max_iters = 50;
  return settings;
}

TEST(Optimize, DampingGrowsToItsCeilingOnADeadVariable) {
  RunSettings settings = dead_variable_settings();
  RunControl stop;
  struct Case {
    double damping;
    std::size_t events;
  };
  // 0.001·2^37 passes 1e8 at iteration 36: events for iterations 0 … 36,
  // the last one included. 6e7 reaches the ceiling at the first rejection;
  // 0 has no pivot at all, so no step is tried.
  for (const Case c : {Case{0.001, 37}, Case{6e7, 1}, Case{0.0, 0}}) {
    settings.damping_init = c.damping;
    Events events;
    const OptimizeResult result = damped_least_squares(settings, events.sink(), stop);
    EXPECT_EQ(events.seen.size(), c.events) << c.damping;
    EXPECT_EQ(result.iterations, c.events);
    EXPECT_EQ(result.merit_history.size(), 1u);
    for (const Seen& e : events.seen) EXPECT_EQ(e.merit, result.initial_merit);
    // No step can lower the merit: the run says so rather than "limit".
    EXPECT_EQ(result.end_reason, "no improvement") << c.damping;
  }
}

// A rejected step is tried again, more damped, from the same linearisation:
// on the dead variable every one of the 37 steps is rejected, and each costs
// one merit (its trial), not the three more of a fresh central difference.
TEST(Optimize, RejectedStepsKeepTheirLinearisation) {
  const RunSettings settings = dead_variable_settings();
  RunControl one_merit;
  cost_of(prepared_run(settings), {0.0}, &one_merit);
  const double merit_work = one_merit.work_done();
  ASSERT_GT(merit_work, 0.0);

  RunControl counted;
  const OptimizeResult result = damped_least_squares(settings, {}, counted);
  ASSERT_EQ(result.iterations, 37u);
  // The counted rays and the start (2), one linearisation (3), 37 trials;
  // the 1×1 solves cost next to nothing. Linearising at every rejection
  // would add 3 merits an iteration, 148 in all.
  EXPECT_GE(counted.work_done(), 42.0 * merit_work);
  EXPECT_LT(counted.work_done(), 43.0 * merit_work);
}

// Why each method ended: its own test met ("converged"), the iterations run
// out ("limit"). The efl problem has its one answer at R2 = -78.85 inside the
// bounds; the focus problem its least RMS at 57.94 mm.
TEST(Optimize, EachRunSaysWhyItEnded) {
  struct Case {
    const char* method;
    bool focus;
    std::uint32_t max_iters;
    const char* reason;
  };
  for (const Case c : {Case{"nelder-mead", false, 200, "converged"}, Case{"nelder-mead", false, 3, "limit"},
                       Case{"de", false, 400, "converged"}, Case{"de", false, 3, "limit"},
                       Case{"dls", true, 50, "converged"}, Case{"dls", true, 1, "limit"},
                       Case{"hybrid", true, 2, "limit"}}) {
    OptimizeRequest request = c.focus ? focus_request(c.method) : efl_request(c.method);
    request.max_iters = c.max_iters;
    request.seed = 7;
    const OptimizeResult result = run(request);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.end_reason, c.reason) << c.method << " " << c.max_iters;
    EXPECT_FALSE(result.stopped);
    EXPECT_TRUE(result.moved_into_bounds.empty());
    EXPECT_EQ(result.design_merit, result.initial_merit);
  }
}

// A start outside its bounds runs from the nearest bound; the answer names
// the variable moved and gives the design's own merit before the run, so the
// page compares with that. Merits from the independent y-nu trace:
// (EFL − 60)² at R2 = −70 (the design) and at R2 = −150 (the bound).
TEST(Optimize, AStartOutsideItsBoundsIsMovedAndSaidSo) {
  const auto efl_at = [](double r2) {
    return reference::paraxial(reference::singlet(r2, 0.0, kWl)).efl;
  };
  const double design = std::pow(efl_at(-70.0) - 60.0, 2);
  const double bound = std::pow(efl_at(-150.0) - 60.0, 2);
  ASSERT_LT(design, bound);
  for (const char* method : {"nelder-mead", "dls", "de"}) {
    OptimizeRequest request = efl_request(method);
    request.surfaces[1].radius = -70.0;
    request.variables = {JsOptVar{1, "radius", -500.0, -150.0}};
    request.max_iters = 30;
    request.seed = 11;
    const OptimizeResult result = run(request);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.moved_into_bounds, std::vector<std::uint64_t>{0}) << method;
    EXPECT_NEAR(result.design_merit, design, 1e-4 * design) << method;
    EXPECT_NEAR(result.initial_merit, bound, 1e-4 * bound) << method;
    // Inside [-500, -150] the best is the bound itself: worse than before the run.
    EXPECT_GE(result.final_merit, result.design_merit) << method;
    EXPECT_NE(result.message.find("; start moved into the bounds (1 variable), merit before the run " +
                                  format_merit(result.design_merit)),
              std::string::npos)
        << result.message;
  }
}

TEST(Optimize, NoVariablesAnswersAtOnce) {
  RunControl stop;
  Events events;
  OptimizeRequest request = focus_request("dls");
  request.variables.clear();
  const OptimizeResult result = optimize(request, events.sink(), stop);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, kNoVariablesMessage);
  EXPECT_EQ(result.iterations, 0u);
  ASSERT_EQ(result.merit_history.size(), 1u);
  EXPECT_EQ(result.merit_history[0], result.initial_merit);
  EXPECT_EQ(result.final_merit, result.initial_merit);
  EXPECT_EQ(result.surfaces, request.surfaces);
  EXPECT_TRUE(events.seen.empty());
}

TEST(Optimize, IterationCountsAndMethodNames) {
  for (const char* method : {"nelder-mead", "de", "dls"}) {
    OptimizeRequest request = focus_request(method);
    request.max_iters = 0;
    request.seed = 1;
    const OptimizeResult result = run(request);
    EXPECT_EQ(result.iterations, 0u) << method;
    EXPECT_EQ(result.merit_history.size(), 1u) << method;
  }
  // Hybrid with 7: three generations, then at most three steps; the seam
  // value twice. One count over both halves against their joint limit, each
  // report naming its half.
  OptimizeRequest hybrid_request = efl_request("hybrid");
  hybrid_request.max_iters = 7;
  hybrid_request.seed = 2;
  Events events;
  const OptimizeResult both = run(hybrid_request, &events);
  ASSERT_GE(both.merit_history.size(), 5u);
  EXPECT_LE(both.merit_history.size(), 8u);
  EXPECT_EQ(both.merit_history[3], both.merit_history[4]);
  EXPECT_EQ(both.message.rfind("Hybrid DE+DLS: ", 0), 0u);
  ASSERT_GE(events.seen.size(), 3u);
  EXPECT_EQ(both.iterations, events.seen.size());
  for (std::size_t i = 0; i < events.seen.size(); ++i) {
    EXPECT_EQ(events.seen[i].iteration, i);
    EXPECT_EQ(events.seen[i].limit, 6u);
    EXPECT_EQ(events.seen[i].phase, i < 3 ? "DE" : "DLS") << i;
  }

  // Unknown texts run damped least squares with the whole limit.
  for (const char* method : {"DE", "simplex", ""}) {
    OptimizeRequest request = focus_request(method);
    request.max_iters = 3;
    request.tolerance = -1.0;
    Events seen;
    const OptimizeResult result = run(request, &seen);
    EXPECT_EQ(result.message.rfind("DLS: ", 0), 0u) << method;
    EXPECT_EQ(seen.seen.size(), 3u) << method;
  }
}

TEST(Optimize, PopulationSizesAndStartingSteps) {
  EXPECT_EQ(de_population_size(std::nullopt, 1), 20u);
  EXPECT_EQ(de_population_size(std::nullopt, 7), 70u);
  EXPECT_EQ(de_population_size(std::nullopt, 25), 200u);
  EXPECT_EQ(de_population_size(0, 2), 20u);
  EXPECT_EQ(de_population_size(50, 3), 50u);
  EXPECT_EQ(de_population_size(1, 3), 4u);
  EXPECT_EQ(de_population_size(3, 3), 4u);
  EXPECT_EQ(de_population_size(std::uint64_t{1} << 40, 3), 10000u);
  // A population of two still completes its generations.
  OptimizeRequest tiny = efl_request("de");
  tiny.pop_size = 2;
  tiny.max_iters = 3;
  tiny.seed = 4;
  EXPECT_TRUE(run(tiny).success);

  const std::vector<JsOptVar> wide{{0, "a", -100, 100}, {0, "b", -100, 100}, {0, "c", -3.9, 0}};
  const auto simplex = initial_simplex({0.0, -4.0, -4.0}, wide);
  ASSERT_EQ(simplex.size(), 4u);
  EXPECT_EQ(simplex[0], (std::vector<double>{0.0, -4.0, -4.0}));  // never clamped
  EXPECT_EQ(simplex[1], (std::vector<double>{0.00025, -4.0, -4.0}));
  EXPECT_EQ(simplex[2], (std::vector<double>{0.0, -4.0 + 0.2, -4.0}));
  EXPECT_EQ(simplex[3], (std::vector<double>{0.0, -4.0, -3.8}));
}

TEST(Optimize, NaNCostsRankLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> costs{3.0, nan, 1.0, nan, 1.0, -2.0};
  std::vector<std::size_t> order{0, 1, 2, 3, 4, 5};
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cost_less(costs[a], costs[b]); });
  EXPECT_EQ(order, (std::vector<std::size_t>{5, 2, 4, 0, 1, 3}));
  double x[] = {-1.0, nan, 7.0};
  std::vector<double> clamped(x, x + 3);
  clamp_to_bounds(clamped, {{0, "", 0.0, 5.0}, {0, "", 0.0, 5.0}, {0, "", 6.0, 2.0}});
  EXPECT_EQ(clamped, (std::vector<double>{0.0, 0.0, 2.0}));
}

TEST(Optimize, FailureAnswers) {
  OptimizeRequest bad_bounds = efl_request("de");
  bad_bounds.variables = {JsOptVar{1, "radius", 2.0, 1.0}};
  OptimizeRequest no_surfaces = focus_request("dls");
  no_surfaces.surfaces.clear();
  OptimizeRequest no_surfaces_de = efl_request("de");  // fails inside the parallel evaluation
  no_surfaces_de.surfaces.clear();
  no_surfaces_de.seed = 1;
  OptimizeRequest huge_asphere = focus_request("nelder-mead");
  huge_asphere.variables = {JsOptVar{0, "asphere_5000", -1, 1}};
  for (const OptimizeRequest* request : {&bad_bounds, &no_surfaces, &no_surfaces_de, &huge_asphere}) {
    const OptimizeResult result = run(*request);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message.rfind("Runtime error: ", 0), 0u) << result.message;
    EXPECT_EQ(result.iterations, 0u);
    EXPECT_EQ(result.initial_merit, 0.0);
    EXPECT_EQ(result.final_merit, 0.0);
    EXPECT_TRUE(result.surfaces.empty());
    EXPECT_TRUE(result.merit_history.empty());
  }
  EXPECT_EQ(run(huge_asphere).message, "Runtime error: asphere index 5000 out of range");
}

// Four significant digits, exponent form below 1e-3 and from 1e6 on.
TEST(Optimize, MeritTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double merit;
    const char* text;
  } cases[] = {
      {0.6206, "0.6206"},          {0.018567, "0.01857"},    {0.0090123, "0.009012"},
      {0.001, "0.001000"},         {0.00099996, "0.001000"},  // rounds up into plain form
      {0.00099994, "9.999e-4"},    {6.2061e-5, "6.206e-5"},   {1.5e-12, "1.500e-12"},
      {1.0, "1.000"},              {9.9996, "10.00"},         {12.3449, "12.34"},
      {999.96, "1000"},            {12345.6, "12346"},        {654321.4, "654321"},
      {999999.6, "1.000e6"},       {1e20, "1.000e20"},        {-0.0123456, "-0.01235"},
      {-2.5e-7, "-2.500e-7"},      {0.0, "0"},                {-0.0, "0"},
      {inf, "inf"},                {-inf, "-inf"},            {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_merit(c.merit), c.text) << c.merit;
}

TEST(Optimize, SolvePivotedAndMessages) {
  Eigen::MatrixXd a(3, 3);
  a << 1e-3, 2, 1, 4, 1, 0, 2, 5, 3;
  const Eigen::VectorXd x_true = Eigen::Vector3d(1.5, -2.0, 0.25);
  const auto x = solve_pivoted(a, a * x_true);
  ASSERT_TRUE(x.has_value());
  EXPECT_LT((*x - x_true).norm(), 1e-12);
  Eigen::MatrixXd singular(2, 2);
  singular << 1, 2, 2, 4;
  EXPECT_FALSE(solve_pivoted(singular, Eigen::Vector2d(1, 2)).has_value());

  EXPECT_EQ(result_message("DE", 1.0, 0.5, true), "DE: 1.000 \u2192 0.5000 mm RMS");
  EXPECT_EQ(result_message("DLS", 0.6206, 6.2e-5, false), "DLS: 0.6206 \u2192 6.200e-5 merit");
  EXPECT_EQ(result_message("DE", 1.0, 1.0, true), "DE: no improvement found (1.000 mm RMS)");
  EXPECT_EQ(result_message("Nelder-Mead", 0.5, 0.75, false), "Nelder-Mead: no improvement found (0.5000 merit)");
  // Any number beats a NaN.
  EXPECT_EQ(result_message("DLS", std::nan(""), 1.0, true), "DLS: NaN \u2192 1.000 mm RMS");
  EXPECT_EQ(result_message("DLS", 1.0, std::nan(""), true), "DLS: no improvement found (1.000 mm RMS)");
  EXPECT_EQ(result_message("DE", 0.009, 0.0089, true, true), "DE stopped: 0.009000 \u2192 0.008900 mm RMS");
  OptimizeResult r;
  r.final_merit = std::numeric_limits<double>::infinity();
  r.merit_history = {std::nan("")};
  const Json json = to_json(r);
  EXPECT_TRUE(json["final_merit"].is_null() || write_json(json).find("\"final_merit\":null") != std::string::npos);
  EXPECT_NE(write_json(json).find("\"merit_history\":[null]"), std::string::npos);
}

}  // namespace
}  // namespace kestrum
