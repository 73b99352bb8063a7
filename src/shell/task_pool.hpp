#pragma once
// The threads of the long commands (optimize, run_monte_carlo,
// run_sensitivity, compute_mtf_curves, through_focus_mtf). A job gets an idle thread, or a new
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

#include "run/run_control.hpp"

namespace kestrum {

class TaskPool {
 public:
  using Job = std::function<void()>;

  explicit TaskPool(std::size_t max_threads);
  ~TaskPool();  // asks every run to stop and waits for the threads
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False (and the job dropped) once shut down. `run` is the job's run,
  // which the pool stops when it needs the thread or shuts down.
  bool post(RunControl& run, Job job);
  // Takes no more jobs and asks the running ones to stop; queued jobs still run.
  void shut_down();

  std::size_t running() const;
  std::size_t threads() const;

 private:
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  struct Queued {
    RunControl* run;
    Job job;
  };
  std::deque<Queued> jobs_;
  std::vector<RunControl*> running_;  // oldest first
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kestrum
