#include "shell/idle_trim.hpp"

#include <algorithm>

#include "shell/process_memory.hpp"

namespace kestrum {

IdleTrimmer::IdleTrimmer(std::chrono::milliseconds quiet, std::function<void()> trim,
                         std::function<void()> bound)
    : quiet_(quiet),
      trim_(trim ? std::move(trim) : give_back_freed_memory),
      bound_(bound ? std::move(bound) : [] { bound_freed_memory(); }) {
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

// Only the first request after a trim wakes the trimmer; later ones just
// move the time it waits for, so a busy program pays no wake-up per request.
void IdleTrimmer::begin() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    ++active_;
    wake = !watching_;
    watching_ = true;
  }
  if (wake) changed_.notify_all();
}

void IdleTrimmer::end() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    --active_;
    worked_ = true;
    last_end_ = Clock::now();
    wake = !watching_;
    watching_ = true;
  }
  if (wake) changed_.notify_all();
}

void IdleTrimmer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || watching_; });
    // Quiet means: nothing running, and the last request ended `quiet_` ago.
    // Until then the memory kept is checked once a quiet period.
    auto check = Clock::now() + quiet_;
    while (!stopping_ && (active_ > 0 || Clock::now() < last_end_ + quiet_)) {
      changed_.wait_until(lock, std::min(check, std::max(last_end_, Clock::now()) + quiet_));
      if (stopping_ || Clock::now() < check) continue;
      lock.unlock();
      bound_();
      lock.lock();
      check = Clock::now() + quiet_;
    }
    if (stopping_) return;
    watching_ = false;
    if (!worked_) continue;
    worked_ = false;
    lock.unlock();
    trim_();
    lock.lock();
  }
}

}  // namespace kestrum
