// Memory is given back once, after the last request has ended and the
// program has stayed quiet; never while a request runs, unless the memory
// kept grows past its bound. Until then, freed memory is reused without
// touching fresh pages.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <vector>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "run/idle_trim.hpp"
#include "run/process_memory.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool on_jemalloc() { return std::string_view(allocator_name()).starts_with("jemalloc"); }

// Only a hang goes past it.
constexpr auto kHangGuard = 2min;

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + kHangGuard;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A clock that moves only when the test moves it, and counts the times the
// trimmer has gone to wait on it: once the count has grown after a move, the
// trimmer has looked at the new time and acted on it, however slow the
// machine.
class TestClock final : public TrimClock {
 public:
  time_point now() override { return time_point(std::chrono::nanoseconds(ticks_.load())); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, time_point) override {
    mutex_ = lock.mutex();
    changed_ = &changed;
    ++waits_;
    changed.wait(lock);
  }

  // Moves the clock on and wakes the trimmer, if it waits on the clock.
  void advance(std::chrono::nanoseconds by) {
    std::mutex* mutex = mutex_.load();
    if (mutex == nullptr) {
      ticks_ += by.count();
      return;
    }
    // Under the trimmer's lock: it either waits already or reads the new time.
    {
      const std::lock_guard lock(*mutex);
      moved_at_ = waits_.load();
      ticks_ += by.count();
    }
    changed_.load()->notify_all();
  }
  // The trimmer has gone to wait on the clock since it was started.
  bool waiting() { return eventually([this] { return waits_ > 0; }); }
  // Since the last move, the trimmer has looked at the time and waits again.
  bool looked() { return eventually([this] { return waits_ > moved_at_; }); }
  // The times the trimmer has gone to wait on the clock.
  int waits() const { return waits_; }

 private:
  std::atomic<std::chrono::nanoseconds::rep> ticks_{1'000'000'000};
  std::atomic<std::mutex*> mutex_{nullptr};
  std::atomic<std::condition_variable*> changed_{nullptr};
  std::atomic<int> waits_{0};
  std::atomic<int> moved_at_{0};
};

TEST(IdleTrimmer, TrimsOnceAfterTheLastRequestAndNeverWhileOneRuns) {
  TestClock clock;
  std::atomic<int> trims{0}, checks{0};
  IdleTrimmer trimmer(20ms, [&] { ++trims; }, [&] { ++checks; }, &clock);
  clock.advance(100ms);
  EXPECT_EQ(trims, 0) << "nothing has run yet";

  {
    IdleTrimmer::Busy first(trimmer);
    {
      IdleTrimmer::Busy second(trimmer);
    }
    ASSERT_TRUE(clock.waiting());
    clock.advance(200ms);  // ten quiet periods, but `first` still runs
    ASSERT_TRUE(clock.looked());
    EXPECT_EQ(checks, 1) << "the bound is checked instead";
    EXPECT_EQ(trims, 0);
  }
  clock.advance(19ms);  // not yet a quiet period after `first` ended
  ASSERT_TRUE(clock.looked());
  EXPECT_EQ(trims, 0);
  clock.advance(1ms);
  EXPECT_TRUE(eventually([&] { return trims == 1; }));
  clock.advance(200ms);
  EXPECT_EQ(trims, 1) << "no new work, no new trim";

  const int waits = clock.waits();
  { IdleTrimmer::Busy again(trimmer); }
  ASSERT_TRUE(eventually([&] { return clock.waits() > waits; }));
  clock.advance(20ms);
  ASSERT_TRUE(eventually([&] { return trims == 2; }));
}

TEST(IdleTrimmer, RequestsCloserThanTheQuietPeriodPutTheTrimOff) {
  TestClock clock;
  std::atomic<int> trims{0};
  IdleTrimmer trimmer(300ms, [&] { ++trims; }, [] {}, &clock);
  { IdleTrimmer::Busy request(trimmer); }
  ASSERT_TRUE(clock.waiting());
  // A request every 10 ms for 600 ms: twice the quiet period, never quiet.
  for (int i = 0; i < 60; ++i) {
    clock.advance(10ms);
    ASSERT_TRUE(clock.looked()) << i;
    { IdleTrimmer::Busy request(trimmer); }
  }
  EXPECT_EQ(trims, 0);
  clock.advance(299ms);
  ASSERT_TRUE(clock.looked());
  EXPECT_EQ(trims, 0);
  clock.advance(1ms);
  EXPECT_TRUE(eventually([&] { return trims == 1; }));
}

// While requests keep the program busy, the bound is checked once a quiet
// period, from the first request on, even one that runs for long; the trim
// waits for the quiet.
TEST(IdleTrimmer, TheBoundIsCheckedWhileBusyAndTheTrimWaitsForQuiet) {
  TestClock clock;
  std::atomic<int> trims{0};
  std::atomic<int> checks{0};
  IdleTrimmer trimmer(20ms, [&] { ++trims; }, [&] { ++checks; }, &clock);
  clock.advance(100ms);
  EXPECT_EQ(checks, 0) << "nothing has run yet";
  {
    IdleTrimmer::Busy long_request(trimmer);
    ASSERT_TRUE(clock.waiting());
    for (int period = 1; period <= 3; ++period) {
      clock.advance(10ms);
      ASSERT_TRUE(clock.looked());
      EXPECT_EQ(checks, period - 1) << "half a period on";
      clock.advance(10ms);
      ASSERT_TRUE(clock.looked());
      EXPECT_EQ(checks, period);
    }
    EXPECT_EQ(trims, 0);
  }
  clock.advance(20ms);
  EXPECT_TRUE(eventually([&] { return trims == 1; }));
  const int checked = checks;
  clock.advance(200ms);
  EXPECT_EQ(checks, checked) << "no checks while idle";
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
  if (!on_jemalloc()) GTEST_SKIP() << "glibc's malloc trims only its main heap";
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

double minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_minflt);
}

// Pages touched anew by allocating and filling blocks of the sizes of large
// ray records and grids (up to 16 MiB), as a share of their pages.
double share_of_pages_faulted_in() {
  constexpr std::size_t kSizes[] = {std::size_t{16} << 20, std::size_t{8} << 20, (std::size_t{8} << 20) + 4096,
                                    std::size_t{3} << 20, 200'000, 100'000};
  double pages = 0;
  const double before = minor_faults();
  std::vector<char*> blocks;
  for (const std::size_t size : kSizes) {
    blocks.push_back(static_cast<char*>(std::malloc(size)));
    std::memset(blocks.back(), 1, size);
    pages += static_cast<double>(size) / static_cast<double>(::sysconf(_SC_PAGESIZE));
  }
  const double faults = minor_faults() - before;
  for (char* block : blocks) std::free(block);
  return faults / pages;
}

// One batch after another reuses the memory the last one freed (no page is
// faulted in again, which cost the tracer three quarters of its speed), until
// the trim gives it back.
TEST(ProcessMemory, FreedMemoryIsReusedWithoutFaultsUntilItIsGivenBack) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed memory in its quarantine";
#endif
  keep_freed_memory();
  EXPECT_GT(share_of_pages_faulted_in(), 0.5) << "the first batch touches fresh memory";
  for (int batch = 0; batch < 3; ++batch) {
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(share_of_pages_faulted_in(), 0.05) << allocator_name() << ", batch " << batch;
  }
  if (!on_jemalloc()) return;  // glibc trims only its main heap, past its own bound
  EXPECT_GT(freed_memory_kept(), std::size_t{30} << 20);
  bound_freed_memory(std::size_t{1} << 30);
  EXPECT_LT(share_of_pages_faulted_in(), 0.05) << "kept within a bound it does not reach";
  bound_freed_memory(std::size_t{16} << 20);
  EXPECT_LT(freed_memory_kept(), std::size_t{16} << 20);
  EXPECT_GT(share_of_pages_faulted_in(), 0.5) << "given back past its bound";
  give_back_freed_memory();
  EXPECT_GT(share_of_pages_faulted_in(), 0.5) << "given back by the trim";
}

}  // namespace
}  // namespace kestrum
