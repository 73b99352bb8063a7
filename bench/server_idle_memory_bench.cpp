// Memory the server holds once it has gone quiet after bursts of parallel
// requests: large analyses from many clients at once (command thread, task
// pool and the engine's parallel loops) and large page-storage writes (the
// storage lane). Reports the resident size at start, at the peak of the
// bursts and after a few seconds of idling, and idle / start.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "shell/loopback_server.hpp"
#include "support/cooke_request.hpp"

namespace {

using namespace std::chrono_literals;
using kestrum::Json;

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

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
    const struct mallinfo2 heap = mallinfo2();
    state.counters["heap_in_use_MiB"] = static_cast<double>(heap.uordblks) / 1048576.0;
    state.counters["heap_free_MiB"] = static_cast<double>(heap.fordblks) / 1048576.0;
    state.counters["mapped_MiB"] = static_cast<double>(heap.hblkhd) / 1048576.0;
    server.stop();
    std::filesystem::remove(storage);
  }
  state.counters["start_MiB"] = start;
  state.counters["peak_MiB"] = peak;
  state.counters["idle_MiB"] = idle;
  state.counters["idle_over_start"] = start > 0 ? idle / start : 0;
}
BENCHMARK(BM_IdleMemoryAfterBursts)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
