#pragma once
// Doubles for the number-text tests: a value's neighbours, and decimal texts
// read as the doubles they name.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kestrum::number_tests {

// `value`, then its neighbours `steps` doubles up and down in turn (reaching
// zero or infinity at the ends of the range).
inline std::vector<double> neighbours(double value, int steps) {
  std::vector<double> values;
  double up = value, down = value;
  for (int step = 0; step <= steps; ++step) {
    values.push_back(up);
    values.push_back(down);
    up = std::nextafter(up, std::numeric_limits<double>::infinity());
    down = std::nextafter(down, 0.0);
  }
  return values;
}

inline double parse(const std::string& text) {
  double value = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace kestrum::number_tests
