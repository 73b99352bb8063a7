// What requests hold between being read and being answered, at the sizes a
// hostile client on the same machine sent (the tests show the same bound
// scaled down): one command socket with 150 saves of 60 MiB behind a command
// that holds the command thread (6.2 GB after 100 of them before the bound),
// and 16 bodies of 500 MiB over HTTP at once (over 8 GB within 25 s). Reports
// the resident size at its peak over its size at start, and what was
// answered or refused. The HTTP run starts `kestrum --serve` as a child
// (KESTRUM_BENCH_EXE names another build to compare).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "integration/own_commands.hpp"
#include "integration/shell_socket_client.hpp"
#include "server/loopback_server.hpp"
#include "support/served_program.hpp"

namespace {

using namespace std::chrono_literals;
using kestrum::Json;

using bench::resident_mib;

// Samples a process's resident size until destroyed; keeps the peak.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid) : pid_(pid), peak_(resident_mib(pid_)) {
    thread_ = std::thread([this] {
      while (running_) {
        peak_ = std::max(peak_.load(), resident_mib(pid_));
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~PeakSampler() { stop(); }
  double stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  pid_t pid_;
  std::atomic<double> peak_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

std::atomic<bool> holding{false};

void BM_OneSocketSavesBehindAHeldCommand(benchmark::State& state) {
  const int saves = static_cast<int>(state.range(0));
  std::vector<kestrum::Command> commands;
  commands.push_back({"hold", kestrum::Runs::main_thread, [](const kestrum::RequestArgs&, kestrum::CommandContext&) {
                        const auto give_up = std::chrono::steady_clock::now() + 600s;
                        while (holding && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
                        return kestrum::resolve("held");
                      }});
  for (auto _ : state) {
    kestrum::testing::TempDir files("bench-held");
    kestrum::ServerConfig config;
    config.storage_file = files.path() / "page-storage.json";
    config.lookup = kestrum::testing::own_commands(commands, true);
    kestrum::LoopbackServer server(std::move(config));
    server.start();
    const auto [fd, head] = kestrum::testing::open_socket(server.port(), "/" + server.token() + "/api/socket",
                                                          kestrum::testing::own_origin(server.port()));
    holding = true;
    kestrum::testing::send_bytes(fd, kestrum::testing::masked_text_frame("0 hold\n{}"));
    std::this_thread::sleep_for(200ms);
    const double start = resident_mib(::getpid());
    PeakSampler sampler(::getpid());
    // A send that the server does not take within seconds met a socket that
    // stopped reading.
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const std::string content = Json(std::string(std::size_t{60} << 20, 'c')).dump();
    int sent = 0;
    for (int i = 1; i <= saves; ++i) {
      const std::string frame = kestrum::testing::masked_text_frame(
          std::to_string(i) + " write_file\n{\"path\":\"" + (files.path() / ("f" + std::to_string(i % 4))).string() +
          "\",\"content\":" + content + "}");
      if (!kestrum::testing::send_bytes(fd, frame)) break;
      ++sent;
    }
    holding = false;
    const std::string answers = kestrum::testing::receive_until(fd, [](const std::string&) { return false; }, 120);
    const double peak = sampler.stop();
    int saved = 0;
    bool closed_1013 = false;
    for (const std::string& frame : kestrum::testing::server_frames(answers)) {
      saved += frame.find(" 200\n\"" + files.path().string()) != std::string::npos;  // the path it wrote
      closed_1013 = closed_1013 || frame == std::string("\x88\x03\xF5", 3);
    }
    ::close(fd);
    server.stop();
    // The client's own message (60 MiB) and its frame are in this process too.
    state.counters["peak_over_start_MiB"] = peak - start;
    state.counters["sent_whole"] = sent;
    state.counters["saved_and_answered"] = saved;
    state.counters["closed_1013"] = closed_1013 ? 1 : 0;
  }
}
BENCHMARK(BM_OneSocketSavesBehindAHeldCommand)->Arg(150)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ParallelHttpBodies(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const std::size_t body_mib = static_cast<std::size_t>(state.range(1));
  const std::string body = Json{{"path", "/nonexistent/k.kst"}, {"content", std::string((body_mib << 20) - 64, 'b')}}.dump();
  for (auto _ : state) {
    kestrum::testing::TempDir home("bench-bodies");
    auto server = kestrum::testing::serve_in_home(home);
    if (!server->wait_for_address()) {
      state.SkipWithError("the program did not start");
      return;
    }
    const pid_t pid = server->pid();
    const double start = resident_mib(pid);
    PeakSampler sampler(pid);
    std::mutex mutex;
    std::map<std::string, int> statuses;
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        // Head and body in one go, as a client that does not look for an
        // early answer sends them; then the answer.
        kestrum::testing::RawConnection client(server->port());
        const bool whole = client.send("POST " + server->base() + "api/invoke/write_file HTTP/1.1\r\nHost: 127.0.0.1:" +
                                       std::to_string(server->port()) + "\r\nContent-Type: application/json\r\n"
                                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        const std::string answer = client.receive(300s);
        std::lock_guard lock(mutex);
        ++statuses[answer.rfind("HTTP/1.1 ", 0) == 0 ? answer.substr(9, 3) : whole ? "no answer" : "cut while sent"];
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.counters["peak_over_start_MiB"] = sampler.stop() - start;
    state.counters["seconds"] = seconds;
    for (const auto& [status, count] : statuses) state.counters["status_" + status] = count;
    server->stop();
  }
}
BENCHMARK(BM_ParallelHttpBodies)->Args({16, 500})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
