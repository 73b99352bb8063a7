#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

namespace kestrum {

// Work begun and not yet done, waited for at the stop: a token counts one
// piece from its making until it is dropped (its owner done, or gone).
class Outstanding {
 public:
  class Token {
   public:
    Token() = default;
    explicit Token(Outstanding& owner);
    Token(Token&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Token& operator=(Token&& other) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { release(); }
    void release();

   private:
    Outstanding* owner_ = nullptr;
  };

  // Until none is left or `deadline` passes; true when none is left.
  bool wait_for_none(std::chrono::steady_clock::time_point deadline);
  std::size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::size_t count_ = 0;
};

}  // namespace kestrum
