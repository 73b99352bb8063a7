#pragma once
// The command sockets open at once: at most `max`. A further one takes the
// slot of another at once (upgrades never queue): a socket holding an
// unfinished message, the one that began it earliest, before an idle one;
// else the one idle longest (whose last read or write is the oldest).
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrum {

class SlotHolder {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~SlotHolder() = default;
  // When its unfinished message began, if it holds one.
  virtual std::optional<Clock::time_point> message_since() const = 0;
  virtual Clock::time_point last_active() const = 0;
  // Gives up its slot (called once, on any thread).
  virtual void evict() = 0;
};

class SocketSlots {
 public:
  explicit SocketSlots(std::size_t max) : max_(max) {}
  // Takes a slot for `holder`, evicting another when all are taken.
  void open(const std::shared_ptr<SlotHolder>& holder);
  void close(const SlotHolder* holder);
  void clear();  // at the stop, once no I/O thread runs

 private:
  const std::size_t max_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<SlotHolder>> holders_;  // oldest first
};

}  // namespace kestrum
