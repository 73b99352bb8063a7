#include "run/idle_trim.hpp"

#include <algorithm>

#include "run/process_memory.hpp"

namespace kestrum {
namespace {

class SteadyTrimClock final : public TrimClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, time_point until) override {
    changed.wait_until(lock, until);
  }
};

TrimClock& steady_trim_clock() {
  static SteadyTrimClock clock;
  return clock;
}

}  // namespace

IdleTrimmer::IdleTrimmer(std::chrono::milliseconds quiet, std::function<void()> trim,
                         std::function<void()> bound, TrimClock* clock)
    : clock_(clock != nullptr ? *clock : steady_trim_clock()),
      quiet_(quiet),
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
    last_end_ = clock_.now();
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
    auto check = clock_.now() + quiet_;
    while (!stopping_ && (active_ > 0 || clock_.now() < last_end_ + quiet_)) {
      clock_.wait_until(lock, changed_, std::min(check, std::max(last_end_, clock_.now()) + quiet_));
      if (stopping_ || clock_.now() < check) continue;
      lock.unlock();
      bound_();
      lock.lock();
      check = clock_.now() + quiet_;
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
