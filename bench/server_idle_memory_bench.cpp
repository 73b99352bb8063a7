// Memory the server holds once it has gone quiet after load. Reports the
// resident size at start, at the peak of the load and a few seconds after it,
// and idle / start:
// - bursts of parallel requests, in this process: large analyses from many
//   clients at once (command thread, task pool and the engine's parallel
//   loops) and large page-storage writes (on the blocking pool);
// - a minute of mixed analyses from sixteen clients, against the program
//   itself (`kestrum --serve`).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "against_target.hpp"
#include "server/loopback_server.hpp"
#include "run/process_memory.hpp"
#include "support/cooke_request.hpp"
#include "support/served_program.hpp"

namespace {

using namespace std::chrono_literals;
using kestrum::Json;

constexpr double kMiB = 1024.0 * 1024.0;

using bench::resident_mib;

// One client's burst: large wavefront maps and spot diagrams, then a large
// page-storage value.
void burst(int port, const std::string& token, int client, int rounds = 3) {
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(120, 0);
  Json wavefront = Json::object();
  wavefront["surfaces"] = bench::cooke_request_surfaces();
  wavefront["fieldAngle"] = 14.0;
  wavefront["wavelength"] = 0.5876;
  wavefront["gridSize"] = 512;
  wavefront["fNumber"] = 5.0;
  Json spots = Json::object();
  spots["surfaces"] = bench::cooke_request_surfaces();
  spots["fields"] = std::vector<double>{0.0, 7.0, 14.0, 20.0};
  spots["wavelengths"] = std::vector<double>{0.4861, 0.5876, 0.6563};
  spots["nRays"] = 40;
  spots["sampling"] = "hexapolar";
  spots["fieldType"] = nullptr;
  spots["objectDist"] = nullptr;
  spots["objectNa"] = nullptr;
  const std::string base = "/" + token + "/api/";
  for (int round = 0; round < rounds; ++round) {
    http.Post((base + "invoke/wavefront_map").c_str(), wavefront.dump(), "application/json");
    http.Post((base + "invoke/spot_diagram").c_str(), spots.dump(), "application/json");
  }
  Json stored = Json::object();
  stored["key"] = "bench" + std::to_string(client);
  stored["value"] = std::string(std::size_t{1} << 20, 'v');
  http.Post((base + "storage").c_str(), stored.dump(), "application/json");
  stored["value"] = nullptr;
  http.Post((base + "storage").c_str(), stored.dump(), "application/json");
}

void BM_IdleMemoryAfterBursts(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  double start = 0, peak = 0, idle = 0;
  for (auto _ : state) {
    const auto storage = std::filesystem::temp_directory_path() /
                         ("kestrum-bench-idle-" + std::to_string(::getpid()) + ".json");
    kestrum::ServerConfig config;
    config.storage_file = storage;
    kestrum::LoopbackServer server(std::move(config));
    server.start();
    // At start: the catalogues a first analysis loads, then a quiet spell.
    burst(server.port(), server.token(), -1, 1);
    std::this_thread::sleep_for(2s);
    start = resident_mib();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) threads.emplace_back(burst, server.port(), server.token(), c, 3);
    std::atomic<bool> running = true;
    std::thread sampler([&] {
      while (running) {
        peak = std::max(peak, resident_mib());
        std::this_thread::sleep_for(20ms);
      }
    });
    for (auto& t : threads) t.join();
    running = false;
    sampler.join();
    // "A few seconds" of idling: the trimmer waits one quiet second.
    std::this_thread::sleep_for(3s);
    idle = resident_mib();
    state.counters["freed_kept_MiB"] = static_cast<double>(kestrum::freed_memory_kept()) / kMiB;
    server.stop();
    std::filesystem::remove(storage);
  }
  state.counters["start_MiB"] = start;
  state.counters["peak_MiB"] = peak;
  state.counters["idle_MiB"] = idle;
  state.counters["idle_over_start"] = start > 0 ? idle / start : 0;
}
BENCHMARK(BM_IdleMemoryAfterBursts)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sustained load: `clients` connections sending mixed analyses for `seconds`;
// idle is the resident size five seconds after the last answer.
void BM_IdleMemoryAfterSustainedLoad(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const auto duration = std::chrono::seconds(state.range(1));
  const auto requests = kestrum::testing::mixed_load_requests(KESTRUM_SOURCE_DIR);
  double start = 0, peak = 0, idle = 0, back_within = -1;
  kestrum::testing::LoadFigures figures;
  for (auto _ : state) {
    kestrum::testing::TempDir home("bench-idle-home");
    const auto server = kestrum::testing::serve_in_home(home);
    if (!server->wait_for_address()) {
      state.SkipWithError(("kestrum --serve did not start: " + server->output()).c_str());
      return;
    }
    const pid_t pid = server->pid();
    kestrum::testing::send_each_once(server->port(), server->token(), requests.start);
    std::this_thread::sleep_for(2500ms);
    start = resident_mib(pid);
    std::atomic<bool> loading = true;
    std::thread sampler([&] {
      while (loading) {
        peak = std::max(peak, resident_mib(pid));
        std::this_thread::sleep_for(50ms);
      }
    });
    kestrum::testing::run_mixed_load(server->port(), server->token(), requests, clients, duration, figures);
    const auto end = std::chrono::steady_clock::now();
    loading = false;
    sampler.join();
    for (;;) {
      idle = resident_mib(pid);
      const double waited = bench::elapsed_ms(end) / 1000.0;
      if (back_within < 0 && idle <= 1.5 * start) back_within = waited;
      if (waited >= 5.0) break;
      std::this_thread::sleep_for(100ms);
    }
  }
  state.counters["start_MiB"] = start;
  state.counters["peak_MiB"] = peak;
  state.counters["idle_MiB"] = idle;
  state.counters["within_1.5x_after_s"] = back_within;
  state.counters["answered"] = figures.answered.load();
  state.counters["failed"] = figures.failed.load();
  bench::report_target(state, "idle_over_start", start > 0 ? idle / start : 0, 1.5);
}
BENCHMARK(BM_IdleMemoryAfterSustainedLoad)
    ->ArgNames({"clients", "seconds"})
    ->Args({16, 60})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
