/*
 * Keeps the runs in progress in a list under one mutex, through which a group's stop or the
 * closing reaches them, and words the work-limit error.
 */
#include "lumic/run_control.hpp"

#include <algorithm>
#include <charconv>

namespace kestrum {

std::string work_text(double crossings) {
  char text[32];
  // to_chars writes no terminating null, so the returned end bounds the text.
  const auto end = std::to_chars(text, text + sizeof text, crossings, std::chars_format::general, 2).ptr;
  return std::string(text, end);
}

WorkLimitReached::WorkLimitReached(double limit)
    : RunStopped("the run reached its work limit of " + work_text(limit) + " ray-surface crossings"),
      limit_(limit) {}

LiveRuns::Listing::Listing(LiveRuns& runs, RunControl& run) : runs_(runs), run_(run) {
  std::lock_guard lock(runs_.mutex_);
  // Checked under the lock stop_all takes, so no run slips in unstopped.
  if (runs_.closing_) run_.request_stop();
  runs_.runs_.push_back(&run_);
}

LiveRuns::Listing::~Listing() {
  // Waits for a stop in progress, which may still be using this run.
  std::lock_guard lock(runs_.mutex_);
  runs_.runs_.erase(std::find(runs_.runs_.begin(), runs_.runs_.end(), &run_));
}

void LiveRuns::stop(StopGroup group) {
  std::lock_guard lock(mutex_);
  for (RunControl* run : runs_)
    if (run->group() == group) run->request_stop();
}

void LiveRuns::stop_all() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  for (RunControl* run : runs_) run->request_stop();
}

}  // namespace kestrum
