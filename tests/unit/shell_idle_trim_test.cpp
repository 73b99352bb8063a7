// Memory is given back once, after the last request has ended and the
// program has stayed quiet; never while a request runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <vector>
#include <chrono>
#include <functional>
#include <thread>

#include "shell/idle_trim.hpp"
#include "shell/process_memory.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + 10s;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(IdleTrimmer, TrimsOnceAfterTheLastRequestAndNeverWhileOneRuns) {
  std::atomic<int> trims{0};
  IdleTrimmer trimmer(20ms, [&] { ++trims; });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(trims, 0) << "nothing has run yet";

  {
    IdleTrimmer::Busy first(trimmer);
    {
      IdleTrimmer::Busy second(trimmer);
    }
    std::this_thread::sleep_for(200ms);  // ten quiet periods, but `first` still runs
    EXPECT_EQ(trims, 0);
  }
  EXPECT_TRUE(eventually([&] { return trims == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(trims, 1) << "no new work, no new trim";

  { IdleTrimmer::Busy again(trimmer); }
  ASSERT_TRUE(eventually([&] { return trims == 2; }));
}

TEST(IdleTrimmer, RequestsCloserThanTheQuietPeriodPutTheTrimOff) {
  std::atomic<int> trims{0};
  IdleTrimmer trimmer(300ms, [&] { ++trims; });
  const auto start = Clock::now();
  while (Clock::now() - start < 600ms) {
    { IdleTrimmer::Busy request(trimmer); }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(trims, 0);
  EXPECT_TRUE(eventually([&] { return trims == 1; }));
}

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Under the program's memory policy, memory freed by many threads (as the
// server's and the engine's threads free it) goes back with the trim, not
// only what the main thread freed.
TEST(IdleTrimmer, TheTrimGivesBackWhatEveryThreadFreed) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed memory in its quarantine";
#endif
  keep_freed_memory();
  const double before = resident_mib();
  constexpr int kThreads = 8;
  std::latch allocated(kThreads);
  std::latch pinned(1);
  std::latch freed(kThreads);
  std::latch trimmed(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<char*> blocks;
      for (int i = 0; i < 80; ++i) {
        const std::size_t size = static_cast<std::size_t>(i % 7 + 1) * 100'000;
        blocks.push_back(static_cast<char*>(std::malloc(size)));
        std::memset(blocks.back(), 1, size);
      }
      allocated.count_down();
      pinned.wait();
      for (char* block : blocks) std::free(block);
      // The threads live on, as the server's do, with their freed memory.
      freed.count_down();
      trimmed.wait();
    });
  }
  // A block allocated after the burst and kept keeps the freed memory below
  // the top of its heap, where no free gives it back by itself.
  allocated.wait();
  char* kept = static_cast<char*>(std::malloc(64));
  pinned.count_down();
  freed.wait();
  const double burst = resident_mib();
  EXPECT_GT(burst - before, 150.0) << "the burst held its memory";
  std::atomic<int> trims{0};
  IdleTrimmer trimmer(20ms, [&] {
    give_back_freed_memory();
    ++trims;
  });
  { IdleTrimmer::Busy request(trimmer); }
  EXPECT_TRUE(eventually([&] { return trims == 1; }));
  EXPECT_LT(resident_mib() - before, 0.1 * (burst - before)) << burst << " MiB after the burst";
  trimmed.count_down();
  for (auto& thread : threads) thread.join();
  std::free(kept);
}

}  // namespace
}  // namespace kestrum
