#include "run/task_pool.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <system_error>

namespace kestrum {

namespace {

// A new thread takes its creator's nice value, and the shared workers of the
// parallel loops are started when first needed: started by a lowered pool
// thread they would serve the quick commands lowered too. So they are started
// here, on the thread that makes the pool, by one loop that holds each until
// all have joined (or a moment has passed).
void start_shared_workers() {
  const int threads = tbb::this_task_arena::max_concurrency();
  std::atomic<int> joined = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  tbb::parallel_for(
      0, threads, 1,
      [&](int) {
        ++joined;
        while (joined.load() < threads && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      },
      tbb::simple_partitioner{});
}

}  // namespace

TaskPool::TaskPool(std::size_t max_threads, std::size_t max_waiting, std::size_t max_waiting_per_sender)
    : max_threads_(std::max<std::size_t>(max_threads, 1)),
      max_waiting_(max_waiting),
      max_waiting_per_sender_(max_waiting_per_sender),
      settler_([this] { settle_stopped(); }) {
  start_shared_workers();
}

TaskPool::~TaskPool() { join(); }

void TaskPool::join() {
  shut_down();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  if (settler_.joinable()) settler_.join();
}

TaskPool::Posted TaskPool::post(RunControl& run, Job job, Sender sender) {
  std::unique_lock lock(mutex_);
  if (stopping_) return Posted::closed;
  if (handed_.size() >= idle_ && workers_.size() < max_threads_) start_thread();
  if (handed_.size() < idle_) {
    handed_.push_back({&run, std::move(job)});
    lock.unlock();
    ready_.notify_one();
    return Posted::taken;
  }
  if (jobs_.size() >= max_waiting_ || jobs_.waiting(sender) >= max_waiting_per_sender_) return Posted::busy;
  jobs_.push(sender, {&run, std::move(job)});
  lock.unlock();
  queued_.notify_one();
  return Posted::taken;
}

void TaskPool::start_thread() {
  try {
    workers_.emplace_back([this] { work(); });
    ++idle_;  // it starts idle: the job that called for it is handed to it
  } catch (const std::system_error& e) {  // none to be had: the job waits for one of the others
    std::cerr << "kestrum: no new thread for a long run: " << e.what() << std::endl;
  }
}

void TaskPool::shut_down() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (RunControl* run : running_) run->request_stop();
  }
  ready_.notify_all();
  queued_.notify_all();
}

std::size_t TaskPool::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

std::size_t TaskPool::waiting() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

std::size_t TaskPool::threads() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void TaskPool::run(std::unique_lock<std::mutex>& lock, Queued next) {
  RunControl& run = *next.run;
  if (stopping_) run.request_stop();
  running_.push_back(&run);
  lock.unlock();
  try {
    // A long run's parallel loops take the cores the quick commands leave
    // idle: a page's paraxial answer does not wait behind another page's MTF.
    thread_local tbb::task_arena below_quick_commands(tbb::task_arena::automatic, 1,
                                                      tbb::task_arena::priority::low);
    below_quick_commands.execute([&] { next.job(); });
  } catch (const std::exception& e) {  // last resort: the thread serves on
    std::cerr << "kestrum: a task failed: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "kestrum: a task failed" << std::endl;
  }
  lock.lock();
  running_.erase(std::find(running_.begin(), running_.end(), &run));
}

void TaskPool::work() {
  // Below the command thread for the processor too (on Linux a thread's own
  // nice value): long runs use what the quick commands leave.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kNiceness);
  std::unique_lock lock(mutex_);
  // Counted idle from its start (see start_thread) and whenever it waits, so
  // that an idle thread is one that will take the next handed job.
  for (;;) {
    ready_.wait(lock, [&] { return stopping_ || !handed_.empty() || !jobs_.empty(); });
    --idle_;
    for (;;) {
      if (!handed_.empty()) {
        Queued next = std::move(handed_.front());
        handed_.pop_front();
        run(lock, std::move(next));
      } else if (!jobs_.empty()) {
        run(lock, jobs_.pop());
      } else {
        break;
      }
    }
    if (stopping_) return;
    ++idle_;
  }
}

// A waiting job whose run was asked to stop would hold its place, and its
// request's memory, until a thread came free, perhaps hours later; taken out
// it answers at once.
void TaskPool::settle_stopped() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) return;
      queued_.wait(lock);
      continue;
    }
    if (!stopping_) queued_.wait_for(lock, kStopLookEvery);
    // Closing, every waiting job is stopped (see run()).
    const bool closing = stopping_;
    for (Queued& stopped : jobs_.take_if([closing](const Queued& q) { return closing || q.run->stop_requested(); })) {
      run(lock, std::move(stopped));
    }
  }
}

}  // namespace kestrum
