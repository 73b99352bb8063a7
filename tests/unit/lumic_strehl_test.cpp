#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fixtures_diffraction.hpp"
#include "lumic/psf_mtf.hpp"
#include "lumic/strehl.hpp"
#include "strehl_brute_force.hpp"

namespace lumic {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

using fixtures::pupil_grid;

// exp(-i 2 pi W) at the lit samples of an OPD grid, 0 at the dark ones.
std::vector<Complex> pupil_function(const std::vector<double>& opd, std::size_t n) {
  std::vector<Complex> pupil(n * n);
  fill_pupil_function(opd, n, n, pupil);
  return pupil;
}

// The image of the pupil samples on `side` x `side` shifts, `pitch` apart,
// the first at `first` (lambda F#), by the defining sum.
std::vector<double> sampled_image(const std::vector<double>& opd, std::size_t n, std::size_t side, double first,
                                  double pitch) {
  const auto samples = fixtures::lit_samples(opd, n);
  std::vector<double> image(side * side, 0.0);
  if (samples.empty()) return image;
  for (std::size_t i = 0; i < side; ++i)
    for (std::size_t j = 0; j < side; ++j)
      image[i * side + j] = fixtures::strehl_at(samples, first + j * pitch, first + i * pitch);
  return image;
}

double sinc2(double a) { return std::pow(std::sin(M_PI * a) / (M_PI * a), 2); }

// Tilt W = t u moves the image to x = -2 t (lambda F#), where every wavelet
// is in phase again: Strehl 1 there. Defocus a rho^2 about that point gives
// sinc^2(pi a) (rho^2 is uniform over the disc; the staircase rim of a 64
// grid moves it by about 1 %). An image that leaves the peak out holds its
// largest value on its edge. Every figure is also that of the brute-force
// search over the image's extent.
TEST(PeakStrehl, ClosedFormsAndBruteForceOverTheImage) {
  const struct {
    const char* name;
    std::vector<double> opd;
    std::size_t side;
    double pitch;
    double closed_form;  // NaN: the brute force only
  } cases[] = {
      {"perfect", pupil_grid(64, [](double, double) { return 0.2; }), 24, 0.25, 1.0},
      {"tilt x", pupil_grid(64, [](double u, double) { return 0.6 * u; }), 24, 0.25, 1.0},
      {"tilt y, between samples", pupil_grid(64, [](double, double v) { return -0.93 * v; }), 24, 0.25, 1.0},
      {"defocus and tilt", pupil_grid(64, [](double u, double v) { return 0.3 * (u * u + v * v) + 0.45 * u - 0.2 * v; }),
       24, 0.246, sinc2(0.3)},
      {"peak outside the image", pupil_grid(64, [](double u, double v) { return 0.6 * u + 0.1 * v; }), 5, 0.25, kNaN},
      {"coma", pupil_grid(48, [](double u, double v) { return 0.7 * v * (u * u + v * v) - 0.1 * u * v; }), 24,
       0.25, kNaN},
      {"strong coma and astigmatism", pupil_grid(48, [](double u, double v) {
         return 1.6 * v * (u * u + v * v) + 0.8 * (v * v - u * u) + 0.3 * u;
       }), 32, 0.22, kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = static_cast<std::size_t>(std::lround(std::sqrt(c.opd.size())));
    const double first = -static_cast<double>(c.side / 2) * c.pitch;
    const double last = first + static_cast<double>(c.side - 1) * c.pitch;
    const auto image = sampled_image(c.opd, n, c.side, first, c.pitch);
    const double strehl = peak_strehl(pupil_function(c.opd, n), n, {image, c.side, first, c.pitch});
    const auto brute = fixtures::brute_force_peak(c.opd, n, first, last, first, last);
    EXPECT_NEAR(strehl, brute.strehl, 1e-6 * brute.strehl);
    if (!std::isnan(c.closed_form)) {
      EXPECT_NEAR(strehl, c.closed_form, 0.01 * c.closed_form);
    }
    EXPECT_LE(strehl, 1.0);
  }
}

TEST(PeakStrehl, DarkShortAndOneSampleGrids) {
  const std::vector<double> flat(25, 1.0);
  const PsfSamples image{flat, 5, -0.5, 0.25};
  EXPECT_EQ(peak_strehl(std::vector<Complex>(64), 8, image), 0.0);
  EXPECT_EQ(peak_strehl({}, 8, image), 0.0);
  // No image, or one shorter than its side says: nothing to read.
  const auto lit = pupil_function(pupil_grid(8, [](double, double) { return 0.0; }), 8);
  EXPECT_EQ(peak_strehl(lit, 8, {{}, 0, 0.0, 0.25}), 0.0);
  EXPECT_EQ(peak_strehl(lit, 8, {std::span<const double>(flat).first(20), 5, -0.5, 0.25}), 0.0);
  // A list shorter than N^2 is dark past its end.
  const auto full = pupil_function(pupil_grid(16, [](double u, double v) { return 0.2 * u * v; }), 16);
  std::vector<Complex> short_list(full.begin(), full.begin() + 120);
  std::vector<Complex> padded = short_list;
  padded.resize(256);
  EXPECT_EQ(peak_strehl(short_list, 16, image), peak_strehl(padded, 16, image));
  // One lit sample is its own perfect pupil.
  EXPECT_DOUBLE_EQ(peak_strehl(std::vector<Complex>{std::polar(1.0, 0.3)}, 1, image), 1.0);
}

}  // namespace
}  // namespace lumic
