#pragma once
// One bound on the memory that requests hold from the moment the server reads
// them until they are answered, over every connection and command socket
// together. Each request's body is counted as its bytes arrive, and the
// arguments read from it once they are (see arguments_bytes); nothing already
// read is dropped.
//
// A body whose length is announced first is promised its room before it is
// read (see ask): at once when the bound has it and no earlier body waits,
// else in the order they asked, as the room is given back. A share grows
// within its promise without fail, so an admitted body is never refused
// halfway because others grew; the bytes held are still those that came.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrum {

class RequestMemory {
 public:
  // A promise this small passes those waiting when the bound has room for
  // it: the page's quick requests are not held behind large bodies.
  static constexpr std::size_t kSmallPromise = 64 * 1024;

  explicit RequestMemory(std::size_t limit) : limit_(limit) {}
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  // A share of the bound, given back when it is destroyed: the bytes it holds
  // and, beyond them, what it was promised.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { set(0, 0); }

    std::size_t bytes() const { return bytes_; }
    // What the share keeps in the bound: its bytes or its promise, the larger.
    std::size_t room() const { return std::max(bytes_, promised_); }
    // Holds `bytes` from now on: within the promise always, past it when the
    // bound has room (false, and nothing changed, when it has not); less
    // gives the rest back.
    bool resize(std::size_t bytes) { return set(bytes, promised_); }
    // Gives back the part of the promise its bytes do not use.
    void end_promise() { set(bytes_, 0); }

   private:
    friend class RequestMemory;
    Hold(RequestMemory* owner, std::size_t bytes, std::size_t promised)
        : owner_(owner), bytes_(bytes), promised_(promised) {}
    bool set(std::size_t bytes, std::size_t promised);
    RequestMemory* owner_ = nullptr;
    std::size_t bytes_ = 0;
    std::size_t promised_ = 0;
  };

  // A request's place in the order of those asking for room.
  class Turn {
    friend class RequestMemory;
    explicit Turn(std::size_t bytes) : bytes_(bytes) {}
    const std::size_t bytes_;
    bool granted_ = false;
    bool settled_ = false;  // its promise collected or given up
  };

  // A share of `bytes`, or none when the bound has no room for them.
  std::optional<Hold> take(std::size_t bytes);
  // A share of nothing yet, to grow.
  Hold empty_share() { return Hold(this, 0, 0); }

  // Asks for a promise of `bytes` (at most the bound): granted at once when
  // the bound has room and nobody waits (or it is small), else queued behind
  // those who asked earlier. Poll with collect().
  std::shared_ptr<Turn> ask(std::size_t bytes);
  // The promised share once the turn is granted; none while it waits.
  std::optional<Hold> collect(Turn& turn);
  // Leaves the queue, or gives back the promise granted and not collected.
  void withdraw(Turn& turn);
  // Called whenever a waiting turn is granted (under the bound's lock: it
  // must only wake its owner). None to stop.
  void on_granted(std::function<void()> wake);

  // The room a request with a body of `body_bytes` is promised: the body, and
  // the arguments read from it, at most twice as large (a long text is kept
  // in the parser's buffer, which grows by doubling); seven eighths of the
  // bound when that is more, so that such a request is read nearly alone.
  // The last eighth is for the few bytes that other connections hold while
  // they wait: were a promise to need them too, two waiters could each wait
  // for the other's bytes.
  std::size_t request_room(std::size_t body_bytes) const;
  // Whether a body this large fits its promise whole: a larger one, read,
  // could only be refused on its arguments, so it is refused unread.
  bool can_hold_request(std::size_t body_bytes) const { return body_bytes <= largest_request_body(); }
  std::size_t largest_request_body() const { return (limit_ - limit_ / 8) / 3; }

  std::size_t held() const;       // bytes held now
  std::size_t peak_held() const;  // the most bytes held at once so far
  std::size_t limit() const { return limit_; }

 private:
  bool fits(std::size_t bytes) const { return bytes <= limit_ && kept_ <= limit_ - bytes; }
  void grant_waiting();  // with the lock held

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;  // bytes in all shares
  std::size_t peak_ = 0;
  std::size_t kept_ = 0;  // room kept by all shares and granted turns: never past the limit
  std::deque<std::shared_ptr<Turn>> waiting_;
  std::function<void()> wake_;
};

// The refusal of a request the bound has no room for: "server busy: the
// requests it is answering hold up to <limit> bytes; send this one again
// once they are answered".
std::string busy_text(std::size_t limit);
// The refusal of a body too large to be held with its arguments at all.
std::string too_large_to_hold_text(std::size_t limit);

}  // namespace kestrum
