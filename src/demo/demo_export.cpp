/*
 * Runs a fixed set of analyses on each demo design and stores every result as a JSON file in a
 * folder named after the design. run_demo_export sets up the process and turns exceptions into an
 * exit status, export_demo_data loops over the designs, and export_design computes the results and
 * passes them to a DesignWriter. Progress lines and timings travel down as references, so a caller
 * of export_demo_data can supply its own. A failure travels back up as an exception and stops the
 * run at once.
 */
#include "demo/demo_export.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <span>
#include <system_error>

#include <tbb/global_control.h>

#include "analysis/chromatic.hpp"
#include "analysis/distortion.hpp"
#include "analysis/paraxial_analysis.hpp"
#include "analysis/prescription_trace.hpp"
#include "analysis/ray_fan.hpp"
#include "analysis/seidel.hpp"
#include "analysis/spot_diagram.hpp"
#include "analysis/vignetting.hpp"
#include "demo/demo_presets.hpp"
#include "diffraction/through_focus.hpp"
#include "diffraction/wavefront_map.hpp"
#include "files/file_commands.hpp"
#include "router/analysis_json.hpp"
#include "router/diffraction_json.hpp"
#include "router/json.hpp"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes each line straight to file descriptor 1, so a closed pipe or a full
// disk shows up at the line that met it.
class StdoutLines final : public ProgressLines {
 public:
  // One write call may accept only part of the text, so the loop advances through the buffer until
  // nothing is left. The newline is appended first so that text and line end go out together.
  void line(std::string_view text) override {
    std::string whole(text);
    whole.push_back('\n');
    const char* data = whole.data();
    std::size_t left = whole.size();
    while (left > 0) {
      const ssize_t n = ::write(STDOUT_FILENO, data, left);
      // A signal interrupted the call before any byte was written, so the same bytes are tried
      // again.
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 counts as a failure too, since retrying it could loop forever. errno is
      // consulted only for negative results, where write has set it.
      if (n <= 0) {
        throw ExportFailure("write to standard output: " +
                            (n < 0 ? os_error(errno).message : std::string(kShortWriteText)));
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
};

// Writes one design's files through the atomic routine the file commands
// use, and reports each one on the progress lines.
class DesignWriter {
 public:
  // Only the folder is owned; `out` and `timings` are kept as references and must outlive the
  // writer.
  DesignWriter(std::filesystem::path folder, ProgressLines& out, ExportTimings& timings)
      : folder_(std::move(folder)), out_(out), timings_(timings) {}

  // `build` answers the file's JSON value; building and writing it as text
  // count as JSON time.
  template <class BuildJson>
  void write(const char* file_name, BuildJson&& build) {
    auto start = Clock::now();
    std::string text;
    // Errors from building the value and from writing it as text are both rethrown with the file
    // name, which the original exception would not carry.
    try {
      text = write_json(build());
    } catch (const std::exception& e) {
      throw ExportFailure(std::string("serialise ") + file_name + ": " + e.what());
    }
    timings_.json += seconds_since(start);

    // The clock restarts here so that serialising is not counted again as file time.
    start = Clock::now();
    const std::filesystem::path path = folder_ / file_name;
    // The span only views `text`, which stays alive until the write has returned. The progress
    // line further down is reached only when no error came back.
    if (auto error = atomic_write(path.string(), std::as_bytes(std::span(text.data(), text.size())))) {
      throw ExportFailure("write " + path.string() + ": " + error->message);
    }
    timings_.files += seconds_since(start);
    out_.line(std::string("  -> ") + file_name);
  }

 private:
  std::filesystem::path folder_;
  ProgressLines& out_;
  ExportTimings& timings_;
};

// The largest field value, never below 0; a NaN never wins.
double largest_field(const std::vector<double>& fields) {
  double largest = 0.0;
  for (double f : fields) {
    if (f > largest) largest = f;
  }
  return largest;
}

Json meta_json(const DemoPreset& design, double fno) {
  Json meta = Json::object();
  Json fields = Json::array();
  for (double f : design.fields) fields.push_back(f);
  Json wavelengths = Json::array();
  // Converts micrometres to whole nanometres, rounding to the nearest: 0.58756 becomes 588 and
  // 0.48613 becomes 486.
  for (double w : design.wavelengths) wavelengths.push_back(static_cast<std::int64_t>(std::llround(w * 1000.0)));
  meta["fields"] = std::move(fields);
  meta["fno"] = fno;
  meta["primaryWavelength"] = static_cast<std::uint64_t>(design.primary_index);
  meta["wavelengths"] = std::move(wavelengths);
  return meta;
}

void export_design(const DemoPreset& design, const std::filesystem::path& root, ProgressLines& out,
                   ExportTimings& timings) {
  const std::string rule(50, '=');
  out.line("");
  out.line(rule);
  out.line("Computing: " + design.name);
  out.line(rule);

  const std::filesystem::path folder = root / design.name;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The error_code overload lets a failure leave as an ExportFailure with its own message. A
  // folder that already exists is not an error, so the export can be repeated into the same place.
  if (ec) throw ExportFailure("create output dir: " + os_error(ec.value()).message);

  // at() throws on a primary index outside the list, which ends the export instead of reading past
  // the end.
  const double wavelength = design.wavelengths.at(design.primary_index);
  const double max_field = largest_field(design.fields);
  const ParaxialResult paraxial = paraxial_analysis(design.surfaces, wavelength);
  // An infinite or NaN f-number is replaced by 8 for the wavefront maps, the through-focus curve
  // and the metadata. The paraxial file is still written from the unmodified result.
  const double fno = std::isfinite(paraxial.fno) ? paraxial.fno : 8.0;

  DesignWriter writer(folder, out, timings);
  const auto& s = design.surfaces;
  const auto& fields = design.fields;
  const auto& wavelengths = design.wavelengths;
  const FieldMode angles;
  // Left empty on purpose of its type: spot_diagram reads an absent name as "hexapolar", so the
  // 100 passed below is held to 10 rings.
  const std::optional<std::string> hexapolar;

  // Each analysis is computed before its write call, so its time lands in the total only. The
  // lambdas do nothing but convert a finished result, which is what the JSON time should cover.
  const PrescriptionTrace trace = trace_prescription(s, fields, wavelength, 9, angles);
  writer.write("trace_prescription.json", [&] { return to_json(trace); });
  writer.write("paraxial_analysis.json", [&] { return to_json(paraxial); });
  const SpotResult spots =
      spot_diagram(s, fields, wavelengths, 100, angles, hexapolar);
  writer.write("spot_diagram.json", [&] { return to_json(spots); });
  const RayFanResult fans = ray_fan(s, fields, wavelengths, 41, angles);
  writer.write("ray_fan.json", [&] { return to_json(fans); });

  // The maps of all fields are gathered in field order and go into one file. Each map is announced
  // before it is computed.
  std::vector<WavefrontMap> wavefronts;
  wavefronts.reserve(fields.size());
  for (double field : fields) {
    out.line("  wavefront_map field " + field_label(field) + "\u00B0...");
    wavefronts.push_back(wavefront_map(s, field, wavelength, 32, fno));
  }
  writer.write("wavefront_map.json", [&] { return json_text(wavefronts); });

  const ChromaticResult chromatic = chromatic_aberration(s, fields, 60);
  writer.write("chromatic_aberration.json", [&] { return to_json(chromatic); });
  // This analysis and the two after it take the largest field instead of the list; for fields 0,
  // 14 and 20 that is 20.
  const SeidelResult seidel = seidel_aberrations(s, max_field, wavelength);
  writer.write("seidel_aberrations.json", [&] { return to_json(seidel); });
  const DistortionResult distortion = distortion_curve(s, max_field, wavelength, 21);
  writer.write("distortion_curve.json", [&] { return to_json(distortion); });
  const VignettingResult vignetting = vignetting_map(s, max_field, wavelength, 200, 21);
  writer.write("vignetting_map.json", [&] { return to_json(vignetting); });
  const ThroughFocusResult focus = through_focus_mtf(s, 0.0, wavelength, 50.0, 0.2, 21, 16, fno);
  writer.write("through_focus_mtf.json", [&] { return to_json(focus); });
  // Comes last, so in a fresh folder its presence shows that the design's other files were
  // written.
  writer.write("_meta.json", [&] { return meta_json(design, fno); });
}

}  // namespace

// Without a precision argument to_chars gives the fewest digits that read back as the same double:
// 14.0 becomes "14" and 3.5 stays "3.5".
std::string field_label(double value) {
  char buffer[400];  // room for the longest positional double
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (result.ec != std::errc{}) return "?";
  return std::string(buffer, result.ptr);
}

void export_demo_data(const std::string& dir, ProgressLines& out, ExportTimings* timings) {
  ExportTimings local;
  // Gives the code below a timings object even when the caller wants none. Times are added to what
  // it already holds, so a reused object accumulates over several exports.
  ExportTimings& spent = timings != nullptr ? *timings : local;
  const auto start = Clock::now();
  const std::filesystem::path root(dir);
  // An exception leaves the loop at once: files already written stay on disk, and the total below
  // is not updated.
  for (const DemoPreset& design : demo_presets()) export_design(design, root, out, spent);
  out.line("");
  out.line("");
  out.line("All presets computed successfully.");
  spent.total += seconds_since(start);
}

int run_demo_export(const std::optional<std::string>& dir) {
  // A reader that goes away must end the run with a message, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // The export runs on the calling thread alone.
  const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  // With SIGPIPE ignored, writing to a closed pipe returns an error, which this class turns into
  // an ExportFailure for the handler below.
  StdoutLines out;
  try {
    export_demo_data(dir.value_or("../ui/demo-data"), out);
    return 0;
  } catch (const ExportFailure& failure) {
    // This handler has to precede the one for std::exception, which would also match an
    // ExportFailure and add the generic prefix.
    std::fprintf(stderr, "%s\n", failure.what());
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "demo export failed: %s\n", failure.what());
  }
  return 101;
}

}  // namespace kestrum
