// Memory the program holds once it has gone quiet after sustained load:
// sixteen clients sending mixed analyses (see mixed_load.hpp). Once its idle
// trim has run (a second of quiet, see idle_trim.hpp; only a hang guard in
// minutes bounds the wait here) its resident size is back within 1.5 times
// its size at start, however long the load lasted.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "integration/mixed_load.hpp"
#include "integration/shell_process.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
  std::size_t peak = 0;
  std::atomic<bool> loading = true;
  std::thread sampler([&] {
    while (loading) {
      peak = std::max(peak, testing::resident_bytes(server->pid()));
      std::this_thread::sleep_for(50ms);
    }
  });
  testing::run_mixed_load(server->port(), server->token(), requests, 16, 12s, figures);
  const auto load_end = Clock::now();
  loading = false;
  sampler.join();
  std::size_t idle = testing::resident_bytes(server->pid());
  while (idle * 2 > start * 3 && Clock::now() < load_end + 2min) {
    std::this_thread::sleep_for(100ms);
    idle = testing::resident_bytes(server->pid());
  }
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

}  // namespace
}  // namespace kestrum
