#pragma once
// One bound on the memory that requests hold from the moment the server reads
// them until they are answered, over every connection and command socket
// together. Each request's body is counted as its bytes arrive, and the
// arguments read from it once they are (see arguments_bytes); a request
// whose announced body the bound has no room for is refused before its body
// is read, and nothing already read is dropped.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

namespace kestrum {

class RequestMemory {
 public:
  explicit RequestMemory(std::size_t limit) : limit_(limit) {}
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  // A share of the bound, given back when it is destroyed.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { resize(0); }

    std::size_t bytes() const { return bytes_; }
    // Holds `bytes` from now on: more is taken when the bound has room for it
    // (false, and nothing changed, when it has not), less gives the rest back.
    bool resize(std::size_t bytes);
    // Moves `bytes` of this share (at most all of it) into a share of its own.
    Hold split(std::size_t bytes);

   private:
    friend class RequestMemory;
    Hold(RequestMemory* owner, std::size_t bytes) : owner_(owner), bytes_(bytes) {}
    RequestMemory* owner_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // A share of `bytes`, or none when the bound has no room for them.
  std::optional<Hold> take(std::size_t bytes);
  // A share of nothing yet, to grow.
  Hold empty_share() { return Hold(this, 0); }
  // Whether `bytes` more would fit now (nothing is taken).
  bool has_room(std::size_t bytes) const {
    const std::size_t held = held_.load();
    return bytes <= limit_ && held <= limit_ - bytes;
  }

  std::size_t held() const { return held_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  bool grow(std::size_t bytes);
  void give_back(std::size_t bytes) { held_.fetch_sub(bytes); }

  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// The refusal of a request the bound has no room for: "server busy: the
// requests it is answering hold up to <limit> bytes; send this one again
// once they are answered".
std::string busy_text(std::size_t limit);

}  // namespace kestrum
