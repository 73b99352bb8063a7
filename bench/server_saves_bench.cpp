// The latency of the page's small requests while large saves are received
// and written: four clients save 60 MiB each over HTTP at full speed, again
// and again, while another connection sends small requests one after another
// (shell-info and trace_test in turn, each on a connection of its own).
// Reports the small requests' latency (median, 99th percentile and the
// largest) and the saves answered. The server runs on two processors (0 and
// 1, when this machine lets it have them). Runs `kestrum --serve` as a child
// (KESTRUM_BENCH_EXE names another build to compare); KESTRUM_SAVES_SECONDS
// sets how long the small requests are timed (20 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/served_program.hpp"
#include "integration/load_driver.hpp"
#include "integration/transport_client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrum::testing::LoadReport;

constexpr std::size_t kSave = std::size_t{60} << 20;
constexpr int kSavers = 4;

// One small request on a connection of its own: its latency in ms, or a
// negative figure when it was not answered 200.
double timed_small_request(int port, const std::string& request) {
  const auto start = Clock::now();
  const int fd = kestrum::testing::connect_loopback(port);
  if (fd < 0) return -1;
  kestrum::testing::send_bytes(fd, request);
  const std::string received = kestrum::testing::receive_until(
      fd, [](const std::string& r) { return !kestrum::testing::http_answers(r).answers.empty(); });
  ::close(fd);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const auto answers = kestrum::testing::http_answers(received).answers;
  return !answers.empty() && answers.front().status == 200 ? ms : -1;
}

void BM_SmallRequestsBesideFourLargeSaves(benchmark::State& state) {
  const char* seconds_text = std::getenv("KESTRUM_SAVES_SECONDS");
  const std::chrono::seconds duration(seconds_text != nullptr ? std::atoi(seconds_text) : 20);
  const std::string rest = kestrum::testing::plain_text(kSave - 1);
  for (auto _ : state) {
    kestrum::testing::TempDir home("bench-saves-home");
    kestrum::testing::TempDir files("bench-saves-files");
    auto server = kestrum::testing::serve_in_home(home);
    if (!server->wait_for_address()) {
      state.SkipWithError("the program did not start");
      return;
    }
    const std::vector<int> allowed = kestrum::testing::allowed_cpus();
    const bool two_cores = std::count_if(allowed.begin(), allowed.end(), [](int cpu) { return cpu <= 1; }) == 2 &&
                           kestrum::testing::pin_process(server->pid(), {0, 1});
    const int port = server->port();
    const std::string base = server->base();

    std::atomic<bool> saving{true};
    std::atomic<int> saved{0};
    std::atomic<int> saves_failed{0};
    std::vector<std::thread> savers;
    for (int s = 0; s < kSavers; ++s) {
      savers.emplace_back([&, s] {
        const std::string path = (files.path() / ("design" + std::to_string(s) + ".kst")).string();
        while (saving) {
          const auto answer = kestrum::testing::post_save(port, base, path, static_cast<char>('a' + s), rest);
          (answer.status == 200 ? saved : saves_failed) += 1;
        }
      });
    }
    const std::string requests[] = {
        "GET " + base + "api/shell-info HTTP/1.1\r\n" + kestrum::testing::host_line(port) + "\r\n",
        kestrum::testing::post_request(port, base + "api/invoke/trace_test", "{}"),
    };
    std::vector<double> latencies;
    int small_failed = 0;
    for (const auto end = Clock::now() + duration; Clock::now() < end;) {
      const double ms = timed_small_request(port, requests[latencies.size() % 2]);
      if (ms < 0) {
        ++small_failed;
      } else {
        latencies.push_back(ms);
      }
    }
    saving = false;
    for (auto& saver : savers) saver.join();
    server->stop();

    state.counters["p50_ms"] = LoadReport::percentile_of(latencies, 50);
    state.counters["p99_ms"] = LoadReport::percentile_of(latencies, 99);
    state.counters["max_ms"] = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    state.counters["small_requests"] = static_cast<double>(latencies.size());
    state.counters["small_failed"] = small_failed;
    state.counters["saves_answered"] = saved.load();
    state.counters["saves_failed"] = saves_failed.load();
    state.counters["two_cores"] = two_cores ? 1 : 0;
  }
}
BENCHMARK(BM_SmallRequestsBesideFourLargeSaves)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
