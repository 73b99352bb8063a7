#pragma once
// Elapsed time and the fixed-decimal numbers of the commands' summary lines.
#include <chrono>
#include <string>

namespace kestrum {

// Monotonic wall-clock timer started on construction.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double elapsed_ms() const {
    const auto span = std::chrono::steady_clock::now() - start_;
    return std::chrono::duration<double, std::milli>(span).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// `value` with exactly `decimals` digits after the point, independent of the
// process locale ("12.35", "-0.10", "inf", "nan").
std::string fixed_decimals(double value, int decimals);

}  // namespace kestrum
