// Many saves of 60 MiB sent at once at full loopback speed, the server on one
// processor shared with two busy loops: the server reads them at its own
// pace, and a body it paused for room is not a slow peer. Every save is
// written whole and answered 200; none is refused as slow (408) or busy.
// (With the server's processor shared, up to half of them were refused with
// 408 while they waited for room the server itself had not freed yet.)
// Runs in the normal tree only: in the sanitizer tree it is skipped.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/shell_process.hpp"
#include "integration/test_support.hpp"
#include "integration/transport_client.hpp"
#include "router/json.hpp"

namespace kestrum {
namespace saves_tests {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSave = std::size_t{60} << 20;

// Threads of this process that spin on `cpu` until told to stop.
class BusyLoops {
 public:
  BusyLoops(int cpu, int count) {
    for (int i = 0; i < count; ++i) {
      loops_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      pinned_ = ::pthread_setaffinity_np(loops_.back().native_handle(), sizeof set, &set) == 0 && pinned_;
    }
  }
  ~BusyLoops() {
    stop_ = true;
    for (auto& loop : loops_) loop.join();
  }
  bool pinned() const { return pinned_; }

 private:
  std::atomic<bool> stop_{false};
  bool pinned_ = true;
  std::vector<std::thread> loops_;
};

void saves_on_one_shared_processor(std::size_t count) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "gigabytes of saves under the address sanitizer test its speed, not the transport";
#endif
  testing::TempDir home("saves-home");
  testing::TempDir files("saves-files");
  const auto server = testing::serve_in_home(home);
  ASSERT_TRUE(server->wait_for_address()) << server->output();
  const std::vector<int> cpus = testing::allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  ASSERT_TRUE(testing::pin_process(server->pid(), {cpus.front()}));

  // One buffer for every save: each file starts with a tag of its own.
  const std::string rest = testing::plain_text(kSave - 1);
  const auto tag_of = [](std::size_t i) { return static_cast<char>('a' + i % 26); };
  std::vector<testing::HttpAnswer> answers(count);
  {
    BusyLoops busy(cpus.front(), 2);
    ASSERT_TRUE(busy.pinned());
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < count; ++i) {
      clients.emplace_back([&, i] {
        const std::string path = (files.path() / ("design" + std::to_string(i) + ".kst")).string();
        answers[i] = testing::post_save(server->port(), server->base(), path, tag_of(i), rest);
      });
    }
    for (auto& client : clients) client.join();
  }

  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE("save " + std::to_string(i));
    const fs::path path = files.path() / ("design" + std::to_string(i) + ".kst");
    EXPECT_EQ(answers[i].status, 200) << answers[i].body.substr(0, 300);
    if (answers[i].status != 200) continue;
    EXPECT_EQ(answers[i].body, Json(path.string()).dump());
    const std::string written = testing::file_bytes(path);
    ASSERT_EQ(written.size(), kSave);
    EXPECT_EQ(written.front(), tag_of(i));
    EXPECT_TRUE(std::string_view(written).substr(1) == rest) << "the file differs from what was sent";
  }
  EXPECT_EQ(server->stop(), 0) << server->output();
}

TEST(TransportLoad, SixteenConcurrentSavesOnOneSharedProcessorAreAllWrittenAndAnswered) {
  saves_on_one_shared_processor(16);
}

TEST(TransportLoad, TwentyFourConcurrentSavesOnOneSharedProcessorAreAllWrittenAndAnswered) {
  saves_on_one_shared_processor(24);
}

}  // namespace
}  // namespace saves_tests
}  // namespace kestrum
