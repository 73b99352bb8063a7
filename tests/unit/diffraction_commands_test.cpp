#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "diffraction/huygens_psf.hpp"
#include "diffraction/mtf_curves.hpp"
#include "diffraction/through_focus.hpp"
#include "diffraction/wavefront_map.hpp"
#include "fixtures_diffraction.hpp"
#include "router/command.hpp"
#include "router/diffraction_json.hpp"
#include "router/surface_json.hpp"

namespace kestrum {
namespace diffraction_commands_test {

constexpr double kLambda = 0.5876;

Json surfaces_json(const std::vector<lumic::JsSurface>& surfaces) {
  Json list = Json::array();
  for (const auto& s : surfaces) list.push_back(jssurface_to_json(s));
  return list;
}

Reply invoke(const char* name, const Json& args) {
  const Command* command = find_command(name);
  EXPECT_NE(command, nullptr) << name;
  NullEventSink sink;
  RunControl control;
  CommandContext context{sink, control};
  // Through text, as a request arrives (non-negative integers parse as unsigned).
  return run_command(*command, Json::parse(args.dump()), context);
}

Json invoke_ok(const char* name, const Json& args) {
  const Reply reply = invoke(name, args);
  EXPECT_TRUE(reply.ok) << reply.text;
  return reply.ok ? Json::parse(reply.text) : Json();
}

// The PSF of an answer the test expects to be given, or an empty one.
lumic::HuygensPsf answered(std::variant<lumic::HuygensPsf, std::string> psf) {
  if (auto* refusal = std::get_if<std::string>(&psf)) {
    ADD_FAILURE() << *refusal;
    return {};
  }
  return std::get<lumic::HuygensPsf>(std::move(psf));
}

Json wavefront_args(const std::vector<lumic::JsSurface>& surfaces, Json grid, Json fno = 5.0) {
  return Json{{"surfaces", surfaces_json(surfaces)}, {"fieldAngle", 0.0},
              {"wavelength", kLambda}, {"gridSize", grid}, {"fNumber", fno}};
}

TEST(WavefrontMapCommand, AnswersNineteenKeysInOrderWithNullsOutsideThePupil) {
  // The grid asked for is the grid answered: 128, resolved as it stands.
  const Json answer = invoke_ok("wavefront_map", wavefront_args(fixtures::stigmatic_singlet(), 128));
  std::vector<std::string> keys;
  for (const auto& item : answer.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "opd_grid", "x_norm", "y_norm", "grid_size", "traced_grid_size", "opd_rms",
                      "opd_pv", "strehl", "undersampled", "wavelength", "zernike_coefficients",
                      "zernike_names", "sag_mtf", "tan_mtf", "dl_mtf", "freq_cycles_mm", "cutoff",
                      "psf", "psf_size"}));
  EXPECT_EQ(answer["grid_size"], 128);
  EXPECT_EQ(answer["traced_grid_size"], 128);
  EXPECT_EQ(answer["opd_grid"].size(), 128u * 128u);
  EXPECT_TRUE(answer["opd_grid"][0].is_null());
  EXPECT_TRUE(answer["opd_grid"][64 * 128 + 64].is_number());
  EXPECT_EQ(answer["x_norm"], answer["y_norm"]);
  for (const char* key : {"sag_mtf", "tan_mtf", "dl_mtf", "freq_cycles_mm"})
    EXPECT_EQ(answer[key].size(), 129u) << key;
  EXPECT_EQ(answer["psf"].size(), 128u * 128u);
  EXPECT_EQ(answer["psf_size"], 128);
  EXPECT_EQ(answer["zernike_names"][1], "tilt_y");
  EXPECT_NEAR(answer["cutoff"].get<double>(), 340.368, 1e-3);
}

TEST(WavefrontMapCommand, ClampsGridAndReplacesBadFNumber) {
  const auto singlet = fixtures::stigmatic_singlet();
  const struct {
    int grid;
    double fno;
    int expected_grid;
    double cutoff;
  } cases[] = {{0, 5.0, 16, 340.368}, {10, 5.0, 16, 340.368}, {32, 5.0, 32, 340.368},
               {16, 0.0, 16, 212.730}, {16, -4.0, 16, 212.730}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grid);
    const WavefrontMap map = wavefront_map(singlet, 0.0, kLambda, c.grid, c.fno);
    EXPECT_EQ(map.grid_size, static_cast<std::size_t>(c.expected_grid));
    EXPECT_NEAR(map.cutoff, c.cutoff, 1e-3);
  }
}

TEST(WavefrontMapCommand, StopOfZeroRadiusSendsEveryRayAlongTheAxis) {
  auto design = fixtures::stigmatic_singlet(100.03);
  design[0].sd = 0.0;
  const WavefrontMap map = wavefront_map(design, 0.0, kLambda, 16, 5.0);
  std::size_t finite = 0;
  for (double w : map.opd_grid)
    if (std::isfinite(w)) {
      ++finite;
      EXPECT_EQ(w, 0.0);
    }
  EXPECT_EQ(finite, 172u);
  EXPECT_EQ(map.opd_rms, 0.0);
  EXPECT_EQ(map.strehl, 1.0);
}

TEST(WavefrontMapCommand, DefocusedSingletMtfIsRoundAndBelowTheLimit) {
  // 0.03 mm of defocus: rotationally symmetric, so both MTF curves agree.
  const WavefrontMap map = wavefront_map(fixtures::stigmatic_singlet(100.03), 0.0, kLambda, 64, 5.0);
  const double expected[3] = {0.5772, 0.2887, 0.1225};
  for (int i = 0; i < 3; ++i) {
    const std::size_t k = 16 * (i + 1);
    EXPECT_NEAR(map.tan_mtf[k], expected[i], 0.006) << k;
    EXPECT_NEAR(map.sag_mtf[k], expected[i], 0.006) << k;
  }
  // Pure defocus, P-V W = 0.2469 waves: (sin(pi W) / (pi W))^2.
  EXPECT_NEAR(map.strehl, 0.8152, 0.003);
  EXPECT_FALSE(map.undersampled);
}

TEST(WavefrontMapCommand, EmptyDesignAnswersNoDataWithStrehlZero) {
  const Json answer = invoke_ok("wavefront_map", wavefront_args({}, 64));
  EXPECT_TRUE(answer["opd_grid"].empty());
  EXPECT_TRUE(answer["psf"].empty());
  EXPECT_EQ(answer["grid_size"], 0);
  EXPECT_EQ(answer["strehl"], 0.0);
  EXPECT_EQ(answer["zernike_coefficients"], Json(std::vector<double>(11, 0.0)));
  EXPECT_EQ(answer["zernike_names"].size(), 11u);
  EXPECT_EQ(answer["wavelength"], kLambda);
  EXPECT_EQ(answer["cutoff"], 0.0);
  // A wavelength that is not positive answers the stand-in that was used.
  auto args = wavefront_args(fixtures::stigmatic_singlet(), 16);
  args["wavelength"] = -0.5;
  EXPECT_EQ(invoke_ok("wavefront_map", args)["wavelength"], 0.5876);
}

// Without an F-number the map is the one the two-step request gives: the
// paraxial answer's F-number sent back, as the page did before it sent every
// request of a refresh at once.
TEST(WavefrontMapCommand, WithoutAnFNumberUsesTheParaxialAnswersOne) {
  const auto singlet = fixtures::stigmatic_singlet();
  const Json paraxial =
      invoke_ok("paraxial_analysis", Json{{"surfaces", surfaces_json(singlet)}, {"wavelength", kLambda}});
  const double fno = paraxial["fno"].get<double>();
  ASSERT_TRUE(std::isfinite(fno));
  const Reply two_step = invoke("wavefront_map", wavefront_args(singlet, 32, fno));
  auto absent = wavefront_args(singlet, 32);
  absent.erase("fNumber");
  for (const Json& args : {wavefront_args(singlet, 32, nullptr), absent}) {
    const Reply one_step = invoke("wavefront_map", args);
    ASSERT_TRUE(one_step.ok) << one_step.text;
    EXPECT_EQ(one_step.text, two_step.text);
  }
  // The cutoff 1 / (F λ) of the paraxial F-number.
  EXPECT_NEAR(Json::parse(two_step.text)["cutoff"].get<double>(), 1.0 / (fno * kLambda * 1e-3), 1e-9);
  // An afocal design (a plane-parallel plate: no focal length, so no
  // paraxial F-number) falls back to 8: cutoff 1 / (8 λ).
  lumic::JsSurface front;
  front.radius = std::nullopt;
  front.thick = 5.0;
  front.glass = "N-BK7";
  front.sd = 5.0;
  front.isSto = true;
  lumic::JsSurface back = front;
  back.thick = 20.0;
  back.glass = "";
  back.isSto = false;
  lumic::JsSurface image = back;
  image.thick = 0.0;
  image.isImg = true;
  const std::vector<lumic::JsSurface> plate{front, back, image};
  const Json afocal = invoke_ok("wavefront_map", wavefront_args(plate, 16, nullptr));
  EXPECT_NEAR(afocal["cutoff"].get<double>(), 1.0 / (8.0 * kLambda * 1e-3), 1e-9);
}

TEST(DiffractionCommands, RefuseUnboundableGridSizesNamingKeyAndCommand) {
  const auto singlet = fixtures::stigmatic_singlet();
  const Reply negative = invoke("wavefront_map", wavefront_args(singlet, -1));
  EXPECT_FALSE(negative.ok);
  EXPECT_EQ(negative.text,
            "invalid args for command 'wavefront_map', key 'gridSize': invalid value -1, expected "
            "an unsigned integer");
  const Reply fraction = invoke("huygens_psf", Json{{"opdGrid", Json::array()},
                                                    {"gridSize", 2.5},
                                                    {"fNumber", 5.0},
                                                    {"eflMm", 100.0},
                                                    {"wavelength", kLambda}});
  EXPECT_FALSE(fraction.ok);
  EXPECT_NE(fraction.text.find("'huygens_psf'"), std::string::npos);
  EXPECT_NE(fraction.text.find("'gridSize'"), std::string::npos);
}

TEST(HuygensPsfCommand, AcceptsNullsClampsTheGridAndKeepsKeyOrder) {
  // The OPD grid of a wavefront answer, nulls and all, goes back unchanged.
  const Json wavefront = invoke_ok("wavefront_map", wavefront_args(fixtures::stigmatic_singlet(), 16));
  const Json answer = invoke_ok("huygens_psf", Json{{"opdGrid", wavefront["opd_grid"]},
                                                    {"gridSize", 16},
                                                    {"fNumber", 5.0},
                                                    {"eflMm", 100.0},
                                                    {"wavelength", kLambda}});
  std::vector<std::string> keys;
  for (const auto& item : answer.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"psf", "psf_size", "pixel_size_um", "strehl", "undersampled"}));
  EXPECT_EQ(answer["psf_size"], 16);
  EXPECT_NEAR(answer["strehl"].get<double>(), 1.0, 1e-6);
  EXPECT_EQ(answer["undersampled"], false);

  // The side used: gridSize clamped to 8 ... 128.
  const auto nulls = [](std::size_t count) { return std::vector<std::optional<double>>(count); };
  EXPECT_EQ(answered(huygens_psf(nulls(64), 4, 5.0, 100.0, kLambda)).psf_size, 8u);
  EXPECT_EQ(answered(huygens_psf(nulls(100 * 100), 100, 5.0, 100.0, kLambda)).psf_size, 100u);
  EXPECT_EQ(answered(huygens_psf(nulls(128 * 128), 1000, 5.0, 100.0, kLambda)).psf_size, kLargestMapGrid);
  // A grid whose neighbours differ by more than half a wave says so.
  std::vector<std::optional<double>> ramp(64);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.6 * static_cast<double>(i % 8);
  EXPECT_TRUE(answered(huygens_psf(ramp, 8, 5.0, 100.0, kLambda)).undersampled);
  const auto dark = answered(huygens_psf(nulls(64), 8, 5.0, 100.0, kLambda));
  EXPECT_EQ(dark.strehl, 0.0);
  EXPECT_EQ(dark.psf, std::vector<double>(64, 0.0));
  // Bad F-number, EFL and wavelength take their stand-ins: 8, 50 mm, 0.5876 um.
  EXPECT_NEAR(answered(huygens_psf(nulls(64), 8, -1.0, 0.0, -2.0)).pixel_size_um, 1.1752, 1e-4);
}

// An OPD grid whose length is not the square of the side used would put its
// samples on the wrong pupil points (a 128 x 128 map read as 64 x 64 takes its
// first 32 rows for the whole pupil): refused, saying what it holds and what
// the side needs. Lists longer than the largest map are refused as they are
// bound, before any value is read.
TEST(HuygensPsfCommand, RefusesAGridOfTheWrongLength) {
  const struct {
    std::size_t values;
    std::uint64_t grid_size;
    std::string text;
  } cases[] = {
      {128 * 128, 64, "opdGrid holds 16384 values, but gridSize 64 needs 4096 (64 x 64)"},
      {64 * 64, 128, "opdGrid holds 4096 values, but gridSize 128 needs 16384 (128 x 128)"},
      {0, 16, "opdGrid holds 0 values, but gridSize 16 needs 256 (16 x 16)"},
      {255, 16, "opdGrid holds 255 values, but gridSize 16 needs 256 (16 x 16)"},
      {16, 4, "opdGrid holds 16 values, but gridSize 4 (a grid of 8) needs 64 (8 x 8)"},
      {100, 1000, "opdGrid holds 100 values, but gridSize 1000 (a grid of 128) needs 16384 (128 x 128)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json args{{"opdGrid", Json(std::vector<double>(c.values, 0.1))},
              {"gridSize", c.grid_size},
              {"fNumber", 5.0},
              {"eflMm", 50.0},
              {"wavelength", kLambda}};
    const Reply reply = invoke("huygens_psf", args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, c.text);
  }
  Json longest{{"opdGrid", Json(std::vector<double>(kLargestOpdGrid + 1, 0.1))},
               {"gridSize", 128},
               {"fNumber", 5.0},
               {"eflMm", 50.0},
               {"wavelength", kLambda}};
  const Reply too_long = invoke("huygens_psf", longest);
  EXPECT_FALSE(too_long.ok);
  EXPECT_EQ(too_long.text,
            "invalid args for command 'huygens_psf', key 'opdGrid': 16385 elements, at most 16384 allowed");
}

TEST(DiffractionCommands, ExtremeInputsAnswerWithoutFailing) {
  // Values a hand-edited design file can carry: the answers keep their shape.
  auto huge_stop = fixtures::stigmatic_singlet();
  huge_stop[0].sd = 1e300;
  auto grazing = fixtures::stigmatic_singlet();
  const struct {
    std::vector<lumic::JsSurface> surfaces;
    double field, wavelength, fno;
  } cases[] = {{huge_stop, 0.0, kLambda, 5.0},   {grazing, 90.0, kLambda, 5.0},
               {grazing, -1e300, kLambda, 5.0}, {grazing, 3.0, 1e-300, 1e-300},
               {grazing, 3.0, 1e300, 1e300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const WavefrontMap map = wavefront_map(c.surfaces, c.field, c.wavelength, 16, c.fno);
    EXPECT_EQ(map.opd_grid.size(), 256u);
    EXPECT_EQ(map.sag_mtf.size(), 17u);
    EXPECT_TRUE(map.strehl >= 0.0 && map.strehl <= 1.0);
    EXPECT_TRUE(resolve(to_json(map)).ok);
    const auto focus = through_focus_mtf(c.surfaces, c.field, c.wavelength, 50.0, 0.2, 5, 8, c.fno);
    EXPECT_EQ(focus.mtf_tangential.size(), 5u);
    EXPECT_TRUE(resolve(to_json(focus)).ok);
    const auto huygens = answered(huygens_psf(std::vector<std::optional<double>>(64, 0.5), 8, c.fno, 1e300,
                                              c.wavelength));
    EXPECT_EQ(huygens.psf.size(), 64u);
  }
}

// A wavefront too steep for the grid asked is traced on a finer one; only one
// too steep even for 512 samples is flagged, in every answer drawn from it.
// The geometric MTF, which reads no wavefront, is never flagged.
TEST(DiffractionCommands, SteepWavefrontsAreTracedFinerOrFlagged) {
  auto steeper = fixtures::cooke_triplet();
  steeper[1].thick = 8.5;  // about a wave across two samples of 64
  auto far = fixtures::cooke_triplet();
  far[5].thick = 60.0;  // 18 mm behind the focus: some 160 waves of defocus
  const struct {
    std::vector<lumic::JsSurface> surfaces;
    bool finer, undersampled;
  } cases[] = {{fixtures::cooke_triplet(), false, false}, {steeper, true, false}, {far, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.finer << c.undersampled);
    Json args = wavefront_args(c.surfaces, 64);
    args["wavelength"] = 0.55;
    const Json map = invoke_ok("wavefront_map", args);
    EXPECT_EQ(map["undersampled"], c.undersampled);
    const std::size_t traced = map["traced_grid_size"].get<std::size_t>();
    EXPECT_EQ(traced > 64, c.finer);
    EXPECT_EQ((traced - 1) % 63, 0u);  // every sample of the map is one of it
    // The curves and the PSF window keep the grid asked for, whatever was
    // traced: every field's MTF shares one frequency axis.
    EXPECT_EQ(map["sag_mtf"].size(), 65u);
    EXPECT_EQ(map["psf_size"], 64);
    for (std::uint64_t method : {0u, 1u, 2u, 3u}) {
      const auto answer = compute_mtf_curves_worker(c.surfaces, {0.0}, {0.48, 0.55, 0.65}, 1, method);
      EXPECT_EQ(answer[method].at(0).undersampled, c.undersampled && method != 2) << method;
      if (method == 0 || method == 1) {
        EXPECT_EQ(answer[method].at(0).traced_grid_size > 64, c.finer) << method;
      }
    }
    const Json curves = Json::parse(to_json(compute_mtf_curves_worker(c.surfaces, {0.0}, {0.55}, 0, 0)).text);
    EXPECT_EQ(curves[0][0]["undersampled"], c.undersampled);
    const Json focus = invoke_ok("through_focus_mtf", Json{{"surfaces", surfaces_json(c.surfaces)},
                                                           {"fieldAngle", 0.0},
                                                           {"wavelength", 0.55},
                                                           {"targetFrequency", 30.0},
                                                           {"defocusRange", 0.05},
                                                           {"nSteps", 5},
                                                           {"gridSize", 64},
                                                           {"fNumber", 5.0}});
    EXPECT_EQ(focus["undersampled"], c.undersampled);
    EXPECT_EQ(focus["traced_grid_size"].get<std::size_t>() > 64, c.finer);
  }
}

TEST(DiffractionCommands, LaterCommandsAreRegistered) {
  const Command* curves = find_command("compute_mtf_curves");
  ASSERT_NE(curves, nullptr);
  EXPECT_EQ(curves->runs, Runs::task);
  ASSERT_NE(find_command("through_focus_mtf"), nullptr);
}

}  // namespace
}  // namespace kestrum
