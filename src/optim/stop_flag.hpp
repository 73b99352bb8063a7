#pragma once
// Requests to stop a run. Each request the server runs has a stop request of
// its own (RunStop), so a run that starts never clears another's stop:
// `stop_optimization` and closing the window raise every run the user may
// stop (optimisation and tolerancing), a run whose requester has gone is
// stopped alone. The optimisers read the flag at the head of each iteration;
// the other long computations read it between their pieces of work.
#include <atomic>
#include <stdexcept>

namespace kestrum {

class RunStop {
 public:
  // Raises the flag and remembers the request.
  void request();
  bool requested() const { return requested_.load(std::memory_order_relaxed); }
  // A run clears its flag as it starts; this raises it again when a stop was
  // requested meanwhile.
  void hold();
  // The flag the optimisers read (relaxed: it carries no data).
  std::atomic<bool>& flag() { return flag_; }

 private:
  std::atomic<bool> flag_{false};
  std::atomic<bool> requested_{false};
};

// Whether `stop_optimization` (the page's Stop) reaches a run, or only its
// requester's leaving and the pool's need of its thread.
enum class UserStop { reaches, ignores };

// While it lives, `run` is the calling thread's run: the functions below
// reach its flag on this thread, and request_optimization_stop() reaches it
// from any thread unless it ignores the user's stop.
class RunScope {
 public:
  explicit RunScope(RunStop& run, UserStop user_stop = UserStop::reaches);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  RunStop& run_;
  RunStop* outer_;
  bool listed_;
};

// Stops every run in progress; outside any run the process-wide flag rises.
void request_optimization_stop();
// This thread's flag: its run's, or the process-wide one outside a run.
void clear_optimization_stop();
bool optimization_stop_requested();
std::atomic<bool>& optimization_stop_flag();
// This thread's run, or none.
RunStop* current_run();

// The flag of this thread's run, read by computations that end early when it
// rises; none outside a run (tests, the headless export), which never stops.
const std::atomic<bool>* run_stop_flag();

// Ends a computation whose run was asked to stop; whoever started the run
// answers for it.
class RunStopped : public std::runtime_error {
 public:
  RunStopped() : std::runtime_error("the run was stopped") {}
};

// Throws RunStopped when `stop` (none: never) has risen.
inline void throw_if_stopped(const std::atomic<bool>* stop) {
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw RunStopped();
}

}  // namespace kestrum
