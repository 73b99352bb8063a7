#pragma once
// The threads of the long commands (optimize, run_monte_carlo,
// run_sensitivity, compute_mtf_curves). A job gets an idle thread, or a new
// one while there are fewer than the limit; with every thread busy, the
// oldest run not yet asked to stop is asked to, so a new request waits at
// most as long as one run takes to stop (an optimisation ends at its next
// iteration, the others between their samples, rows or fields).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "optim/stop_flag.hpp"

namespace kestrum {

class TaskPool {
 public:
  // A job runs with its own stop request; the job puts it in scope (RunScope).
  using Job = std::function<void(RunStop& run)>;

  explicit TaskPool(std::size_t max_threads);
  ~TaskPool();  // asks every run to stop and waits for the threads
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False (and the job dropped) once shut down.
  bool post(Job job);
  // Takes no more jobs and asks the running ones to stop; queued jobs still run.
  void shut_down();

  std::size_t running() const;
  std::size_t threads() const;

 private:
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::vector<RunStop*> running_;  // oldest first
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kestrum
