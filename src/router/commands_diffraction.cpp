#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "diffraction/huygens_psf.hpp"
#include "diffraction/mtf_curves.hpp"
#include "diffraction/through_focus.hpp"
#include "diffraction/field_wavefront.hpp"
#include "diffraction/wavefront_map.hpp"
#include "router/args.hpp"
#include "router/command_areas.hpp"
#include "router/design_args.hpp"
#include "router/diffraction_json.hpp"
#include "router/work_budget.hpp"
#include "lumic/bundle.hpp"
#include "lumic/huygens.hpp"
#include "lumic/psf_mtf.hpp"
#include "lumic/trace.hpp"
#include "lumic/wavefront.hpp"

namespace kestrum {
namespace {

// Glass lookups of a diffraction command: its system, and the paraxial
// analysis of the F-number it may take from the design.
constexpr double kDiffractionLookups = 7.0;
// Traces of a wavefront besides its grid's: the chief ray's.
constexpr double kWavefrontChiefTraces = 2.0;

// One wavefront over an n x n pupil grid: its rays traced a chunk at a time,
// each with its records and optical path, and the chief ray.
double wavefront_work(const UnboundArgs& in, std::size_t n) {
  const double rays = static_cast<double>(n * n);
  const auto chunk_rays = lumic::wavefront_chunk_rays(static_cast<std::size_t>(in.surface_count()));
  const double chunks = std::ceil(rays / static_cast<double>(chunk_rays));
  return rays * (in.ray_work() + lumic::kPathWork * in.surface_count()) +
         chunks * lumic::kTraceSetupWork * in.surface_count() + kWavefrontChiefTraces * bundle_work(in, 1.0);
}

// A wavefront asked for on an n x n grid: traced there, and where that grid
// aliases its phase traced again, at most as finely as the engine traces.
double resolved_wavefront_work(const UnboundArgs& in, std::size_t n) {
  const std::size_t finest = lumic::finest_resolved_grid(n);
  return wavefront_work(in, n) + (finest > n ? wavefront_work(in, finest) : 0.0);
}

WorkEstimate mtf_curves_work(const UnboundArgs& in) {
  const std::size_t traced = lumic::finest_resolved_grid(kMtfGrid);
  const double wavefront = resolved_wavefront_work(in, kMtfGrid);
  // The Huygens image: pixels of lambda F# / 4, as many as the traced grid's padded array.
  const std::size_t side = std::max(kMtfPadded, 4 * traced);
  double field = 0.0;
  switch (static_cast<MtfMethod>(std::min(in.count("methodIdx", 0), 4.0))) {
    case MtfMethod::fft: field = wavefront + lumic::psf_mtf_work(traced, 4); break;
    case MtfMethod::huygens: field = wavefront + lumic::huygens_work(traced, side) + lumic::fft_work(side); break;
    case MtfMethod::geometric:
      field = bundle_work(in, static_cast<double>(lumic::pupil_points("polar", kMtfGeometricRays).x.size()));
      break;
    case MtfMethod::polychromatic:
      field = in.length("wavelengths") * (wavefront + lumic::psf_mtf_work(traced, 4));
      break;
    default: return {};  // no method: nothing computed
  }
  return {in.length("fields") * field + kDiffractionLookups * in.glass_work()};
}

}  // namespace

void add_diffraction_commands(std::vector<Command>& table) {
  table.push_back({.name = "wavefront_map", .handler = [](const RequestArgs& args, CommandContext& context) {
                     const ArgReader in(args, "wavefront_map");
                     auto surfaces = in.surfaces();
                     const double field = in.number("fieldAngle");
                     const double wavelength = in.number("wavelength");
                     const auto grid_size = in.unsigned_int("gridSize");
                     const FieldMode mode = bind_field_mode(in);
                     // Without an F-number the map takes the design's own: the one
                     // `paraxial_analysis` answers for the same surfaces, wavelength
                     // and object. The page's refresh then need not wait for that
                     // answer before it asks for the maps.
                     const std::optional<double> given = in.optional_number("fNumber");
                     const double f_number =
                         given ? *given : design_f_number(surfaces, mode, wavelength, &context.run);
                     return resolve(to_json(wavefront_map(surfaces, field, wavelength, grid_size,
                                                          f_number, mode, &context.run)));
                   },
                   .estimate = [](const UnboundArgs& in) {
                     // The transforms of the traced grid, and the answer's grids: OPD
                     // and pupil coordinates of the map, the PSF window of the grid asked for.
                     const std::size_t n = wavefront_grid_size(in.whole("gridSize"));
                     const std::size_t traced = lumic::finest_resolved_grid(n);
                     const auto map = static_cast<double>(std::min(traced, std::max(n, kLargestMapGrid)));
                     return WorkEstimate{resolved_wavefront_work(in, n) + lumic::psf_mtf_work(traced, 4) +
                                         (3.0 * map * map + static_cast<double>(n * n)) * kAnswerNumberWork +
                                         kDiffractionLookups * in.glass_work()};
                   },
                   .fewer = "surfaces"});
  table.push_back({.name = "huygens_psf", .handler = [](const RequestArgs& args, CommandContext& context) {
                     const ArgReader in(args, "huygens_psf");
                     // The grid's samples are pupil points in either field mode: the
                     // field keys are read (so a bad one is refused alike) and change
                     // nothing here.
                     bind_field_mode(in);
                     const auto opd_grid = in.numbers_or_nulls("opdGrid");
                     const auto grid_size = in.unsigned_int("gridSize");
                     const double f_number = in.number("fNumber");
                     const double efl_mm = in.number("eflMm");
                     const double wavelength = in.number("wavelength");
                     auto psf = huygens_psf(opd_grid, grid_size, f_number, efl_mm, wavelength, &context.run);
                     if (auto* refusal = std::get_if<std::string>(&psf)) return reject(std::move(*refusal));
                     return resolve(to_json(std::get<lumic::HuygensPsf>(psf)));
                   },
                   .estimate = [](const UnboundArgs& in) {
                     const std::size_t n = huygens_grid_size(in.whole("gridSize"));
                     return WorkEstimate{lumic::huygens_work(n, n)};
                   },
                   .fewer = "grid points"});
  // A task: a step whose grid aliases its phase is traced finer (up to 512 x
  // 512, sixty-one times over), a long run the command thread must not wait
  // behind.
  table.push_back({.name = "through_focus_mtf", .runs = Runs::task,
                   .handler = [](const RequestArgs& args, CommandContext& context) {
                     const ArgReader in(args, "through_focus_mtf");
                     auto surfaces = in.surfaces();
                     const double field = in.number("fieldAngle");
                     const double wavelength = in.number("wavelength");
                     const double target_frequency = in.number("targetFrequency");
                     const double defocus_range = in.number("defocusRange");
                     const auto n_steps = in.unsigned_int("nSteps");
                     const auto grid_size = in.unsigned_int("gridSize");
                     const double f_number = in.number("fNumber");
                     const FieldMode mode = bind_field_mode(in);
                     return resolve(to_json(through_focus_mtf(surfaces, field, wavelength,
                                                              target_frequency, defocus_range,
                                                              n_steps, grid_size, f_number, mode,
                                                              &context.run)));
                   },
                   .estimate = [](const UnboundArgs& in) {
                     const std::size_t n = through_focus_grid_size(in.whole("gridSize"));
                     const double steps = static_cast<double>(through_focus_step_count(in.whole("nSteps")));
                     return WorkEstimate{steps * (resolved_wavefront_work(in, n) +
                                                  lumic::psf_mtf_work(lumic::finest_resolved_grid(n), 4)) +
                                         in.glass_work()};
                   },
                   .fewer = "steps or surfaces",
                   .repeat_shares_answer = true});
  // A task command: the router runs this handler on the task pool.
  table.push_back({.name = "compute_mtf_curves", .runs = Runs::task,
                   .handler = [](const RequestArgs& args, CommandContext& context) {
                     const ArgReader in(args, "compute_mtf_curves");
                     auto surfaces = in.surfaces();
                     auto fields = in.numbers("fields");
                     auto wavelengths = in.numbers("wavelengths");
                     const auto primary = in.unsigned_int("primaryWlIdx");
                     const auto method = in.unsigned_int("methodIdx");
                     const FieldMode mode = bind_field_mode(in);
                     MtfCurvesAnswer answer;
                     try {
                       answer = compute_mtf_curves_worker(surfaces, fields, wavelengths, primary,
                                                          method, mode, &context.run);
                     } catch (const RunStopped&) {
                       throw;  // rejected as every stopped command is
                     } catch (const std::exception&) {
                       answer.clear();  // a failed computation answers the empty list
                     }
                     return resolve(to_json(answer));
                   },
                   .estimate = mtf_curves_work,
                   .fewer = "fields, wavelengths or surfaces",
                   .repeat_shares_answer = true});
}

}  // namespace kestrum
