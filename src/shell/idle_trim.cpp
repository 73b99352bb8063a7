#include "shell/idle_trim.hpp"

#include <malloc.h>

namespace kestrum {

IdleTrimmer::IdleTrimmer(std::chrono::milliseconds quiet, std::function<void()> trim)
    : quiet_(quiet), trim_(trim ? std::move(trim) : [] { malloc_trim(0); }) {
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

void IdleTrimmer::end() {
  {
    std::lock_guard lock(mutex_);
    --active_;
    worked_ = true;
    last_end_ = Clock::now();
  }
  changed_.notify_all();
}

void IdleTrimmer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || (worked_ && active_ == 0); });
    if (stopping_) return;
    // Quiet means: nothing running, and the last request ended `quiet_` ago.
    const auto due = last_end_ + quiet_;
    if (Clock::now() < due) {
      changed_.wait_until(lock, due, [&] { return stopping_; });
      continue;
    }
    worked_ = false;
    lock.unlock();
    trim_();
    lock.lock();
  }
}

}  // namespace kestrum
