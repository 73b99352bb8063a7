#pragma once
// The headless demo-data export: the standard analyses of the built-in
// designs, written as JSON files, one folder per design.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrum {

// Computes every demo design's analyses and writes them as JSON files under
// `dir` (default "../ui/demo-data"), printing progress on stdout. Runs without
// a window, server or task pool. Returns the process exit status: 0 on
// success, 101 on any failure (message on stderr).
int run_demo_export(const std::optional<std::string>& dir);

// A failure that ends the export; what() is the message for standard error.
class ExportFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the progress lines go; each line is written whole or throws
// ExportFailure.
class ProgressLines {
 public:
  virtual ~ProgressLines() = default;
  virtual void line(std::string_view text) = 0;
};

// Seconds spent, for the benchmark: in total, turning records into JSON text,
// and writing the files.
struct ExportTimings {
  double total = 0.0;
  double json = 0.0;
  double files = 0.0;
};

// The export itself; throws ExportFailure at the first failure.
void export_demo_data(const std::string& dir, ProgressLines& out, ExportTimings* timings = nullptr);

// The field value of a progress line: shortest positional form, no ".0".
std::string field_label(double value);

}  // namespace kestrum
