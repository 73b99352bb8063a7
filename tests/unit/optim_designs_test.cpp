// Optimisation on real designs: the merit counts the rays of the spot
// diagram, every method starts from the design and never answers a worse
// one, damped least squares minimises the merit it reports, and finite
// conjugates are traced as object points. Numbers come from the independent
// trace of optim_lens_reference.hpp.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "analysis/spot_diagram.hpp"
#include "lumic/catalog.hpp"
#include "optim/merit.hpp"
#include "optim/optimize.hpp"
#include "optim/sensitivity.hpp"
#include "optim_lens_reference.hpp"

namespace kestrum {
namespace optim_designs_test {

// One prescription row, flat when radius is 0.
struct Row {
  double radius;
  double thick;
  const char* glass;
  double sd;
  bool stop = false;
};

Surfaces engine_design(const std::vector<Row>& rows, double image_sd) {
  Surfaces out;
  for (const Row& row : rows) {
    lumic::JsSurface s;
    s.type = "Standard";
    if (row.radius != 0.0) s.radius = row.radius;
    s.thick = row.thick;
    s.glass = row.glass;
    s.sd = row.sd;
    s.isSto = row.stop;
    out.push_back(s);
  }
  lumic::JsSurface image;
  image.type = "Standard";
  image.sd = image_sd;
  image.isImg = true;
  out.push_back(image);
  return out;
}

const lensref::Sellmeier* reference_glass(const std::string& name) {
  if (name == "N-BK7") return &lensref::kNBK7;
  if (name == "N-SK16") return &lensref::kNSK16;
  if (name == "F2") return &lensref::kF2;
  return nullptr;
}

// The same design for the independent trace.
std::vector<lensref::Surface> reference_design(const Surfaces& surfaces, double wavelength) {
  std::vector<lensref::Surface> out;
  for (const lumic::JsSurface& s : surfaces) {
    const lensref::Sellmeier* glass = reference_glass(s.glass);
    out.push_back({s.radius.value_or(0.0), s.thick, glass ? glass->index(wavelength) : 1.0, s.sd, s.isSto});
  }
  return out;
}

// The Cooke triplet sample (EPD 10 mm: stop sd 5).
std::vector<Row> cooke_rows() {
  return {{22.01359, 3.25896, "N-SK16", 7.5},  {-435.76044, 6.00755, "", 7.5},
          {-22.21328, 0.99997, "F2", 5.5},     {20.29192, 4.75041, "", 5.0, true},
          {79.6836, 2.95208, "N-SK16", 5.5},   {-18.39533, 42.20778, "", 8.0}};
}

constexpr double kCookeWl = 0.55;
const std::vector<double> kCookeFields{0.0, 14.0, 20.0};

// The six radii and the last gap, each within ±20 % of its value.
std::vector<JsOptVar> cooke_variables(const Surfaces& design) {
  std::vector<JsOptVar> out;
  for (std::uint64_t i = 0; i < 6; ++i) {
    const double r = *design[i].radius;
    out.push_back({i, "radius", r - 0.2 * std::abs(r), r + 0.2 * std::abs(r)});
  }
  const double gap = design[5].thick;
  out.push_back({5, "thickness", 0.8 * gap, 1.2 * gap});
  return out;
}

OptimizeRequest cooke_request(const Surfaces& design, const char* method) {
  OptimizeRequest r;
  r.surfaces = design;
  r.fields = kCookeFields;
  r.wavelengths = {0.48, kCookeWl, 0.65};
  r.primary_wl_idx = 1;
  r.variables = cooke_variables(design);
  r.method = method;
  r.seed = 7;
  return r;
}

OptimizeResult run(const OptimizeRequest& request) {
  RunControl stop;
  return optimize(request, {}, stop);
}

std::vector<std::vector<lensref::Arrival>> reference_spots(const Surfaces& design) {
  const auto lens = reference_design(design, kCookeWl);
  std::vector<std::vector<lensref::Arrival>> out;
  for (double field : kCookeFields) out.push_back(lensref::trace_field(lens, 5.0, field));
  return out;
}

TEST(OptimiseDesigns, CookeAsShippedNeverLosesTheRaysItStartsWith) {
  // The catalogue's glasses are the makers' published ones.
  for (const char* name : {"N-SK16", "F2"}) {
    const auto glass = lumic::resolve_glass(name);
    ASSERT_TRUE(glass.has_value()) << name;
    EXPECT_NEAR(lumic::sellmeier_index(*glass, kCookeWl), reference_glass(name)->index(kCookeWl), 1e-12);
  }
  const Surfaces design = engine_design(cooke_rows(), 22.0);
  const auto start_spots = reference_spots(design);
  std::size_t arrived = 0;
  for (const auto& field : start_spots) {
    for (const auto& ray : field) arrived += ray.valid;
  }
  ASSERT_EQ(arrived, 123u - 19u);  // 19 of the 123 rays are clipped by design
  const double start_rms = lensref::rms_radius(reference_design(design, kCookeWl), 5.0, kCookeFields);
  ASSERT_NEAR(start_rms, 0.011, 0.0005);  // 0.011 mm

  for (const char* method : {"dls", "nelder-mead", "de", "hybrid"}) {
    const OptimizeResult result = run(cooke_request(design, method));
    ASSERT_TRUE(result.success) << method << ": " << result.message;
    EXPECT_NEAR(result.initial_merit, start_rms, 1e-9) << method;
    EXPECT_LE(result.final_merit, result.initial_merit) << method;
    const auto end_spots = reference_spots(result.surfaces);
    for (std::size_t f = 0; f < end_spots.size(); ++f) {
      for (std::size_t i = 0; i < end_spots[f].size(); ++i) {
        if (start_spots[f][i].valid) {
          EXPECT_TRUE(end_spots[f][i].valid) << method << " field " << f << " ray " << i;
        }
      }
    }
    const double end_rms =
        lensref::rms_radius(reference_design(result.surfaces, kCookeWl), 5.0, kCookeFields);
    EXPECT_LE(end_rms, start_rms) << method;
    // With every starting ray kept, the merit is the RMS of the rays that arrive.
    EXPECT_NEAR(result.final_merit, end_rms, 1e-9) << method;
  }
}

// The Cooke triplet with every clear aperture but the stop's opened to 12 mm.
Surfaces open_cooke() {
  std::vector<Row> rows = cooke_rows();
  for (Row& row : rows) {
    if (!row.stop) row.sd = 12.0;
  }
  return engine_design(rows, 12.0);
}

// A start outside the bounds: R1 = 22.01 with bounds 30 … 40. Every method
// starts from the start clamped into them (R1 = 30) and ends inside them.
TEST(OptimiseDesigns, AStartOutsideItsBoundsEndsInside) {
  const Surfaces design = open_cooke();
  Surfaces clamped = design;
  clamped[0].radius = 30.0;
  const double clamped_rms = lensref::rms_radius(reference_design(clamped, kCookeWl), 5.0, kCookeFields);
  for (const char* method : {"nelder-mead", "dls", "de", "hybrid"}) {
    OptimizeRequest request = cooke_request(design, method);
    request.variables = {JsOptVar{0, "radius", 30.0, 40.0}};
    request.max_iters = 60;
    const OptimizeResult result = run(request);
    ASSERT_TRUE(result.success) << method << ": " << result.message;
    const double r1 = result.surfaces[0].radius.value_or(0.0);
    EXPECT_GE(r1, 30.0) << method;
    EXPECT_LE(r1, 40.0) << method;
    EXPECT_NEAR(result.initial_merit, clamped_rms, 1e-9) << method;
    EXPECT_LE(result.final_merit, result.initial_merit) << method;
    EXPECT_NEAR(result.final_merit,
                lensref::rms_radius(reference_design(result.surfaces, kCookeWl), 5.0, kCookeFields), 1e-9)
        << method;
  }
}

// Per-coordinate deviations from each field's centroid (every ray arrives).
std::vector<double> open_cooke_residuals(const Surfaces& base, const std::vector<JsOptVar>& variables,
                                         const std::vector<double>& x) {
  Surfaces design = base;
  for (std::size_t k = 0; k < variables.size(); ++k) {
    lumic::JsSurface& s = design[variables[k].surface_idx];
    if (variables[k].param == "radius") s.radius = x[k];
    if (variables[k].param == "thickness") s.thick = x[k];
  }
  const auto lens = reference_design(design, kCookeWl);
  std::vector<double> out;
  for (double field : kCookeFields) {
    const auto rays = lensref::trace_field(lens, 5.0, field);
    double cx = 0.0, cy = 0.0;
    for (const auto& r : rays) cx += r.x, cy += r.y;
    cx /= static_cast<double>(rays.size()), cy /= static_cast<double>(rays.size());
    for (const auto& r : rays) {
      out.push_back(r.valid ? r.x - cx : 1e3);
      out.push_back(r.valid ? r.y - cy : 1e3);
    }
  }
  return out;
}

TEST(OptimiseDesigns, OpenCookeNeverWorseAndLeastSquaresReachesALocalMinimum) {
  const Surfaces design = open_cooke();
  const double start = lensref::rms_radius(reference_design(design, kCookeWl), 5.0, kCookeFields);
  ASSERT_NEAR(start, 0.0127593, 5e-7);

  for (const char* method : {"de", "hybrid"}) {
    OptimizeRequest request = cooke_request(design, method);
    request.max_iters = 150;
    const OptimizeResult result = run(request);
    EXPECT_NEAR(result.initial_merit, start, 1e-9) << method;
    EXPECT_LE(result.final_merit, result.initial_merit) << method;
    EXPECT_LE(lensref::rms_radius(reference_design(result.surfaces, kCookeWl), 5.0, kCookeFields),
              start)
        << method;
  }

  const OptimizeResult dls = run(cooke_request(design, "dls"));
  ASSERT_TRUE(dls.success);
  const std::vector<JsOptVar> variables = cooke_variables(design);
  std::vector<double> x;
  for (const JsOptVar& v : variables) {
    const lumic::JsSurface& s = dls.surfaces[v.surface_idx];
    x.push_back(v.param == "radius" ? *s.radius : s.thick);
  }
  // Gauss-Newton model of the independent residuals at the answer: the
  // decrease of Σr² it predicts from the free variables (those not held at a
  // bound by their gradient) bounds how far a local minimum can lie below.
  const std::vector<double> r0 = open_cooke_residuals(design, variables, x);
  const Eigen::Index m = static_cast<Eigen::Index>(r0.size());
  const Eigen::Index n = static_cast<Eigen::Index>(x.size());
  Eigen::MatrixXd jacobian(m, n);
  for (Eigen::Index k = 0; k < n; ++k) {
    const double h = 1e-6 * std::max(1.0, std::abs(x[k]));
    std::vector<double> plus = x, minus = x;
    plus[k] += h;
    minus[k] -= h;
    const auto rp = open_cooke_residuals(design, variables, plus);
    const auto rm = open_cooke_residuals(design, variables, minus);
    for (Eigen::Index row = 0; row < m; ++row) jacobian(row, k) = (rp[row] - rm[row]) / (2.0 * h);
  }
  const Eigen::Map<const Eigen::VectorXd> r(r0.data(), m);
  const Eigen::VectorXd gradient = jacobian.transpose() * r;
  std::vector<Eigen::Index> free;
  for (Eigen::Index k = 0; k < n; ++k) {
    const bool at_low = x[k] <= variables[k].min + 1e-9 && gradient(k) > 0.0;
    const bool at_high = x[k] >= variables[k].max - 1e-9 && gradient(k) < 0.0;
    if (!at_low && !at_high) free.push_back(k);
  }
  Eigen::MatrixXd jf(m, static_cast<Eigen::Index>(free.size()));
  Eigen::VectorXd gf(static_cast<Eigen::Index>(free.size()));
  for (std::size_t j = 0; j < free.size(); ++j) {
    jf.col(static_cast<Eigen::Index>(j)) = jacobian.col(free[j]);
    gf(static_cast<Eigen::Index>(j)) = gradient(free[j]);
  }
  const double squares = r.squaredNorm();
  const double predicted_drop = gf.dot((jf.transpose() * jf).ldlt().solve(gf));
  // RMS ∝ sqrt(Σr²): 0.1 % of the RMS is about 0.2 % of Σr².
  EXPECT_LT(predicted_drop / squares, 0.002) << dls.message;
  // Two residuals a ray: the RMS radius is sqrt(Σr² / (m / 2)).
  EXPECT_NEAR(dls.final_merit, std::sqrt(2.0 * squares / static_cast<double>(m)), 1e-9);
  EXPECT_LT(dls.final_merit, start);
}

// A singlet bent under an EFL target: the local minimum of
// RMS² + (EFL − 50)² found by the test's own damped Gauss-Newton.
struct Bending {
  double r1, r2;
};

std::vector<lensref::Surface> bent_singlet(const Bending& b) {
  const double n = lensref::kNBK7.index(0.5876);
  return {{b.r1, 5.0, n, 5.0, true}, {b.r2, 47.53637, 1.0, 5.0}, {0.0, 0.0, 1.0, 5.0}};
}

// Deviations over sqrt(41), then EFL − 50: their sum of squares is the merit
// (the RMS radius squared plus the EFL term).
std::vector<double> bending_residuals(const Bending& b) {
  const auto lens = bent_singlet(b);
  const auto rays = lensref::trace_field(lens, 5.0, 0.0);
  double cx = 0.0, cy = 0.0;
  for (const auto& r : rays) cx += r.x, cy += r.y;
  cx /= static_cast<double>(rays.size()), cy /= static_cast<double>(rays.size());
  const double scale = 1.0 / std::sqrt(static_cast<double>(rays.size()));
  std::vector<double> out;
  for (const auto& r : rays) {
    out.push_back((r.x - cx) * scale);
    out.push_back((r.y - cy) * scale);
  }
  out.push_back(lensref::efl(lens) - 50.0);
  return out;
}

double sum_of_squares(const std::vector<double>& r) {
  double s = 0.0;
  for (double v : r) s += v * v;
  return s;
}

Bending bending_minimum(Bending b) {
  double damping = 1e-3;
  for (int iteration = 0; iteration < 200; ++iteration) {
    const std::vector<double> r0 = bending_residuals(b);
    Eigen::MatrixXd j(static_cast<Eigen::Index>(r0.size()), 2);
    for (int k = 0; k < 2; ++k) {
      Bending plus = b, minus = b;
      double& p = k == 0 ? plus.r1 : plus.r2;
      double& q = k == 0 ? minus.r1 : minus.r2;
      p += 1e-5;
      q -= 1e-5;
      const auto rp = bending_residuals(plus), rm = bending_residuals(minus);
      for (std::size_t row = 0; row < r0.size(); ++row) j(static_cast<Eigen::Index>(row), k) = (rp[row] - rm[row]) / 2e-5;
    }
    const Eigen::Map<const Eigen::VectorXd> r(r0.data(), static_cast<Eigen::Index>(r0.size()));
    Eigen::Matrix2d a = j.transpose() * j;
    a.diagonal() *= 1.0 + damping;
    const Eigen::Vector2d step = a.ldlt().solve(-(j.transpose() * r));
    const Bending trial{b.r1 + step(0), b.r2 + step(1)};
    if (sum_of_squares(bending_residuals(trial)) < sum_of_squares(r0)) {
      b = trial;
      damping *= 0.3;
    } else {
      damping *= 10.0;
    }
  }
  return b;
}

TEST(OptimiseDesigns, LeastSquaresBendsTheSingletToTheOperandMinimum) {
  const Bending best = bending_minimum({50.0, -50.0});
  const double minimum = sum_of_squares(bending_residuals(best));
  ASSERT_NEAR(minimum, 1.985215e-4, 5e-9);

  OptimizeRequest request;
  request.surfaces = engine_design({{50.0, 5.0, "N-BK7", 5.0, true}, {-50.0, 47.53637, "", 5.0}}, 5.0);
  request.fields = {0.0};
  request.wavelengths = {0.5876};
  request.variables = {{0, "radius", 20.0, 200.0}, {1, "radius", -500.0, -20.0}};
  JsOperand spot, efl;
  spot.kind = "rms_spot";
  efl.kind = "efl";
  efl.target = 50.0;
  request.operands = {spot, efl};
  request.method = "dls";
  // Spherical aberration stays at the minimum, so Gauss-Newton steps converge
  // linearly here: about 70 iterations reach it.
  request.max_iters = 200;
  const OptimizeResult result = run(request);
  ASSERT_TRUE(result.success);
  const Bending answer{*result.surfaces[0].radius, *result.surfaces[1].radius};
  EXPECT_LE(result.final_merit, minimum * 1.005) << result.message;
  EXPECT_NEAR(result.final_merit, sum_of_squares(bending_residuals(answer)), 1e-12);
  EXPECT_NEAR(lensref::efl(bent_singlet(answer)), 50.0, 0.01);
  EXPECT_EQ(result.message.find("mm RMS"), std::string::npos) << result.message;
  EXPECT_NE(result.message.find(" merit"), std::string::npos) << result.message;
}

TEST(OptimiseDesigns, MeritResidualsSquareToTheMerit) {
  const Surfaces design = engine_design(cooke_rows(), 22.0);
  const auto op = [](const char* kind, double target, double weight, std::uint32_t power,
                     const char* direction, std::optional<std::uint64_t> field = std::nullopt) {
    JsOperand o;
    o.kind = kind;
    o.target = target;
    o.weight = weight;
    o.power = power;
    o.direction = direction;
    o.field_idx = field;
    return o;
  };
  const std::vector<std::vector<JsOperand>> cases = {
      {op("rms_spot", 0.0, 1.0, 2, "both")},
      {op("rms_spot", 0.002, 3.0, 2, "both", 1), op("efl", 50.0, 1.0, 2, "both")},
      {op("rms_spot", 0.0, 1.0, 1, "both"), op("bfl", 60.0, 0.5, 4, "max"), op("total_track", 80.0, 2.0, 2, "min")},
      {op("geo_spot", 0.0, 1.0, 2, "both"), op("rms_spot", 0.0, 1.0, 2, "both", 9)},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const double merit = merit_value(design, kCookeFields, kCookeWl, cases[c]);
    const auto residuals = merit_residuals(design, kCookeFields, kCookeWl, cases[c]);
    EXPECT_NEAR(sum_of_squares(residuals), merit, 1e-12 * std::max(1.0, merit)) << c;
  }
  // With no operands the residuals are the spot's own: their squares over
  // the rays that arrived are the merit² (the RMS radius squared).
  const auto spot = merit_residuals(design, kCookeFields, kCookeWl, {});
  double squares = 0.0;
  for (double v : spot) squares += v * v;
  EXPECT_EQ(spot.size(), 2u * 123u);  // every ray keeps its two places
  EXPECT_NEAR(std::sqrt(squares / 104.0), merit_value(design, kCookeFields, kCookeWl, {}), 1e-15);
}

TEST(OptimiseDesigns, AStartThatCannotBeImprovedIsAnsweredAsSent) {
  const Surfaces design = open_cooke();
  struct Case {
    const char* method;
    bool dead_variable;  // else no iteration at all
  };
  for (const Case c : {Case{"dls", false}, Case{"nelder-mead", false}, Case{"de", false}, Case{"dls", true},
                       Case{"nelder-mead", true}, Case{"de", true}, Case{"hybrid", true}}) {
    const char* method = c.method;
    OptimizeRequest request = cooke_request(design, method);
    request.max_iters = c.dead_variable ? 5 : 0;
    if (c.dead_variable) request.variables = {{0, "unknown", -1.0, 1.0}};
    const OptimizeResult result = run(request);
    EXPECT_TRUE(result.success) << method;
    EXPECT_EQ(result.final_merit, result.initial_merit) << method;
    EXPECT_EQ(result.surfaces, design) << method;
    EXPECT_NE(result.message.find("no improvement found"), std::string::npos) << result.message;
    EXPECT_NE(result.message.find("mm RMS"), std::string::npos) << result.message;
  }
}

// A lost ray of the starting set counts 5 mm from the centroid; rays clipped
// from the start stay out while they stay clipped.
TEST(OptimiseDesigns, VignettingTheStartingRaysNeverPays) {
  const Surfaces start = engine_design({{50.0, 5.0, "N-BK7", 5.0, true}, {-50.0, 47.53637, "", 6.0}}, 5.0);
  Surfaces clipped = start;
  clipped[1].sd = 3.5;  // the outer rays are lost at the back surface
  const std::vector<double> field{0.0};
  const CountedRays counted = counted_rays(start, field, 0.5876, {});
  ASSERT_EQ(counted.per_field.size(), 1u);

  const auto rays = lensref::trace_field(bent_singlet({50.0, -50.0}), 5.0, 0.0);
  auto clipped_lens = bent_singlet({50.0, -50.0});
  clipped_lens[1].sd = 3.5;
  const auto kept = lensref::trace_field(clipped_lens, 5.0, 0.0);
  const lensref::SpotSums sums = lensref::spot_sums(kept);
  std::size_t lost = 0;
  for (std::size_t i = 0; i < rays.size(); ++i) lost += rays[i].valid && !kept[i].valid;
  ASSERT_GT(lost, 0u);
  const double expected =
      std::sqrt((sums.squares + 25.0 * static_cast<double>(lost)) / static_cast<double>(sums.rays + lost));
  EXPECT_NEAR(merit_value(clipped, field, 0.5876, {}, {FieldMode{}, &counted}), expected, 1e-12);
  // Judged on its own the clipped design shows only its arriving rays.
  EXPECT_NEAR(merit_value(clipped, field, 0.5876, {}),
              std::sqrt(sums.squares / static_cast<double>(sums.rays)), 1e-12);
  // Starting from the clipped design, opening the aperture lets its rays count again.
  const CountedRays from_clipped = counted_rays(clipped, field, 0.5876, {});
  EXPECT_NEAR(merit_value(start, field, 0.5876, {}, {FieldMode{}, &from_clipped}),
              lensref::rms_radius(bent_singlet({50.0, -50.0}), 5.0, {0.0}), 1e-12);
}

// The UV projection sample: 21 fused-silica singlets at 248 nm, object
// heights 0, 32 and 48 mm at 110.85884 mm, object NA 0.133.
Surfaces uv_projection() {
  static const double rows[][3] = {
      {-642.0622, 22.0, 59.1},  {-877.5289, 18.0, 61.0},  {3815.3747, 22.0, 62.9},  {-523.1878, 18.0, 63.9},
      {223.9381, 22.0, 64.5},   {-588.5433, 18.0, 63.6},  {907.6319, 22.0, 59.3},   {-655.7311, 18.0, 56.7},
      {-1195.5011, 22.0, 51.5}, {194.5517, 18.0, 46.9},   {-289.5272, 22.0, 45.8},  {203.4264, 18.0, 45.1},
      {-1950.5369, 22.0, 46.1}, {309.3847, 18.0, 47.6},   {756.0205, 22.0, 50.4},   {-292.5624, 18.0, 51.8},
      {533.1906, 22.0, 52.9},   {-540.5476, 18.0, 52.9},  {8350.0203, 22.0, 54.1},  {-665.2098, 18.0, 56.7},
      {-2154.1092, 22.0, 59.9}, {-663.9823, 18.0, 62.2},  {360.9492, 22.0, 65.5},   {2626.9978, 18.0, 65.9},
      {280.9866, 22.0, 67.0},   {-865.1555, 18.0, 66.3},  {-118.0134, 22.0, 66.1},  {-2183.8297, 18.0, 71.6},
      {-222.8139, 30.0, 73.2},  {136.3604, 18.0, 91.1},   {314.4541, 30.0, 77.1},   {-171.1772, 18.0, 77.1},
      {261.143, 30.0, 97.4},    {-7627.2369, 18.0, 98.1}, {319.1165, 30.0, 91.5},   {-295.7172, 18.0, 91.5},
      {199.1063, 30.0, 85.9},   {-1229.2468, 18.0, 82.5}, {161.7191, 30.0, 62.5},   {-2758.1173, 18.0, 52.5},
      {163.6223, 22.0, 30.0},   {-4687.8859, 9.7514, 17.5}};
  lumic::register_custom_glass("SiO2_248nm", {0.6961663, 0.4079426, 0.8974794, 0.004679, 0.013512, 97.934});
  std::vector<Row> lens;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    lens.push_back({rows[i][0], rows[i][1], i % 2 == 0 ? "SiO2_248nm" : "", rows[i][2], i == 19});
  }
  return engine_design(lens, 14.0);
}

const std::vector<double> kUvFields{0.0, 32.0, 48.0};
constexpr double kUvObject = 110.85884;
constexpr double kUvNa = 0.133;

FieldMode uv_mode() { return field_mode("object_height", kUvObject, kUvNa); }

TEST(OptimiseDesigns, FiniteConjugatesCountTheSpotDiagramsRays) {
  const Surfaces design = uv_projection();
  const SpotResult spots =
      spot_diagram(design, kUvFields, {0.248}, 64, field_mode("object_height", kUvObject, kUvNa), "polar");
  std::vector<JsOperand> operands;
  for (std::uint64_t f = 0; f < 3; ++f) {
    JsOperand o;
    o.kind = "rms_spot";
    o.field_idx = f;
    operands.push_back(o);
  }
  const std::vector<double> values = get_operand_values(design, kUvFields, {0.248}, 0, operands, uv_mode());
  ASSERT_EQ(values.size(), 3u);
  double pooled = 0.0;
  std::uint64_t rays = 0;
  for (std::size_t f = 0; f < 3; ++f) {
    const SpotWavelength& spot = spots.fields[f].per_wavelength[0];
    ASSERT_GT(spot.n_valid, 0u);
    // The spot diagram's RMS radius about the centroid.
    EXPECT_NEAR(values[f], spot.rms_radius, 1e-12) << f;
    pooled += spot.rms_radius * spot.rms_radius * static_cast<double>(spot.n_valid);
    rays += spot.n_valid;
  }
  EXPECT_LT(values[0], 1e-3);  // a sub-micrometre spot on axis, not a lost-ray penalty

  // The default merit of a run, and the tolerancing merit, over the same rays.
  OptimizeRequest request;
  request.surfaces = design;
  request.fields = kUvFields;
  request.wavelengths = {0.248};
  request.mode = uv_mode();
  request.variables = {{42, "thickness", 9.0, 10.5}};
  request.max_iters = 3;
  request.method = "dls";
  const OptimizeResult result = run(request);
  EXPECT_NEAR(result.initial_merit, std::sqrt(pooled / static_cast<double>(rays)), 1e-12);
  EXPECT_LE(result.final_merit, result.initial_merit);

  const std::vector<double> wavelengths{0.248};
  ToleranceDesign tol{design, kUvFields, wavelengths, 0, false, false, uv_mode()};
  JsTolSpec spec;
  spec.surface_idx = 20;
  spec.param = "radius";
  spec.delta = 0.5;
  const SensitivityResult sensitivity = run_sensitivity(tol, {spec});
  EXPECT_NEAR(sensitivity.nominal_merit, std::sqrt(pooled / static_cast<double>(rays)), 1e-12);
  ASSERT_EQ(sensitivity.rows.size(), 1u);
  EXPECT_TRUE(std::isfinite(sensitivity.rows[0].merit_plus));
  EXPECT_TRUE(std::isfinite(sensitivity.rows[0].merit_minus));
  // A small change of a weak surface: the merit stays of the nominal's size.
  EXPECT_NEAR(sensitivity.rows[0].merit_plus, sensitivity.nominal_merit, 0.01 * sensitivity.nominal_merit);
}

// An f = 60 singlet (R1 50, t 5, N-BK7) imaging an object 150 mm away, its
// image plane put 7.6 mm behind focus: damped least squares over the image
// gap brings it back to the thick-lens image, s' = f s / (s − f) from the
// principal planes (δ = −f (n − 1) t / (n R) from each vertex).
TEST(OptimiseDesigns, LeastSquaresRefocusesAFiniteConjugateImage) {
  constexpr double kR2 = -78.85232614, kObject = 150.0;
  const double n = lensref::kNBK7.index(0.5876);
  const double front = -60.0 * (n - 1.0) * 5.0 / (n * kR2);
  const double back = -60.0 * (n - 1.0) * 5.0 / (n * 50.0);
  const double s = kObject + front;
  const double image_gap = 60.0 * s / (s - 60.0) + back;
  ASSERT_NEAR(image_gap, 97.3878, 1e-3);  // worked by hand

  OptimizeRequest request;
  request.surfaces = engine_design({{50.0, 5.0, "N-BK7", 6.0, true}, {kR2, 105.0, "", 8.0}}, 20.0);
  request.fields = {0.0};
  request.wavelengths = {0.5876};
  request.mode = field_mode("object_height", kObject, 0.005);
  request.variables = {{1, "thickness", 85.0, 115.0}};
  request.method = "dls";
  request.max_iters = 50;
  const OptimizeResult result = run(request);
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_LT(result.final_merit, 0.05 * result.initial_merit);
  EXPECT_NEAR(result.surfaces[1].thick, image_gap, 0.1);  // little spherical aberration at this NA
}

TEST(OptimiseDesigns, SpotOperandsTakeTheSpotDiagramsPupilWithoutAStop) {
  Surfaces design = engine_design({{50.0, 5.0, "N-BK7", 3.0}, {-50.0, 47.53637, "", 5.0}}, 5.0);
  const SpotResult spots = spot_diagram(design, {0.0, 2.0}, {0.5876}, 64, {}, "polar");
  JsOperand geo, rms;
  geo.kind = "geo_spot";
  rms.kind = "rms_spot";
  for (std::uint64_t f = 0; f < 2; ++f) {
    geo.field_idx = rms.field_idx = f;
    const SpotWavelength& spot = spots.fields[f].per_wavelength[0];
    EXPECT_NEAR(operand_value(design, {0.0, 2.0}, 0.5876, geo), spot.geometric_radius, 1e-12) << f;
    EXPECT_NEAR(operand_value(design, {0.0, 2.0}, 0.5876, rms), spot.rms_radius, 1e-12) << f;
  }
  // A 3 mm pupil: far wider than the 1 mm one an f/10 spot of a 50 mm lens would show.
  geo.field_idx = 0;
  const auto rays = lensref::trace_field(bent_singlet({50.0, -50.0}), 3.0, 0.0);
  double cx = 0.0, cy = 0.0, largest = 0.0;
  for (const auto& r : rays) cx += r.x / 41.0, cy += r.y / 41.0;
  for (const auto& r : rays) largest = std::max(largest, std::hypot(r.x - cx, r.y - cy));
  EXPECT_NEAR(operand_value(design, {0.0, 2.0}, 0.5876, geo), largest, 1e-9);
}

}  // namespace
}  // namespace kestrum
