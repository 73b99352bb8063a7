#include "shell/idle_trim.hpp"

#include "shell/process_memory.hpp"


#include <algorithm>

namespace kestrum {

IdleTrimmer::IdleTrimmer(std::chrono::milliseconds quiet, std::function<void()> trim)
    : quiet_(quiet), trim_(trim ? std::move(trim) : give_back_freed_memory) {
  thread_ = std::thread([this] { run(); });
}

IdleTrimmer::~IdleTrimmer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void IdleTrimmer::begin() {
  std::lock_guard lock(mutex_);
  ++active_;
}

// Only the first request after a trim wakes the trimmer; later ones just
// move the time it waits for, so a busy program pays no wake-up per request.
void IdleTrimmer::end() {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    --active_;
    first = !worked_;
    worked_ = true;
    last_end_ = Clock::now();
  }
  if (first) changed_.notify_all();
}

void IdleTrimmer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || worked_; });
    // Quiet means: nothing running, and the last request ended `quiet_` ago.
    while (!stopping_ && (active_ > 0 || Clock::now() < last_end_ + quiet_)) {
      changed_.wait_until(lock, std::max(last_end_, Clock::now()) + quiet_);
    }
    if (stopping_) return;
    worked_ = false;
    lock.unlock();
    trim_();
    lock.lock();
  }
}

}  // namespace kestrum
