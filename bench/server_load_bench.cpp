// A minute of mixed analyses from sixteen clients (twelve on command sockets,
// four over HTTP, as pages send them) with faults thrown in beside them:
// dropped connections, bodies over the limits and a wrong token. Reports the
// errors of the well-formed requests (the goal is none), their latency
// (median and 99th percentile), the sockets closed with 1013 under them, and
// the program's resident size (at start, at its peak, after the load). Runs
// `kestrum --serve` as a child: KESTRUM_BENCH_EXE names another build to
// compare; KESTRUM_LOAD_SECONDS shortens or lengthens the minute, and
// KESTRUM_LOAD_SOCKETS sets how many of the sixteen use sockets.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "integration/load_driver.hpp"
#include "support/served_program.hpp"

namespace {

using namespace std::chrono_literals;

using bench::resident_mib;

// User and system CPU time the process has used, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_MixedLoadWithFaults(benchmark::State& state) {
  const char* seconds_text = std::getenv("KESTRUM_LOAD_SECONDS");
  const std::chrono::seconds duration(seconds_text != nullptr ? std::atoi(seconds_text) : 60);
  const char* sockets_text = std::getenv("KESTRUM_LOAD_SOCKETS");
  const int socket_clients = std::clamp(sockets_text != nullptr ? std::atoi(sockets_text) : 12, 0, 16);
  const auto batches = kestrum::testing::sample_batches(KESTRUM_SOURCE_DIR);
  for (auto _ : state) {
    kestrum::testing::TempDir home("bench-load");
    auto server = kestrum::testing::serve_in_home(home);
    if (!server->wait_for_address()) {
      state.SkipWithError("the program did not start");
      return;
    }
    const pid_t pid = server->pid();
    {
      // At start: the catalogues loaded by one page's first refresh.
      httplib::Client client("127.0.0.1", server->port());
      for (const auto& request : batches[1]) {
        (void)client.Post((server->base() + "api/invoke/" + request.name).c_str(), request.body, "application/json");
      }
    }
    std::this_thread::sleep_for(2s);
    const double start = resident_mib(pid);
    const double cpu_before = cpu_seconds(pid);
    std::atomic<bool> running = true;
    double peak = start;
    std::thread sampler([&] {
      while (running) {
        peak = std::max(peak, resident_mib(pid));
        std::this_thread::sleep_for(50ms);
      }
    });
    kestrum::testing::LoadDriver driver(server->port(), server->token(), batches);
    const kestrum::testing::LoadReport figures = driver.run(socket_clients, 16 - socket_clients, duration);
    running = false;
    sampler.join();
    const double cpu = cpu_seconds(pid) - cpu_before;
    std::this_thread::sleep_for(5s);
    const double after = resident_mib(pid);
    httplib::Client client("127.0.0.1", server->port());
    client.set_read_timeout(10, 0);
    auto alive = client.Post((server->base() + "api/invoke/trace_test").c_str(), "{}", "application/json");
    state.counters["answered"] = static_cast<double>(figures.answered);
    state.counters["errors"] = static_cast<double>(figures.errors);
    state.counters["faults"] = static_cast<double>(figures.faults);
    state.counters["cuts_1013"] = static_cast<double>(figures.cuts);
    state.counters["p50_ms"] = figures.percentile(50);
    state.counters["p99_ms"] = figures.percentile(99);
    // The program's processor time per answer: steadier than latency on a
    // busy machine.
    state.counters["cpu_ms_per_answer"] = figures.answered > 0 ? cpu * 1e3 / static_cast<double>(figures.answered) : 0;
    state.counters["alive"] = alive && alive->status == 200 ? 1 : 0;
    state.counters["start_MiB"] = start;
    state.counters["peak_MiB"] = peak;
    state.counters["after_MiB"] = after;
    for (const std::string& sample : figures.error_samples) std::cerr << "error: " << sample << "\n";
    // Which commands the tail belongs to: a long run's own length is not a wait.
    for (const auto& [command, latencies] : figures.latencies_by_command) {
      std::cerr << command << ": " << latencies.size() << " answered, p50 "
                << kestrum::testing::LoadReport::percentile_of(latencies, 50) << " ms, p99 "
                << kestrum::testing::LoadReport::percentile_of(latencies, 99) << " ms\n";
    }
    server->stop();
  }
}
BENCHMARK(BM_MixedLoadWithFaults)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
