// Reading what the program is handed whole: the page store, a request body
// of many keys, a glass file. Each must take time linear in its size, however
// its keys or nodes are arranged.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "against_target.hpp"
#include "lumic/glass_catalog.hpp"
#include "lumic/glass_yaml.hpp"
#include "router/request_body.hpp"
#include "store/page_storage.hpp"
#include "support/scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;

using bench::scratch_folder;

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double elapsed_ms(const benchmark::State& state, double seconds) {
  return seconds * 1e3 / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

// A store of `keys` short items, as the page's caches leave it (40,000 keys
// take about half a megabyte).
std::filesystem::path store_of(std::size_t keys) {
  const fs::path file = scratch_folder() / ("store-" + std::to_string(keys) + ".json");
  std::string text = "{";
  for (std::size_t i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
  text += "}";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  return file;
}

// The store read when the server starts.
void BM_PageStoreLoad(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  const fs::path file = store_of(keys);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    kestrum::PageStorage storage(file);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (storage.items().size() != keys) state.SkipWithError("the store lost keys");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys));
  if (keys == 262'144) bench::report_target(state, "load_ms", elapsed_ms(state, seconds), 1000);
}
BENCHMARK(BM_PageStoreLoad)->Arg(40'000)->Arg(100'000)->Arg(262'144)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads and writes of a store held at its quota of 262,144 keys: a read
// answers what is held unless another program wrote the file since, a write
// goes through to the file (a read took a second and more while each one
// read the file again).
void BM_PageStoreAtQuota(benchmark::State& state) {
  const bool writes = state.range(0) == 1;
  kestrum::PageStorage storage(store_of(262'144));
  double seconds = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (writes) {
      if (storage.set("k" + std::to_string(round++ % 1000), "w") != kestrum::PageStorage::Outcome::stored) {
        state.SkipWithError("the write was refused");
      }
    } else {
      benchmark::DoNotOptimize(storage.items_text()->size());
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  bench::report_target(state, writes ? "write_ms" : "read_ms", elapsed_ms(state, seconds), writes ? 200 : 10);
}
BENCHMARK(BM_PageStoreAtQuota)->ArgName("write")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100,000 distinct keys no command knows, about a megabyte of body.
void BM_RequestBodyUnknownKeys(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  std::string body = "{";
  for (std::size_t i = 0; i < keys; ++i) body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  body += "}";
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto args = kestrum::read_request(body);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!args || args->tree.size() != keys) state.SkipWithError("the body was not read whole");
  }
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  bench::report_target(state, "read_ms", elapsed_ms(state, seconds), 200);
}
BENCHMARK(BM_RequestBodyUnknownKeys)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A glass file of `MiB` megabytes that is one flow list of numbers: refused
// by its node budget, never built as a tree.
std::string flow_list_glass(std::size_t mib) {
  std::string text = "DATA: [";
  text.reserve((mib << 20) + 16);
  while (text.size() < (mib << 20)) text += "1, ";
  text += "1]\n";
  return text;
}

void BM_GlassYamlFlowList(benchmark::State& state) {
  const std::string text = flow_list_glass(static_cast<std::size_t>(state.range(0)));
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto record = lumic::parse_yaml_glass(text, "FLOOD", "schott");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (record) state.SkipWithError("a flow list of numbers read as a glass");
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  if (state.range(0) == 15) bench::report_target(state, "parse_ms", elapsed_ms(state, seconds), 1000);
}
BENCHMARK(BM_GlassYamlFlowList)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// A glass file of one scalar of 3.9 million numbers: one node, refused on its
// size before the parser scans it.
void BM_GlassYamlOneScalar(benchmark::State& state) {
  std::string text = "DATA:\n  - type: formula 2\n    coefficients: ";
  for (std::int64_t i = 0; i < state.range(0); ++i) text += "1.5 ";
  text += "\n";
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto record = lumic::parse_yaml_glass(text, "SCALAR", "schott");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (record) state.SkipWithError("a scalar of millions of numbers read as a glass");
  }
  state.counters["file_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  bench::report_target(state, "parse_ms", elapsed_ms(state, seconds), 100);
}
BENCHMARK(BM_GlassYamlOneScalar)->Arg(3'900'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every look-up of a glass whose file failed once, the file unchanged.
void BM_GlassLookupOfFailedFile(benchmark::State& state) {
  const fs::path base = scratch_folder() / "glass";
  fs::create_directories(base / "schott");
  std::ofstream(base / "schott" / "FLOOD.yml", std::ios::binary) << flow_list_glass(15);
  lumic::GlassCatalog catalog = lumic::glass_db_load(base);
  (void)lumic::find_glass(catalog, "FLOOD");
  for (auto _ : state) {
    auto record = lumic::find_glass(catalog, "FLOOD");
    if (record) state.SkipWithError("the flooded file read as a glass");
  }
}
BENCHMARK(BM_GlassLookupOfFailedFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
