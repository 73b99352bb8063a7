/*
 * Routes stop requests to runs. A RunScope makes its run the current one of its thread and, unless
 * it ignores the user's stop, lists it so that request_optimization_stop reaches it from other
 * threads. The current-run pointer is thread-local and needs no lock; the list is guarded by its
 * mutex.
 */
#include "optim/stop_flag.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace kestrum {
namespace {

// Outside any run (tests, the headless export) the one flag of old.
std::atomic<bool>& process_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

thread_local RunStop* this_thread_run = nullptr;

struct LiveRuns {
  std::mutex mutex;
  std::vector<RunStop*> runs;
};

LiveRuns& live_runs() {
  static LiveRuns live;
  return live;
}

}  // namespace

void RunStop::request() {
  requested_.store(true, std::memory_order_relaxed);
  flag_.store(true, std::memory_order_relaxed);
}

void RunStop::hold() {
  // clear_optimization_stop lowers flag_ but leaves requested_ alone, which is what lets this
  // raise the flag again.
  if (requested()) flag_.store(true, std::memory_order_relaxed);
}

RunScope::RunScope(RunStop& run, UserStop user_stop)
    : run_(run), outer_(this_thread_run), listed_(user_stop == UserStop::reaches) {
  this_thread_run = &run;
  if (!listed_) return;
  LiveRuns& live = live_runs();
  std::lock_guard lock(live.mutex);
  live.runs.push_back(&run);
}

RunScope::~RunScope() {
  // Brings back the enclosing scope's run, so nested scopes must end in reverse order on the
  // thread that opened them.
  this_thread_run = outer_;
  if (!listed_) return;
  LiveRuns& live = live_runs();
  std::lock_guard lock(live.mutex);
  live.runs.erase(std::find(live.runs.begin(), live.runs.end(), &run_));
}

void request_optimization_stop() {
  process_flag().store(true, std::memory_order_relaxed);
  LiveRuns& live = live_runs();
  std::lock_guard lock(live.mutex);
  // The lock is held while the runs are raised, so a listed scope cannot finish ending in between.
  for (RunStop* run : live.runs) run->request();
}

std::atomic<bool>& optimization_stop_flag() {
  return this_thread_run != nullptr ? this_thread_run->flag() : process_flag();
}

void clear_optimization_stop() { optimization_stop_flag().store(false, std::memory_order_relaxed); }
bool optimization_stop_requested() { return optimization_stop_flag().load(std::memory_order_relaxed); }
RunStop* current_run() { return this_thread_run; }

const std::atomic<bool>* run_stop_flag() {
  return this_thread_run != nullptr ? &this_thread_run->flag() : nullptr;
}

}  // namespace kestrum
