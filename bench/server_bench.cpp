// The loopback server: keep-alive round trips and the event stream.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "server/loopback_server.hpp"

namespace {

using namespace std::chrono_literals;
using kestrum::Command;
using kestrum::CommandContext;
using kestrum::Json;

std::vector<Command> bench_commands() {
  std::vector<Command> commands;
  commands.push_back({"echo", kestrum::Runs::main_thread,
                      [](const kestrum::RequestArgs& args, CommandContext&) { return kestrum::resolve(args.object()); }});
  commands.push_back({"burst", kestrum::Runs::task, [](const kestrum::RequestArgs& args, CommandContext& context) {
                        const int count = args.object().value("count", 0);
                        for (int i = 0; i < count; ++i) {
                          Json payload = Json::object();
                          payload["iter"] = i;
                          payload["bestMerit"] = 1.0 / (i + 1);
                          context.events.emit("opt-progress", payload);
                        }
                        return kestrum::resolve(nullptr);
                      }});
  return commands;
}

struct BenchServer {
  BenchServer() {
    kestrum::ServerConfig config;
    config.storage_file = std::filesystem::temp_directory_path() / "kestrum-bench-storage.json";
    config.lookup = [this](std::string_view name) -> const Command* {
      for (const Command& c : commands) {
        if (c.name == name) return &c;
      }
      return nullptr;
    };
    server = std::make_unique<kestrum::LoopbackServer>(std::move(config));
    server->start();
  }
  ~BenchServer() { server->stop(); }
  std::string path(const std::string& rest) const { return "/" + server->token() + "/" + rest; }

  std::vector<Command> commands = bench_commands();
  std::unique_ptr<kestrum::LoopbackServer> server;
};

// Sequential small invokes on one kept-alive connection. Target: >= 2,000/s.
void BM_KeepAliveRoundTrip(benchmark::State& state) {
  BenchServer bench;
  httplib::Client client("127.0.0.1", bench.server->port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as browsers do
  const std::string path = bench.path("api/invoke/echo");
  for (auto _ : state) {
    auto res = client.Post(path.c_str(), R"({"a":1})", "application/json");
    if (!res || res->status != 200) state.SkipWithError("request failed");
  }
  state.counters["round trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KeepAliveRoundTrip)->UseRealTime();

// 20,000 events sent at once must all reach one stream. Target: >= 20,000/s.
// A stream keeps a bounded backlog, so a reader left behind by more than it
// loses the oldest events: the round then reports them lost (after a few
// seconds) rather than waiting on the stream's keep-alive comments.
void BM_EventStream(benchmark::State& state) {
  BenchServer bench;
  constexpr int kEvents = 20'000;
  std::int64_t delivered = 0;
  for (auto _ : state) {
    std::atomic<int> seen{0};
    // A stream of the previous round may linger until its next write fails.
    const std::size_t streams_before = bench.server->events().stream_count();
    std::thread reader([&] {
      httplib::Client client("127.0.0.1", bench.server->port());
      client.set_read_timeout(5, 0);
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      std::string tail;
      client.Get(bench.path("api/events").c_str(), [&](const char* data, std::size_t size) {
        tail.append(data, size);
        // Whole frames: events count, comments (the greeting, keep-alives) do not.
        std::size_t from = 0, end = 0;
        int found = 0;
        while ((end = tail.find("\n\n", from)) != std::string::npos) {
          if (tail.compare(from, 6, "event:") == 0) ++found;
          from = end + 2;
        }
        seen += found;
        tail.erase(0, from);
        return seen.load() < kEvents && std::chrono::steady_clock::now() < give_up;
      });
    });
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (bench.server->events().stream_count() <= streams_before &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    httplib::Client client("127.0.0.1", bench.server->port());
    client.Post(bench.path("api/invoke/burst").c_str(), R"({"count":20000})", "application/json");
    reader.join();
    if (seen.load() < kEvents) state.SkipWithError("events were lost");
    delivered += kEvents;
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventStream)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
