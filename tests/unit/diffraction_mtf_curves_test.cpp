/*
 * Checks the MTF curves worker against closed forms, against the wavefront map and against itself.
 * The worker's method argument picks one of four slots in the answer: 0 is the FFT method, 1
 * Huygens, 2 geometric and 3 polychromatic; the chosen slot holds one curve per field. The tests
 * use a singlet that is perfect in focus, so the expected curve is the diffraction limit, or a
 * known blur once the image plane is moved. The last test sends the same request through the
 * command layer as JSON.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "diffraction/mtf_curves.hpp"
#include "diffraction/wavefront_map.hpp"
#include "fixtures_diffraction.hpp"
#include "lumic/system.hpp"
#include "router/command.hpp"
#include "router/diffraction_json.hpp"
#include "router/surface_json.hpp"

namespace kestrum {
namespace diffraction_mtf_curves_test {

// In micrometres, while frequencies are in cycles per mm: the cut-off at F/5 is 1 / (0.0005876 *
// 5) = 340.368.
constexpr double kLambda = 0.5876;

// Diffraction limit of a clear circular pupil, with x the frequency over the cut-off: 1 at x = 0,
// 0.391 at x = 0.5. The guard gives 0 past the cut-off, where acos and the root would be NaN.
double circular_mtf(double x) {
  return x >= 1.0 ? 0.0 : 2.0 / M_PI * (std::acos(x) - x * std::sqrt(1.0 - x * x));
}

// S1 has EFL 100 and a 10 mm stop radius: paraxial F/5, cut-off 340.368 c/mm.
TEST(MtfCurves, OnlyTheRequestedSlotIsFilledWithOneCurvePerField) {
  const auto singlet = fixtures::stigmatic_singlet();
  const auto answer = compute_mtf_curves_worker(singlet, {0.0, 1.0}, {kLambda}, 0, 1);
  ASSERT_EQ(answer.size(), 4u);
  EXPECT_TRUE(answer[0].empty());
  EXPECT_TRUE(answer[2].empty());
  EXPECT_TRUE(answer[3].empty());
  ASSERT_EQ(answer[1].size(), 2u);
  for (const MtfCurve& curve : answer[1]) {
    // 65 samples run from 0 to the cut-off inclusive, so sample k lies at k / 64 of it; the
    // comparisons below rely on this.
    ASSERT_EQ(curve.freq_cycles_mm.size(), 65u);
    EXPECT_NEAR(curve.freq_cycles_mm[64], 340.368, 1e-3);
    for (double v : curve.tan_mtf) EXPECT_TRUE(v >= 0.0 && v <= 1.0);
    for (double v : curve.sag_mtf) EXPECT_TRUE(v >= 0.0 && v <= 1.0);
  }
  // Huygens PSF of a perfect pupil: its MTF follows the diffraction limit.
  for (std::size_t k : {16u, 32u, 48u}) {
    EXPECT_NEAR(answer[1][0].tan_mtf[k], circular_mtf(k / 64.0), 0.02) << k;
    EXPECT_NEAR(answer[1][0].sag_mtf[k], circular_mtf(k / 64.0), 0.02) << k;
  }

  // An unknown method still answers four slots, all empty, whereas an empty list of fields,
  // wavelengths or surfaces answers no slots at all.
  EXPECT_EQ(compute_mtf_curves_worker(singlet, {0.0}, {kLambda}, 0, 7),
            MtfCurvesAnswer(4));
  EXPECT_TRUE(compute_mtf_curves_worker(singlet, {}, {kLambda}, 0, 0).empty());
  EXPECT_TRUE(compute_mtf_curves_worker(singlet, {0.0}, {}, 0, 0).empty());
  EXPECT_TRUE(compute_mtf_curves_worker({}, {0.0}, {kLambda}, 0, 0).empty());
}

TEST(MtfCurves, FftMethodMatchesTheWavefrontMapAndFallsBackForABadPrimaryIndex) {
  const auto defocused = fixtures::stigmatic_singlet(100.03);
  // Index 5 lies past the three wavelengths given, which forces the fallback.
  const auto answer =
      compute_mtf_curves_worker(defocused, {0.0}, {0.4861, 0.5876, 0.6563}, 5, 0);
  const MtfCurve& curve = answer[0].at(0);
  EXPECT_NEAR(curve.freq_cycles_mm.back(), 340.368, 1e-3);  // 0.5876 um stands in
  // The worker takes no F-number, so the map is given the singlet's paraxial 5 to put both on the
  // same frequency axis.
  const WavefrontMap map = wavefront_map(defocused, 0.0, kLambda, 64, 5.0);
  // The same curves (the map's transform is padded wider for its PSF).
  ASSERT_EQ(curve.tan_mtf.size(), map.tan_mtf.size());
  for (std::size_t k = 0; k < curve.tan_mtf.size(); ++k) {
    EXPECT_NEAR(curve.tan_mtf[k], map.tan_mtf[k], 1e-12) << k;
    EXPECT_NEAR(curve.sag_mtf[k], map.sag_mtf[k], 1e-12) << k;
  }
  // Sample 16 is a quarter of the cut-off, where a perfect pupil would give 0.685; the defocus
  // accounts for the drop.
  EXPECT_NEAR(curve.tan_mtf[16], 0.5772, 0.006);
}

TEST(MtfCurves, GeometricMethodOfABlurDisc) {
  // 0.2 mm behind focus the rays fill a disc of radius 0.2 * 10 / 101 = 0.0198
  // mm; the line spread of a uniform disc transforms to 2 J1(x) / x with
  // x = 2 pi f rho. 271 rays on rings stand in for the disc, hence 0.05.
  const auto answer =
      compute_mtf_curves_worker(fixtures::stigmatic_singlet(100.2), {0.0}, {kLambda}, 0, 2);
  const MtfCurve& curve = answer[2].at(0);
  // This method has 33 samples, so sample k lies at k / 32 of the cut-off, not k / 64.
  ASSERT_EQ(curve.freq_cycles_mm.size(), 33u);
  EXPECT_NEAR(curve.freq_cycles_mm[32], 340.368, 1e-3);
  EXPECT_EQ(curve.tan_mtf[0], 1.0);
  for (std::size_t k : {1u, 2u}) {
    // x is about 1.32 and 2.65 for the two samples, both short of the first zero of J1 near 3.83.
    // Sample 0 is left out because the formula is 0 / 0 there.
    const double x = 2 * M_PI * curve.freq_cycles_mm[k] * 0.0198;
    const double expected = 2 * std::cyl_bessel_j(1.0, x) / x;
    EXPECT_NEAR(curve.tan_mtf[k], expected, 0.05) << k;
    EXPECT_NEAR(curve.sag_mtf[k], expected, 0.05) << k;
  }
  // In focus every ray meets one point: 1 at every frequency.
  const auto focused =
      compute_mtf_curves_worker(fixtures::stigmatic_singlet(), {0.0}, {kLambda}, 0, 2);
  for (double v : focused[2].at(0).tan_mtf) EXPECT_GT(v, 0.999);
}

TEST(MtfCurves, GeometricHelpers) {
  const std::vector<double> f = {0.0, 5.0, 10.0};
  // Rays that all land on one point give 1 wherever that point lies: only their spread lowers the
  // curve.
  EXPECT_EQ(geometric_mtf(f, std::vector<double>{0.2, 0.2, 0.2, 0.2}),
            (std::vector<double>{1.0, 1.0, 1.0}));
  // Without rays the result keeps one value per frequency, all 0.
  EXPECT_EQ(geometric_mtf(f, std::vector<double>{}), std::vector<double>(3, 0.0));
  // Two equal spikes 0.1 mm apart: |cos(pi f d)|.
  const auto two = geometric_mtf(f, std::vector<double>{0.0, 0.1});
  // The cosines are 0 at 5 c/mm and -1 at 10 c/mm, so the second case also shows that the modulus
  // is taken.
  EXPECT_NEAR(two[1], std::abs(std::cos(M_PI * 5.0 * 0.1)), 1e-12);
  EXPECT_NEAR(two[2], std::abs(std::cos(M_PI * 10.0 * 0.1)), 1e-12);
}

TEST(MtfCurves, PolychromaticSumsEachWavelengthAtItsOwnCutOff) {
  // A dispersionless perfect singlet at 0.5 and 0.6 um: at frequency f each
  // wavelength contributes the diffraction limit at f lambda F#.
  const auto singlet = fixtures::stigmatic_singlet();
  const auto answer = compute_mtf_curves_worker(singlet, {0.0}, {0.5, 0.6}, 0, 3);
  const MtfCurve& curve = answer[3].at(0);
  ASSERT_EQ(curve.freq_cycles_mm.size(), 65u);
  // The axis follows the primary wavelength, 0.5 um, up to 400 c/mm; 0.6 um already cuts off at
  // 333.3.
  const double cutoff = 1.0 / (0.0005 * 5.0);
  EXPECT_NEAR(curve.freq_cycles_mm[64], cutoff, 1e-9);
  for (std::size_t k : {16u, 32u, 48u}) {
    const double f = curve.freq_cycles_mm[k];
    // Equal weights. At k = 48, f is 300 c/mm, which is 0.75 of one cut-off and 0.9 of the other:
    // (0.144 + 0.037) / 2 = 0.091.
    const double expected = 0.5 * (circular_mtf(f * 0.0005 * 5) + circular_mtf(f * 0.0006 * 5));
    EXPECT_NEAR(curve.tan_mtf[k], expected, 0.006) << k;
    EXPECT_NEAR(curve.sag_mtf[k], expected, 0.006) << k;
  }
  // One wavelength: the fft method's curve (clamped to 1).
  const auto defocused = fixtures::stigmatic_singlet(100.03);
  const auto poly = compute_mtf_curves_worker(defocused, {0.0}, {kLambda}, 0, 3)[3].at(0);
  const auto fft = compute_mtf_curves_worker(defocused, {0.0}, {kLambda}, 0, 0)[0].at(0);
  for (std::size_t k = 0; k < 65; ++k) EXPECT_NEAR(poly.tan_mtf[k], std::min(fft.tan_mtf[k], 1.0), 2e-3);
}

TEST(MtfCurvesCommand, RunsAsATaskAndAnswersSlotsOrRefusesBadKeys) {
  const Command* command = find_command("compute_mtf_curves");
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->runs, Runs::task);
  Json surfaces = Json::array();
  for (const auto& s : fixtures::stigmatic_singlet()) surfaces.push_back(jssurface_to_json(s));
  // Kept as text so that each request below is parsed afresh and differs from the valid one in a
  // single key.
  const std::string text = Json{{"surfaces", surfaces},
                                {"fields", {0.0}},
                                {"wavelengths", {kLambda}},
                                {"primaryWlIdx", 0},
                                {"methodIdx", 2}}
                               .dump();
  NullEventSink sink;
  RunControl control;
  CommandContext context{sink, control};
  const Reply reply = run_command(*command, Json::parse(text), context);
  ASSERT_TRUE(reply.ok) << reply.text;
  const Json answer = Json::parse(reply.text);
  ASSERT_EQ(answer.size(), 4u);
  EXPECT_EQ(answer[2].size(), 1u);
  std::vector<std::string> keys;
  for (const auto& item : answer[2][0].items()) keys.push_back(item.key());
  // Comparing lists checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"freq_cycles_mm", "tan_mtf", "sag_mtf", "dl_mtf",
                                            "undersampled", "traced_grid_size"}));

  Json with_null = Json::parse(text);
  // One null among valid fields refuses the whole request, and the message must name the key.
  with_null["fields"] = Json::parse("[0, null]");
  const Reply refused = run_command(*command, with_null, context);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("'fields'"), std::string::npos);
  Json empty = Json::parse(text);
  empty["fields"] = Json::array();
  // An empty list of fields is not an error: it gives the worker's empty answer.
  EXPECT_EQ(run_command(*command, empty, context).text, "[]");
}

}  // namespace
}  // namespace kestrum
