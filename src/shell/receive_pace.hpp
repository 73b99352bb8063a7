#pragma once
// The least pace at which a request that has begun must keep arriving, so
// that a client trickling its bytes holds neither a thread nor room in the
// request memory for long: judged over windows of `window`, each of which
// must bring at least `min_bytes` (an HTTP body, a command-socket message).
// One whose length is announced must also have come whole by a deadline tied
// to that length (kMinAverageBytesPerSecond on average, after a first
// window): at the least pace a large body would hold the room promised to it
// for hours.
#include <algorithm>
#include <chrono>
#include <cstddef>

namespace kestrum {

class ReceivePace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWindow{5000};
  static constexpr std::size_t kMinBytes = 64 * 1024;
  static constexpr std::size_t kMinAverageBytesPerSecond = std::size_t{1} << 20;

  ReceivePace(std::chrono::milliseconds window = kWindow, std::size_t min_bytes = kMinBytes)
      : window_(window), min_bytes_(min_bytes) {
    restart();
  }

  // A request begins: its first window starts now, and its length is not known.
  void restart() {
    next_window();
    expected_ = 0;
    deadline_ = Clock::time_point::max();
  }
  // The request's length as far as announced (a body's, the frames' of a
  // message so far): it must have come whole by its deadline, counted from
  // its start.
  void expect(std::size_t bytes) {
    if (bytes <= expected_ && deadline_ != Clock::time_point::max()) return;
    if (deadline_ == Clock::time_point::max()) started_ = Clock::now();
    expected_ = std::max(expected_, bytes);
    deadline_ = started_ + window_ +
                std::chrono::milliseconds(static_cast<long long>(expected_ / (kMinAverageBytesPerSecond / 1000)));
  }
  void note(std::size_t bytes) { bytes_ += bytes; }
  // False once a window has ended with fewer bytes than the least, or the
  // deadline has passed; a window that brought enough is followed by the next.
  bool keeping_up() {
    const auto now = Clock::now();
    if (now >= deadline_) return false;
    if (now < window_end_) return true;
    if (bytes_ < min_bytes_) return false;
    next_window();
    return true;
  }
  // How long to wait for bytes before judging the pace again: until the
  // window ends or the deadline, at most `limit_ms`.
  int wait_ms(int limit_ms) const {
    const auto until = std::min(window_end_, deadline_);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, limit_ms));
  }

 private:
  void next_window() {
    window_end_ = Clock::now() + window_;
    bytes_ = 0;
  }

  std::chrono::milliseconds window_;
  std::size_t min_bytes_;
  Clock::time_point window_end_;
  std::size_t bytes_ = 0;
  Clock::time_point started_;
  std::size_t expected_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace kestrum
