#include <benchmark/benchmark.h>

#include "router/args.hpp"

namespace {

// Binding a large byte list, as write_bytes does for a PNG export.
void BM_BindBytes(benchmark::State& state) {
  kestrum::Json args;
  args["data"] = kestrum::Json::array();
  for (int i = 0; i < 1 << 16; ++i) args["data"].push_back(i % 256);
  for (auto _ : state) {
    kestrum::ArgReader reader(args, "write_bytes");
    benchmark::DoNotOptimize(reader.bytes("data"));
  }
  state.SetBytesProcessed(state.iterations() * (1 << 16));
}
BENCHMARK(BM_BindBytes);

}  // namespace

BENCHMARK_MAIN();
