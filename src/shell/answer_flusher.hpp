#pragma once
// Sends the rest of HTTP answers whose clients read slowly, all of them on
// one thread of its own, so that a slow reader holds its own connection and
// its answer's bytes, never a serving thread. What it holds at once is
// bounded: past the bound an answer is written by its serving thread, as
// before, and a connection that takes nothing for the stall limit fails.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrum {

class AnswerFlusher {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on the flusher's thread once the bytes have all left (true), or
  // the connection failed, stalled or the flusher stopped (false).
  using Done = std::function<void(bool sent)>;
  static constexpr std::size_t kMaxHeldBytes = std::size_t{256} << 20;

  explicit AnswerFlusher(std::chrono::milliseconds stall_limit, std::size_t max_held_bytes = kMaxHeldBytes);
  ~AnswerFlusher();  // stops: what is left fails
  AnswerFlusher(const AnswerFlusher&) = delete;
  AnswerFlusher& operator=(const AnswerFlusher&) = delete;

  // Room for `bytes` more, taken (then given to add()), or false past the bound.
  bool reserve(std::size_t bytes);
  // Takes over `bytes` (within what was reserved for them, or beyond it by
  // what followed) to send on `fd`.
  void add(int fd, std::string bytes, std::size_t reserved, Done done);
  // Fails everything not yet sent and takes no more.
  void stop();
  std::size_t held() const;

 private:
  struct Entry {
    int fd;
    std::string bytes;
    std::size_t offset = 0;
    std::size_t reserved = 0;
    Clock::time_point last_progress;
    Done done;
  };
  void run();
  void wake();

  const std::chrono::milliseconds stall_limit_;
  const std::size_t max_held_bytes_;
  mutable std::mutex mutex_;
  std::vector<Entry> incoming_;
  std::size_t held_ = 0;
  bool stopping_ = false;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace kestrum
