// The cost of one number's text on one core, on the lists the largest
// answers carry: a wavefront map's OPD grid (a quarter of it null outside the
// pupil) and its PSF (tiny values, scientific notation), and a spot
// diagram's image points.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "../tests/unit/fixtures_diffraction.hpp"
#include "analysis/spot_diagram.hpp"
#include "diffraction/wavefront_map.hpp"
#include "router/json.hpp"

namespace {

const kestrum::WavefrontMap& wavefront() {
  static const auto map = kestrum::wavefront_map(fixtures::cooke_triplet(), 14.0, 0.5876, 128, 5.0);
  return map;
}

const std::vector<double>& spot_points() {
  static const std::vector<double> points = [] {
    const auto spots = kestrum::spot_diagram(fixtures::cooke_triplet(), {0.0, 14.0, 20.0},
                                             {0.4861, 0.5876, 0.6563}, 6, {}, std::string("hexapolar"));
    std::vector<double> all;
    for (const auto& field : spots.fields) {
      for (const auto& spot : field.per_wavelength) {
        all.insert(all.end(), spot.x.begin(), spot.x.end());
        all.insert(all.end(), spot.y.begin(), spot.y.end());
      }
    }
    return all;
  }();
  return points;
}

const std::vector<double>& list(int which) {
  switch (which) {
    case 0:
      return wavefront().opd_grid;
    case 1:
      return wavefront().psf;
    default:
      return spot_points();
  }
}

// A whole list written, each number followed by its comma.
void BM_NumberList(benchmark::State& state) {
  const std::vector<double>& values = list(static_cast<int>(state.range(0)));
  std::vector<char> text(values.size() * (kestrum::kMaxNumberText + 1) + kestrum::kNumberRoom);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrum::write_number_list(text.data(), values));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
  state.counters["ns_per_number"] = benchmark::Counter(
      static_cast<double>(state.iterations() * values.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NumberList)->ArgName("opd0_psf1_spot2")->DenseRange(0, 2);

// The standard library's shortest digits alone, of the list's finite values
// other than zero: what the layout adds is the rest of BM_NumberList.
void BM_ShortestDecimal(benchmark::State& state) {
  std::vector<double> values;
  for (const double v : list(static_cast<int>(state.range(0)))) {
    if (std::isfinite(v) && v != 0.0) values.push_back(std::fabs(v));
  }
  char text[32];
  for (auto _ : state) {
    std::size_t sum = 0;
    for (const double v : values) {
      sum += static_cast<std::size_t>(std::to_chars(text, text + sizeof text, v, std::chars_format::scientific).ptr - text);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ns_per_number"] = benchmark::Counter(
      static_cast<double>(state.iterations() * values.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ShortestDecimal)->ArgName("opd0_psf1_spot2")->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
