#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fixtures_diffraction.hpp"
#include "lumic/psf_mtf.hpp"
#include "lumic/strehl.hpp"
#include "strehl_brute_force.hpp"

namespace lumic {
namespace lumic_strehl_test {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

using fixtures::pupil_grid;

// exp(-i 2 pi W) at the lit samples of an OPD grid, 0 at the dark ones.
std::vector<Complex> pupil_function(const std::vector<double>& opd, std::size_t n) {
  std::vector<Complex> pupil(n * n);
  fill_pupil_function(opd, n, n, pupil);
  return pupil;
}

double sinc2(double a) { return std::pow(std::sin(M_PI * a) / (M_PI * a), 2); }

// Tilt W = t u moves the image to x = -2 t (lambda F#), where every wavelet
// is in phase again: Strehl 1 there, however far off the chief ray's image
// point, and on a grid too coarse for the tilt at the alias one period
// (N - 1 lambda F#) away. Defocus a rho^2 about that point gives sinc^2(pi a)
// (rho^2 is uniform over the disc; the staircase rim of a 64 grid moves it by
// about 1 %). Every figure is also that of the brute-force search over every
// shift; the two find the same maximum, the search to within 1e-5 lambda F#.
TEST(PeakStrehl, ClosedFormsAndBruteForceOverEveryShift) {
  const struct {
    const char* name;
    std::vector<double> opd;
    double closed_form;  // NaN: the brute force only
  } cases[] = {
      {"perfect", pupil_grid(64, [](double, double) { return 0.2; }), 1.0},
      {"tilt x", pupil_grid(64, [](double u, double) { return 0.6 * u; }), 1.0},
      {"tilt y, between samples", pupil_grid(64, [](double, double v) { return -0.93 * v; }), 1.0},
      {"tilt 12 lambda F# away", pupil_grid(32, [](double u, double v) { return 6.0 * v - 0.4 * u; }), 1.0},
      {"tilt past half the period", pupil_grid(16, [](double u, double) { return 5.0 * u; }), 1.0},
      {"defocus and tilt", pupil_grid(64, [](double u, double v) { return 0.3 * (u * u + v * v) + 0.45 * u - 0.2 * v; }),
       sinc2(0.3)},
      {"coma", pupil_grid(48, [](double u, double v) { return 0.7 * v * (u * u + v * v) - 0.1 * u * v; }), kNaN},
      {"strong coma and astigmatism", pupil_grid(48, [](double u, double v) {
         return 1.6 * v * (u * u + v * v) + 0.8 * (v * v - u * u) + 0.3 * u;
       }), kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = static_cast<std::size_t>(std::lround(std::sqrt(c.opd.size())));
    const double strehl = peak_strehl(pupil_function(c.opd, n), n);
    EXPECT_EQ(opd_strehl(c.opd, n), strehl);
    const auto brute = fixtures::brute_force_peak_anywhere(c.opd, n);
    EXPECT_NEAR(strehl, brute.strehl, 1e-6 * brute.strehl);
    if (!std::isnan(c.closed_form)) {
      EXPECT_NEAR(strehl, c.closed_form, 0.01 * c.closed_form);
    }
    EXPECT_LE(strehl, 1.0);
  }
}

// Grids finer than 128 a side (traced so where the rim's phase is steep) are
// searched coarsely on every q-th sample, whose PSF is the grid's wherever the
// light lands within half its period, then climbed on every sample. The
// brute force searches a box holding every ray's landing point, x = -2 dW/du
// and y = -2 dW/dv, worked out from each wavefront: coma with tilt, W =
// 2.5 v rho^2 + u, lands within x -7 ... 3, y -15 ... 0; spherical
// aberration against defocus, W = 6 rho^4 - 5 rho^2, within a radius of 28.
// A steep rim on one side, W = 4 (1 + u) rho^8, throws rays out to x = -136,
// past the sparser grid's half period of 50, while the flat middle (under
// 0.07 waves within rho 0.6) lands within a lambda F# of the axis: the
// coarse search must look where the bulk of the light is, and the brute
// force searches 20 lambda F# about it.
TEST(PeakStrehl, FineGridsFindThePeakWhereTheLightLands) {
  const struct {
    const char* name;
    std::vector<double> opd;
    double x0, x1, y0, y1;
  } cases[] = {
      {"coma and tilt", pupil_grid(301, [](double u, double v) { return 2.5 * v * (u * u + v * v) + u; }), -10.0,
       6.0, -18.0, 3.0},
      {"spherical against defocus", pupil_grid(301, [](double u, double v) {
         const double rho2 = u * u + v * v;
         return 6.0 * rho2 * rho2 - 5.0 * rho2;
       }), -31.0, 31.0, -31.0, 31.0},
      {"steep rim on one side", pupil_grid(301, [](double u, double v) {
         const double rho2 = u * u + v * v;
         return 4.0 * (1.0 + u) * rho2 * rho2 * rho2 * rho2;
       }), -20.0, 20.0, -20.0, 20.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double strehl = opd_strehl(c.opd, 301);
    const auto brute = fixtures::brute_force_peak(c.opd, 301, c.x0, c.x1, c.y0, c.y1);
    EXPECT_NEAR(strehl, brute.strehl, 1e-6 * brute.strehl);
  }
}

TEST(PeakStrehl, DarkShortAndOneSampleGrids) {
  EXPECT_EQ(peak_strehl(std::vector<Complex>(64), 8), 0.0);
  EXPECT_EQ(peak_strehl({}, 8), 0.0);
  EXPECT_EQ(opd_strehl(std::vector<double>(64, kNaN), 8), 0.0);
  // A list shorter than N^2 is dark past its end.
  const auto full = pupil_function(pupil_grid(16, [](double u, double v) { return 0.2 * u * v; }), 16);
  std::vector<Complex> short_list(full.begin(), full.begin() + 120);
  std::vector<Complex> padded = short_list;
  padded.resize(256);
  EXPECT_EQ(peak_strehl(short_list, 16), peak_strehl(padded, 16));
  // One lit sample is its own perfect pupil.
  EXPECT_DOUBLE_EQ(peak_strehl(std::vector<Complex>{std::polar(1.0, 0.3)}, 1), 1.0);
}

}  // namespace
}  // namespace lumic
