#pragma once
// Gives freed memory back to the system once the program has been quiet for
// a while. Freed memory is kept for reuse while requests come (see
// process_memory.hpp), so a burst of large requests leaves the process
// holding what it used at its peak; after the last request has ended and no
// other has come for `quiet`, the trim runs once, on a thread of its own.
// While requests keep coming, the same thread checks every `quiet` that the
// memory kept stays within its bound.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrum {

// The time the trimmer goes by: the steady clock in the program; a test's own
// moves only when the test says.
class TrimClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~TrimClock() = default;
  virtual time_point now() = 0;
  // Waits on `changed` (whose mutex `lock` holds) until a notification or
  // until `until` on this clock, whichever comes first.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                          time_point until) = 0;
};

class IdleTrimmer {
 public:
  static constexpr std::chrono::milliseconds kQuiet{1000};

  // `trim` gives the memory back (give_back_freed_memory by default);
  // `bound` keeps it within its bound while busy (bound_freed_memory);
  // `clock` must outlive the trimmer (the steady clock by default).
  explicit IdleTrimmer(std::chrono::milliseconds quiet = kQuiet, std::function<void()> trim = {},
                       std::function<void()> bound = {}, TrimClock* clock = nullptr);
  ~IdleTrimmer();
  IdleTrimmer(const IdleTrimmer&) = delete;
  IdleTrimmer& operator=(const IdleTrimmer&) = delete;

  void begin();  // a request starts
  void end();    // a request has ended

  // A request in scope.
  class Busy {
   public:
    explicit Busy(IdleTrimmer& trimmer) : trimmer_(trimmer) { trimmer_.begin(); }
    ~Busy() { trimmer_.end(); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    IdleTrimmer& trimmer_;
  };

 private:
  using time_point = TrimClock::time_point;
  void run();

  TrimClock& clock_;
  const std::chrono::milliseconds quiet_;
  const std::function<void()> trim_;
  const std::function<void()> bound_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t active_ = 0;
  bool worked_ = false;    // a request has ended since the last trim
  bool watching_ = false;  // a request has begun or ended since then: the thread is awake
  time_point last_end_{};
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestrum
