#pragma once
// The least pace at which a request that has begun must keep arriving, so
// that a client trickling its bytes holds neither a thread nor room in the
// request memory for long: judged over windows of `window`, each of which
// must bring at least `min_bytes` (an HTTP body, a command-socket message).
#include <algorithm>
#include <chrono>
#include <cstddef>

namespace kestrum {

class ReceivePace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWindow{5000};
  static constexpr std::size_t kMinBytes = 64 * 1024;

  ReceivePace(std::chrono::milliseconds window = kWindow, std::size_t min_bytes = kMinBytes)
      : window_(window), min_bytes_(min_bytes) {
    restart();
  }

  // A request begins: its first window starts now.
  void restart() {
    window_end_ = Clock::now() + window_;
    bytes_ = 0;
  }
  void note(std::size_t bytes) { bytes_ += bytes; }
  // False once a window has ended with fewer bytes than the least; a window
  // that brought enough is followed by the next.
  bool keeping_up() {
    if (Clock::now() < window_end_) return true;
    if (bytes_ < min_bytes_) return false;
    restart();
    return true;
  }
  // How long to wait for bytes before judging the pace again: until the
  // window ends, at most `limit_ms`.
  int wait_ms(int limit_ms) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(window_end_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, limit_ms));
  }

 private:
  std::chrono::milliseconds window_;
  std::size_t min_bytes_;
  Clock::time_point window_end_;
  std::size_t bytes_ = 0;
};

}  // namespace kestrum
