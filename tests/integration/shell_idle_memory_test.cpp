// Memory the program holds under load and once it has gone quiet: sixteen
// clients sending mixed analyses (see mixed_load.hpp), and eight long
// diffraction runs through a design of ten thousand surfaces at once. Once
// its idle trim has run (a second of quiet, see idle_trim.hpp; only a hang
// guard in minutes bounds the wait here) its resident size is back within 1.5 times
// its size at start, however long the load lasted.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "integration/mixed_load.hpp"
#include "integration/shell_process.hpp"
#include "router/json.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The largest resident size of a process while it is watched, sampled on a
// thread of its own.
class PeakWatch {
 public:
  PeakWatch(pid_t pid, std::chrono::milliseconds every)
      : peak_(testing::resident_bytes(pid)), thread_([this, pid, every] {
          while (watching_) {
            peak_ = std::max<std::size_t>(peak_, testing::resident_bytes(pid));
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~PeakWatch() { stop(); }
  std::size_t stop() {
    watching_ = false;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> watching_ = true;
  std::atomic<std::size_t> peak_;
  std::thread thread_;
};

// The resident size once it is back within 1.5 times `start`, or when the
// hang guard gives up waiting for that. Under the address sanitizer, whose
// quarantine keeps freed memory, the figure is not judged: no wait.
std::size_t resident_when_idle(pid_t pid, std::size_t start, Clock::time_point since) {
  std::size_t idle = testing::resident_bytes(pid);
#ifdef __SANITIZE_ADDRESS__
  return idle;
#endif
  while (idle * 2 > start * 3 && Clock::now() < since + 2min) {
    std::this_thread::sleep_for(100ms);
    idle = testing::resident_bytes(pid);
  }
  return idle;
}

TEST(IdleMemory, ReturnsWithinOneAndAHalfTimesItsStartOnceQuietAfterSustainedLoad) {
  testing::TempDir home("idle-memory-home");
  const auto server = testing::serve_in_home(home);
  ASSERT_TRUE(server->wait_for_address()) << server->output();
  const testing::LoadRequests requests = testing::mixed_load_requests(KESTRUM_SOURCE_DIR);
  ASSERT_EQ(testing::send_each_once(server->port(), server->token(), requests.start), 0);
  // Start: a page has opened, and the program has been quiet for a while.
  std::this_thread::sleep_for(2500ms);
  const std::size_t start = testing::resident_bytes(server->pid());

  testing::LoadFigures figures;
  PeakWatch watch(server->pid(), 50ms);
  testing::run_mixed_load(server->port(), server->token(), requests, 16, 12s, figures);
  const auto load_end = Clock::now();
  const std::size_t peak = watch.stop();
  const std::size_t idle = resident_when_idle(server->pid(), start, load_end);
  const double waited = std::chrono::duration<double>(Clock::now() - load_end).count();
  RecordProperty("rss_start_kb", static_cast<int>(start >> 10));
  RecordProperty("rss_peak_kb", static_cast<int>(peak >> 10));
  RecordProperty("rss_idle_kb", static_cast<int>(idle >> 10));
  EXPECT_EQ(figures.failed, 0) << figures.answered << " answered as expected";
  EXPECT_GT(figures.answered, 16);
  ASSERT_EQ(testing::send_each_once(server->port(), server->token(), requests.heavy), 0)
      << "the server answers after the load";
  EXPECT_EQ(server->stop(), 0) << server->output();
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the load was answered; the address sanitizer's allocator holds freed memory in its quarantine";
#endif
  EXPECT_LE(idle * 2, start * 3) << "start " << (start >> 20) << " MiB, peak " << (peak >> 20) << " MiB, "
                                 << (idle >> 20) << " MiB " << waited << " s after the load";
}

// The Cooke triplet behind 9,993 plane surfaces in air: the largest design
// a request may send. Each ray's record at every surface is what a long run
// through it holds.
Json planes_and_triplet() {
  Json plane = Json::object();
  plane["radius"] = nullptr;
  plane["thick"] = 0.1;
  plane["glass"] = "";
  plane["sd"] = 50.0;
  Json surfaces = Json(std::vector<Json>(9'993, plane));
  const struct {
    double radius, thick;
    const char* glass;
    double sd;
    bool stop;
  } rows[] = {{22.01359, 3.25896, "N-SK16", 7.5, false}, {-435.76044, 6.00755, "", 7.5, false},
              {-22.21328, 0.99997, "F2", 5.5, false},    {20.29192, 4.75041, "", 5.0, true},
              {79.6836, 2.95208, "N-SK16", 5.5, false},  {-18.39533, 42.20778, "", 8.0, false}};
  for (const auto& r : rows) {
    surfaces.push_back({{"radius", r.radius}, {"thick", r.thick}, {"glass", r.glass}, {"sd", r.sd}, {"isSto", r.stop}});
  }
  surfaces.push_back({{"radius", nullptr}, {"thick", 0.0}, {"glass", ""}, {"sd", 22.0}, {"isImg", true}});
  return surfaces;
}

// Eight through-focus and MTF runs through the largest design, all accepted
// and running at once (one per pool thread), hold less than the 1 GiB that
// requests may hold together, and give it back once quiet; they
// held 3.6 to 4 GB while each tracing thread held the records of 512 rays at
// every surface (250 MB), allocated anew for every chunk.
TEST(LongRunMemory, EightRunsThroughTenThousandSurfacesStayUnderTheBound) {
  constexpr std::size_t kBound = std::size_t{1} << 30;
  testing::TempDir home("long-run-memory-home");
  const auto server = testing::serve_in_home(home);
  ASSERT_TRUE(server->wait_for_address()) << server->output();
  const Json surfaces = planes_and_triplet();
  Json focus = {{"surfaces", surfaces}, {"fieldAngle", 0},   {"wavelength", 0.55}, {"targetFrequency", 30},
                {"defocusRange", 0.2},  {"nSteps", 5},       {"gridSize", 32},     {"fNumber", 5}};
  Json curves = {{"surfaces", surfaces}, {"fields", {0, 14}}, {"wavelengths", {0.55}}, {"primaryWlIdx", 0},
                 {"methodIdx", 0}};
  const std::string bodies[] = {write_json(focus), write_json(curves)};
  const char* names[] = {"through_focus_mtf", "compute_mtf_curves"};
  std::this_thread::sleep_for(2500ms);  // quiet after start
  const std::size_t start = testing::resident_bytes(server->pid());

  std::atomic<int> answered = 0;
  PeakWatch watch(server->pid(), 20ms);
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", server->port());
      client.set_read_timeout(600, 0);  // a hang guard only
      const auto res = client.Post(("/" + server->token() + "/api/invoke/" + names[c % 2]).c_str(), bodies[c % 2],
                                   "application/json");
      answered += res && res->status == 200;
    });
  }
  for (auto& client : clients) client.join();
  const auto last_answer = Clock::now();
  const std::size_t peak = watch.stop();
  const std::size_t idle = resident_when_idle(server->pid(), start, last_answer);
  RecordProperty("rss_start_kb", static_cast<int>(start >> 10));
  RecordProperty("rss_peak_kb", static_cast<int>(peak >> 10));
  RecordProperty("rss_idle_kb", static_cast<int>(idle >> 10));
  EXPECT_EQ(answered, 8);
  EXPECT_EQ(server->stop(), 0) << server->output();
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the runs were answered; the address sanitizer's allocator holds freed memory in its quarantine";
#endif
  EXPECT_LT(peak, kBound) << "start " << (start >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
  EXPECT_LE(idle * 2, start * 3) << "start " << (start >> 20) << " MiB, " << (idle >> 20)
                                 << " MiB once quiet after the last answer";
}

}  // namespace
}  // namespace kestrum
