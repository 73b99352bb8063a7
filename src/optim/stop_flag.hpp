#pragma once
// Requests to stop optimising. Each run of a long command has a stop request
// of its own (RunStop), so a run that starts never clears another's stop:
// `stop_optimization` and closing the window raise every run in progress, a
// run whose requester has gone is stopped alone. The optimisers read the
// flag at the head of each iteration.
#include <atomic>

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

// While it lives, `run` is the calling thread's run: the functions below
// reach its flag on this thread, and request_optimization_stop() reaches it
// from any thread.
class RunScope {
 public:
  explicit RunScope(RunStop& run);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  RunStop& run_;
  RunStop* outer_;
};

// Stops every run in progress; outside any run the process-wide flag rises.
void request_optimization_stop();
// This thread's flag: its run's, or the process-wide one outside a run.
void clear_optimization_stop();
bool optimization_stop_requested();
std::atomic<bool>& optimization_stop_flag();
// This thread's run, or none.
RunStop* current_run();

}  // namespace kestrum
