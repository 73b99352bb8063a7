// The threads of the long runs: with every thread busy a new job waits (no
// run is stopped for it) within its bounds and is refused past them; a
// waiting job whose run stops, or every waiting job at shut-down, answers
// without waiting for a thread.
#include "run/task_pool.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrum {
namespace run_task_pool_test {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A job that holds its thread until let go, or until its run is stopped.
class HeldJob {
 public:
  TaskPool::Job job() {
    return [this] {
      started = true;
      while (!released && !run.stop_requested()) std::this_thread::sleep_for(1ms);
      ended = true;
    };
  }
  RunControl run;
  std::atomic<bool> started{false}, released{false}, ended{false};
};

// A job that records that it ran, and whether its run was stopped by then.
struct CountedJob {
  TaskPool::Job job() {
    return [this] {
      stopped_at_start = run.stop_requested();
      ran = true;
    };
  }
  RunControl run;
  std::atomic<bool> ran{false}, stopped_at_start{false};
};

TEST(TaskPool, AFullPoolStopsNoRunAndGivesTheNextFreeThreadToTheWaitingJob) {
  TaskPool pool(2);
  HeldJob first, second;
  ASSERT_EQ(pool.post(first.run, first.job()), TaskPool::Posted::taken);
  ASSERT_EQ(pool.post(second.run, second.job()), TaskPool::Posted::taken);
  ASSERT_TRUE(eventually([&] { return first.started && second.started; }));
  CountedJob waiting;
  EXPECT_EQ(pool.post(waiting.run, waiting.job()), TaskPool::Posted::taken);
  EXPECT_EQ(pool.waiting(), 1u);
  EXPECT_EQ(pool.running(), 2u);
  EXPECT_FALSE(first.run.stop_requested());
  EXPECT_FALSE(second.run.stop_requested());
  EXPECT_FALSE(waiting.ran);

  second.released = true;
  ASSERT_TRUE(eventually([&] { return waiting.ran.load(); }));
  EXPECT_FALSE(waiting.stopped_at_start);
  EXPECT_FALSE(first.run.stop_requested());
  EXPECT_FALSE(first.ended);
  EXPECT_EQ(pool.threads(), 2u);
  first.released = true;
}

// With the only thread held: 3 jobs may wait in all, 2 of one sender.
TEST(TaskPool, JobsPastTheWaitingBoundsAreRefusedAsBusy) {
  using P = TaskPool::Posted;
  struct Case {
    const char* label;
    std::string senders;  // one letter a job
    std::vector<P> posted;
  };
  const Case cases[] = {
      {"one sender past its bound", "AAA", {P::taken, P::taken, P::busy}},
      {"many senders past the bound in all", "ABCD", {P::taken, P::taken, P::taken, P::busy}},
      {"a sender at its bound leaves room to others", "AAAB", {P::taken, P::taken, P::busy, P::taken}},
      {"in all, whoever sends", "AABB", {P::taken, P::taken, P::taken, P::busy}},
  };
  const char names[] = "ABCD";
  for (const Case& c : cases) {
    TaskPool pool(1, 3, 2);
    HeldJob holder;
    ASSERT_EQ(pool.post(holder.run, holder.job()), P::taken);
    ASSERT_TRUE(eventually([&] { return holder.started.load(); }));
    std::vector<std::unique_ptr<CountedJob>> jobs;
    std::vector<P> posted;
    for (const char sender : c.senders) {
      jobs.push_back(std::make_unique<CountedJob>());
      posted.push_back(pool.post(jobs.back()->run, jobs.back()->job(), &names[sender - 'A']));
    }
    EXPECT_EQ(posted, c.posted) << c.label;
    EXPECT_FALSE(holder.run.stop_requested()) << c.label;
    holder.released = true;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const bool ran = posted[i] == P::taken && eventually([&] { return jobs[i]->ran.load(); });
      EXPECT_EQ(ran, posted[i] == P::taken) << c.label << ", job " << i;
    }
    EXPECT_TRUE(eventually([&] { return pool.running() == 0 && pool.waiting() == 0; })) << c.label;
    for (std::size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(jobs[i]->ran, posted[i] == P::taken) << c.label << ", job " << i;
  }
}

// A job handed to a thread, new or idle, is not waiting: as many jobs as
// there are threads and waiting places are taken at once, before any thread
// has begun, and only the next is refused (in all, or past one requester's
// bound). Counted, not timed.
TEST(TaskPool, TakesAsManyJobsAsThreadsAndWaitingPlacesHold) {
  using P = TaskPool::Posted;
  constexpr std::size_t kThreads = 3, kWaiting = 4, kPerSender = 2;
  // Senders: 3 jobs of A go to threads, 2 more of A wait (its bound), the
  // next of A is refused, B and C wait (the bound in all), D is refused.
  const std::string senders = "AAAAAABCD";
  const std::vector<P> expected = {P::taken, P::taken, P::taken, P::taken, P::taken,
                                   P::busy,  P::taken, P::taken, P::busy};
  const char names[] = "ABCD";
  TaskPool pool(kThreads, kWaiting, kPerSender);
  for (const char* round : {"threads started for the jobs", "threads idle after a first round"}) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<HeldJob>> jobs;
    std::vector<P> posted;
    for (const char sender : senders) {
      jobs.push_back(std::make_unique<HeldJob>());
      posted.push_back(pool.post(jobs.back()->run, jobs.back()->job(), &names[sender - 'A']));
    }
    EXPECT_EQ(posted, expected);
    EXPECT_EQ(pool.waiting(), kWaiting);
    EXPECT_EQ(pool.threads(), kThreads);
    for (auto& job : jobs) job->released = true;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (posted[i] == P::taken) {
        EXPECT_TRUE(eventually([&] { return jobs[i]->ended.load(); })) << "job " << i;
      }
    }
    // Every thread idle again (it goes idle as it leaves its last run).
    ASSERT_TRUE(eventually([&] { return pool.running() == 0 && pool.waiting() == 0; }));
    for (std::size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(jobs[i]->started.load(), posted[i] == P::taken) << i;
  }
}

// Its requester gone or the page's Stop: a waiting job need not wait for the
// long run ahead of it to answer that it did not run.
TEST(TaskPool, AWaitingJobWhoseRunStopsRunsWithoutWaitingForAThread) {
  TaskPool pool(1);
  HeldJob holder;
  ASSERT_EQ(pool.post(holder.run, holder.job()), TaskPool::Posted::taken);
  ASSERT_TRUE(eventually([&] { return holder.started.load(); }));
  CountedJob kept, stopped;
  ASSERT_EQ(pool.post(kept.run, kept.job()), TaskPool::Posted::taken);
  ASSERT_EQ(pool.post(stopped.run, stopped.job()), TaskPool::Posted::taken);
  stopped.run.request_stop();
  ASSERT_TRUE(eventually([&] { return stopped.ran.load(); }));
  EXPECT_TRUE(stopped.stopped_at_start);
  EXPECT_FALSE(holder.ended);
  EXPECT_FALSE(kept.ran);
  EXPECT_EQ(pool.waiting(), 1u);
  holder.released = true;
  ASSERT_TRUE(eventually([&] { return kept.ran.load(); }));
  EXPECT_FALSE(kept.stopped_at_start);
}

TEST(TaskPool, ShutDownStopsTheRunningAndRunsTheWaitingStopped) {
  TaskPool pool(1);
  HeldJob holder;
  ASSERT_EQ(pool.post(holder.run, holder.job()), TaskPool::Posted::taken);
  ASSERT_TRUE(eventually([&] { return holder.started.load(); }));
  CountedJob waiting;
  ASSERT_EQ(pool.post(waiting.run, waiting.job()), TaskPool::Posted::taken);
  pool.shut_down();
  ASSERT_TRUE(eventually([&] { return holder.ended && waiting.ran; }));
  EXPECT_TRUE(holder.run.stop_requested());
  EXPECT_TRUE(waiting.stopped_at_start);
  CountedJob late;
  EXPECT_EQ(pool.post(late.run, late.job()), TaskPool::Posted::closed);
}

// The nice values of the threads that take part in one parallel loop, each
// turn held until every thread has joined (a hang guard lets a missing one go).
std::set<int> nice_values_of_a_parallel_loop() {
  const int threads = tbb::this_task_arena::max_concurrency();
  std::atomic<int> joined = 0;
  std::mutex mutex;
  std::set<int> values;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  tbb::parallel_for(
      0, threads, 1,
      [&](int) {
        {
          std::lock_guard lock(mutex);
          values.insert(::getpriority(PRIO_PROCESS, 0));
        }
        ++joined;
        while (joined.load() < threads && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      },
      tbb::simple_partitioner{});
  return values;
}

// Long runs yield the processor to the quick commands, and the shared workers
// of the parallel loops, even when a long run needs them first, serve the
// quick commands at full priority.
TEST(TaskPool, LongRunsRunLoweredAndLeaveTheSharedWorkersAtFullPriority) {
  const int own = ::getpriority(PRIO_PROCESS, 0);
  TaskPool pool(2);
  std::atomic<int> job_nice = -100;
  std::set<int> in_job;
  RunControl run;
  std::atomic<bool> done = false;
  // The first parallel loop of the process runs in a long run.
  ASSERT_EQ(pool.post(run, [&] {
              job_nice = ::getpriority(PRIO_PROCESS, 0);
              in_job = nice_values_of_a_parallel_loop();
              done = true;
            }),
            TaskPool::Posted::taken);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(job_nice, std::min(own + TaskPool::kNiceness, 19));
  const std::set<int> quick = nice_values_of_a_parallel_loop();
  EXPECT_EQ(quick, std::set<int>{own});
}

}  // namespace
}  // namespace kestrum
