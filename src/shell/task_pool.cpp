#include "shell/task_pool.hpp"

#include <algorithm>
#include <iostream>

namespace kestrum {

TaskPool::TaskPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

TaskPool::~TaskPool() {
  shut_down();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

bool TaskPool::post(RunControl& run, Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back({&run, std::move(job)});
    if (jobs_.size() > idle_) {
      if (workers_.size() < max_threads_) {
        workers_.emplace_back([this] { work(); });
      } else {
        // Every waiting job gets a run that is stopping ahead of it.
        std::size_t stopping = 0;
        for (const RunControl* run : running_) stopping += run->stop_requested() ? 1 : 0;
        for (RunControl* run : running_) {
          if (stopping >= jobs_.size() - idle_) break;
          if (!run->stop_requested()) {
            run->request_stop();
            ++stopping;
          }
        }
      }
    }
  }
  ready_.notify_one();
  return true;
}

void TaskPool::shut_down() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (RunControl* run : running_) run->request_stop();
  }
  ready_.notify_all();
}

std::size_t TaskPool::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

std::size_t TaskPool::threads() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;
    Queued next = std::move(jobs_.front());
    jobs_.pop_front();
    RunControl& run = *next.run;
    if (stopping_) run.request_stop();
    running_.push_back(&run);
    lock.unlock();
    try {
      next.job();
    } catch (const std::exception& e) {  // last resort: the thread serves on
      std::cerr << "kestrum: a task failed: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "kestrum: a task failed" << std::endl;
    }
    lock.lock();
    running_.erase(std::find(running_.begin(), running_.end(), &run));
  }
}

}  // namespace kestrum
