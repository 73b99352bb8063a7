/*
 * Runs posted jobs on threads started on demand, with limits on the threads, on the jobs waiting
 * and on those waiting per sender. post() queues a job and work() takes it on a worker, while
 * settle_stopped(), on a thread of its own, takes out waiting jobs whose runs were asked to stop.
 * They share the queue, the running list and the idle count under one mutex, which run() releases
 * while a job executes.
 */
#include "shell/task_pool.hpp"

#include <algorithm>
#include <iostream>

namespace kestrum {

TaskPool::TaskPool(std::size_t max_threads, std::size_t max_waiting, std::size_t max_waiting_per_sender)
    : max_threads_(std::max<std::size_t>(max_threads, 1)),
      max_waiting_(max_waiting),
      max_waiting_per_sender_(max_waiting_per_sender),
      settler_([this] { settle_stopped(); }) {}

TaskPool::~TaskPool() {
  shut_down();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  if (settler_.joinable()) settler_.join();
}

TaskPool::Posted TaskPool::post(RunControl& run, Job job, Sender sender) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return Posted::closed;
    // Idle threads may already be spoken for: with 2 idle and 2 jobs queued, a third job needs a
    // new thread or a waiting place.
    const bool thread_free = jobs_.size() < idle_ || workers_.size() < max_threads_;
    if (!thread_free && (jobs_.size() >= max_waiting_ + idle_ || jobs_.waiting(sender) >= max_waiting_per_sender_)) {
      return Posted::busy;
    }
    jobs_.push(sender, {&run, std::move(job)});
    // The new job is counted by now: 1 idle thread and 2 jobs queued start another thread.
    if (jobs_.size() > idle_ && workers_.size() < max_threads_) workers_.emplace_back([this] { work(); });
  }
  ready_.notify_one();
  queued_.notify_one();
  return Posted::taken;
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

// Entered and left with the lock held; a caller must expect the queue and the flags to have
// changed meanwhile.
void TaskPool::run(std::unique_lock<std::mutex>& lock, Queued next) {
  RunControl& run = *next.run;
  // shut_down() reaches only the runs listed at that moment, so a job taken later is told here.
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

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    // On closing, a worker leaves only once the queue is empty.
    if (jobs_.empty()) return;
    run(lock, jobs_.pop());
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
