#pragma once
// The threads of the long commands (optimize, run_monte_carlo,
// run_sensitivity, compute_mtf_curves, through_focus_mtf). A job is handed to
// an idle thread, or to a new one while there are fewer than the limit, and
// does not count as waiting; with every thread taken it waits for one, its
// requester's turn coming after the others' (see FairQueue). A running job is
// never stopped to make room: past the bound of waiting jobs (in all, or of
// one requester) a new one is refused as busy. A waiting job whose run was
// asked to stop (its requester left, the page's Stop, closing) does not wait
// for a thread: it is handed to a thread of its own within a tenth of a
// second, and answers without working.
// Long runs run below the quick commands: their threads' nice value is
// raised by `kNiceness`, and their parallel loops run in an arena of low
// priority, so that the shared workers serve the command thread first.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lumic/run_control.hpp"
#include "run/fair_queue.hpp"

namespace kestrum {

class TaskPool {
 public:
  using Job = std::function<void()>;
  using Sender = FairQueue<Job>::Sender;

  // Jobs that may wait for a thread, in all and from one sender: a page sends
  // a few long runs at once (its MTF methods, a through-focus chart, an
  // optimisation), and eight pages or HTTP clients fit well within.
  static constexpr std::size_t kMaxWaiting = 128;
  static constexpr std::size_t kMaxWaitingPerSender = 16;
  // How often waiting jobs are looked at for a stop.
  static constexpr std::chrono::milliseconds kStopLookEvery{100};
  static constexpr int kNiceness = 5;

  explicit TaskPool(std::size_t max_threads, std::size_t max_waiting = kMaxWaiting,
                    std::size_t max_waiting_per_sender = kMaxWaitingPerSender);
  ~TaskPool();  // asks every run to stop and waits for the threads
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  enum class Posted {
    taken,   // it runs now or waits its turn
    busy,    // dropped: too many jobs wait
    closed,  // dropped: shut down
  };
  // `run` is the job's run, which the pool stops when it shuts down.
  Posted post(RunControl& run, Job job, Sender sender = nullptr);
  // Takes no more jobs and asks every run to stop; the waiting jobs still
  // run (and, stopped, answer at once).
  void shut_down();
  // Shuts down and waits for the threads to end.
  void join();

  std::size_t running() const;
  std::size_t waiting() const;
  std::size_t threads() const;

 private:
  struct Queued {
    RunControl* run;
    Job job;
  };
  // A new thread, counted idle; none when the system gives no more.
  void start_thread();
  void work();
  void settle_stopped();
  // Runs one job taken from the queue, the lock released meanwhile.
  void run(std::unique_lock<std::mutex>& lock, Queued next);

  const std::size_t max_threads_;
  const std::size_t max_waiting_;
  const std::size_t max_waiting_per_sender_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable queued_;  // for the thread that settles stopped jobs
  FairQueue<Queued> jobs_;  // waiting for a thread
  std::deque<Queued> handed_;  // each promised to an idle thread, which takes it next
  std::vector<RunControl*> running_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread settler_;
};

}  // namespace kestrum
