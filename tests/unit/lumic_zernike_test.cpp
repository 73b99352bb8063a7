/*
 * Checks Zernike term values, their orthonormality over the unit disc, and the fit that recovers
 * term coefficients from sampled wavefronts. The term tests compare polar and Cartesian evaluation
 * and integrate products of terms. The fit tests sample a known function on a square grid, mark
 * points outside the disc as NaN, and pass the samples to the fit with the matching u and v. Term
 * numbers start at 1, while rows and coefficient vectors start at 0, so term j sits at index j -
 * 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "lumic/zernike.hpp"

namespace lumic {
namespace lumic_zernike_test {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// An N x N pupil grid as the wavefront engine lays it out: row = pupil y.
struct Grid {
  std::vector<double> u, v;
  explicit Grid(std::size_t n) {
    // The spacing puts the first and last samples exactly on the edges: n = 9 gives d = 0.25 and
    // coordinates -1, -0.75, ..., 1. Since it divides by n - 1, n must be at least 2.
    const double d = 2.0 / (static_cast<double>(n) - 1.0);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t c = 0; c < n; ++c) {
        u.push_back(static_cast<double>(c) * d - 1.0);
        v.push_back(static_cast<double>(r) * d - 1.0);
      }
  }
  template <class F>
  std::vector<double> sample(F f) const {
    // Points outside the disc keep this NaN, so the result has the same length and order as u and
    // v and the three can go to the fit together.
    std::vector<double> w(u.size(), kNaN);
    for (std::size_t i = 0; i < u.size(); ++i)
      if (u[i] * u[i] + v[i] * v[i] <= 1.0) w[i] = f(u[i], v[i]);
    return w;
  }
};

TEST(ZernikeTerm, ValuesAtChosenPointsAndOutsideTheTable) {
  const double s3 = std::sqrt(3.0), s5 = std::sqrt(5.0);
  EXPECT_NEAR(zernike_term(4, 0.0, 0.7), -s3, 1e-15);
  EXPECT_NEAR(zernike_term(4, 1.0, 2.0), s3, 1e-15);
  EXPECT_NEAR(zernike_term(11, 1.0, 0.3), s5, 1e-14);
  EXPECT_NEAR(zernike_term(2, 0.4, 0.0), 0.8, 1e-15);  // tilt_y is linear in pupil x
  EXPECT_NEAR(zernike_term(3, 0.4, 0.0), 0.0, 1e-15);
  // Term numbers on either side of the table, 0 and 18, give exactly zero rather than an error.
  EXPECT_EQ(zernike_term(0, 0.5, 1.0), 0.0);
  EXPECT_EQ(zernike_term(18, 0.5, 1.0), 0.0);
  EXPECT_EQ(ZERNIKE_NAMES[1], "tilt_y");
  EXPECT_EQ(ZERNIKE_NAMES[10], "spherical");
}

TEST(ZernikeTerm, CartesianFormAgreesWithPolarForm) {
  double row[ZERNIKE_TERM_COUNT];
  for (double u : {-0.9, -0.31, 0.0, 0.42, 0.7})
    for (double v : {-0.6, 0.0, 0.25, 0.66}) {
      zernike_terms_at(u, v, ZERNIKE_TERM_COUNT, row);
      // At u = v = 0, atan2 returns 0, so the centre point has a defined angle too. A few pairs,
      // such as (-0.9, 0.66), lie just outside the disc, and the two forms must agree there as
      // well.
      const double rho = std::hypot(u, v), theta = std::atan2(v, u);
      for (unsigned j = 1; j <= ZERNIKE_TERM_COUNT; ++j)
        EXPECT_NEAR(row[j - 1], zernike_term(j, rho, theta), 1e-13) << "term " << j;
    }
}

TEST(ZernikeTerm, TermsHaveUnitRmsAndAreOrthogonalOverTheDisc) {
  // Midpoint quadrature in polar coordinates.
  const int nr = 200, nt = 256;
  std::vector<double> gram(ZERNIKE_TERM_COUNT * ZERNIKE_TERM_COUNT, 0.0);
  double area = 0.0;
  double row[ZERNIKE_TERM_COUNT];
  for (int i = 0; i < nr; ++i)
    for (int t = 0; t < nt; ++t) {
      const double rho = (i + 0.5) / nr, theta = 2 * M_PI * (t + 0.5) / nt;
      // The area element is rho drho dtheta. Its constant factors are left out because the sum in
      // area, here 256 * 100 = 25600, lacks them too and they cancel in the division.
      const double weight = rho;
      zernike_terms_at(rho * std::cos(theta), rho * std::sin(theta), ZERNIKE_TERM_COUNT, row);
      area += weight;
      for (std::size_t a = 0; a < ZERNIKE_TERM_COUNT; ++a)
        for (std::size_t b = 0; b < ZERNIKE_TERM_COUNT; ++b)
          gram[a * ZERNIKE_TERM_COUNT + b] += weight * row[a] * row[b];
    }
  for (std::size_t a = 0; a < ZERNIKE_TERM_COUNT; ++a)
    for (std::size_t b = 0; b < ZERNIKE_TERM_COUNT; ++b)
      EXPECT_NEAR(gram[a * ZERNIKE_TERM_COUNT + b] / area, a == b ? 1.0 : 0.0, 1e-3)
          << a + 1 << "," << b + 1;
}

struct FitCase {
  const char* name;
  double (*opd)(double u, double v);
  // A term absent from this list is expected to be zero within the same tolerance, so leakage into
  // other terms fails the case.
  std::vector<std::pair<std::size_t, double>> expected;  // term j -> coefficient; others ~0
  double tolerance;
};

TEST(ZernikeFit, RecoversKnownCoefficientsOnThe64Grid) {
  // Closed forms: rho^2 = (Z1 + Z4/sqrt3)/2; rho^4 = Z1/3 + Z4/(2 sqrt3) + Z11/(6 sqrt5);
  // v rho^2 = Z3/3 + Z7/(3 sqrt8). Each is an exact combination of fitted
  // terms, so least squares recovers it on the sampled disc to rounding.
  const std::vector<FitCase> cases = {
      {"defocus", [](double u, double v) { return 0.25 * (u * u + v * v); },
       {{1, 0.125}, {4, 0.125 / std::sqrt(3.0)}}, 1e-10},
      {"spherical", [](double u, double v) { return std::pow(u * u + v * v, 2); },
       {{1, 1.0 / 3}, {4, 0.5 / std::sqrt(3.0)}, {11, 1 / (6 * std::sqrt(5.0))}}, 1e-10},
      {"coma", [](double u, double v) { return v * (u * u + v * v); },
       {{3, 1.0 / 3}, {7, 1 / (3 * std::sqrt(8.0))}}, 1e-10},
      {"x tilt", [](double u, double) { return u; }, {{2, 0.5}}, 1e-12},
      {"exact Z4", [](double u, double v) { return 0.25 * std::sqrt(3.0) * (2 * (u * u + v * v) - 1); },
       {{4, 0.25}}, 1e-12},
      {"constant", [](double, double) { return 0.7; }, {{1, 0.7}}, 1e-12},
  };
  const Grid grid(64);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto coefficients = zernike_fit(grid.sample(c.opd), grid.u, grid.v);
    // Stops the test on a wrong size, since the loop below indexes all eleven entries.
    ASSERT_EQ(coefficients.size(), 11u);
    for (std::size_t j = 1; j <= 11; ++j) {
      double want = 0.0;
      for (auto [term, value] : c.expected)
        if (term == j) want = value;
      EXPECT_NEAR(coefficients[j - 1], want, c.tolerance) << "term " << j;
    }
  }
}

TEST(ZernikeFit, ExactCombinationIsReproducedOnACoarseGrid) {
  // Least squares reproduces any exact combination of the fitted terms, even
  // though the sampled terms are not orthogonal.
  const Grid grid(9);
  const std::vector<double> truth = {0.1, -0.2, 0.05, 0.3, 0.0, -0.07, 0.11, 0.02, -0.04, 0.06, 0.09};
  const auto opd = grid.sample([&](double u, double v) {
    double row[11], sum = 0.0;
    zernike_terms_at(u, v, 11, row);
    for (int j = 0; j < 11; ++j) sum += truth[j] * row[j];
    return sum;
  });
  const auto coefficients = zernike_fit(opd, grid.u, grid.v);
  for (int j = 0; j < 11; ++j) EXPECT_NEAR(coefficients[j], truth[j], 1e-10);
}

TEST(ZernikeFit, TooFewPointsGiveZeros) {
  const Grid grid(16);
  std::vector<double> opd(grid.u.size(), kNaN);
  std::size_t lit = 0;
  // Lights ten points, one fewer than the eleven unknowns. Row 0 has none inside the disc, row 1
  // gives eight and row 2 the last two; the rest of opd stays NaN.
  for (std::size_t i = 0; i < opd.size() && lit < 10; ++i)
    if (grid.u[i] * grid.u[i] + grid.v[i] * grid.v[i] <= 1.0) opd[i] = 0.5, ++lit;
  EXPECT_EQ(zernike_fit(opd, grid.u, grid.v), std::vector<double>(11, 0.0));
  EXPECT_EQ(zernike_fit(std::vector<double>(256, kNaN), grid.u, grid.v), std::vector<double>(11, 0.0));
}

}  // namespace
}  // namespace lumic
