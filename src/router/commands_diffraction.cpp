#include <exception>
#include <optional>

#include "diffraction/huygens_psf.hpp"
#include "diffraction/mtf_curves.hpp"
#include "diffraction/through_focus.hpp"
#include "diffraction/field_wavefront.hpp"
#include "diffraction/wavefront_map.hpp"
#include "router/args.hpp"
#include "router/command_areas.hpp"
#include "router/design_args.hpp"
#include "router/diffraction_json.hpp"

namespace kestrum {

void add_diffraction_commands(std::vector<Command>& table) {
  table.push_back({"wavefront_map", Runs::main_thread, [](const RequestArgs& args, CommandContext&) {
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
                         given ? *given : design_f_number(surfaces, mode, wavelength);
                     return resolve(to_json(
                         wavefront_map(surfaces, field, wavelength, grid_size, f_number, mode)));
                   }});
  table.push_back({"huygens_psf", Runs::main_thread, [](const RequestArgs& args, CommandContext& context) {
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
                     return resolve(to_json(
                         huygens_psf(opd_grid, grid_size, f_number, efl_mm, wavelength, &context.run)));
                   }});
  table.push_back({"through_focus_mtf", Runs::main_thread, [](const RequestArgs& args, CommandContext& context) {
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
                   }});
  // A task command: the router runs this handler on the task pool.
  table.push_back({"compute_mtf_curves", Runs::task, [](const RequestArgs& args, CommandContext& context) {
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
                   }});
}

}  // namespace kestrum
