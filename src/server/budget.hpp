#pragma once
// One bound on the memory that requests hold, over every connection together
// (see Limits): a request's share is charged with every byte read for it, the
// arguments read from it, and its answer until the peer has taken it.
//
// Room is asked for in arrival order: a reservation is granted (its owner
// woken on its own executor) once the bound has room and nobody asked before
// it, a small one as soon as the bound has room. A share grows within what it
// was promised without fail, so an admitted body is read to its end.
//
// Waiters are refused as busy only when nothing has moved for `busy_after`:
// no bytes came for any share, no room came back, nothing was granted, no
// share waits for its peer (it moves, or gives way at its grace), and no
// request holding room is being run (the server's pace is never a sender's
// fault; a request queued behind another does not move).
//
// When room is needed (someone waits, or answers nobody takes have filled
// the bound), the share whose peer has kept it waiting longest gives way,
// once that wait reaches `grace`. Only the peer's own slowness counts: the
// time a read is outstanding with none of its bytes in the kernel, or an
// answer is being written. A share the server paused is never a candidate.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrum {

class RequestBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // A reservation this small passes those waiting when the bound has room
  // for it: the page's quick requests are not held behind large bodies.
  static constexpr std::size_t kSmall = 64 * 1024;

  struct Timing {
    std::chrono::milliseconds grace{5000};
    std::chrono::milliseconds busy_after{5000};
  };

  // `executor` runs the budget's one timer; `now` is the steady clock but in
  // tests, which call review() themselves.
  RequestBudget(std::size_t bound, Timing timing, const boost::asio::any_io_executor& executor,
                std::function<Clock::time_point()> now = Clock::now);
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // A share of the bound, given back when destroyed.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), id_(other.id_) {}
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { release(); }
    explicit operator bool() const { return budget_ != nullptr; }

    std::size_t bytes() const;
    // Holds `bytes` from now on: within its promise always, past it when the
    // bound has room (false, and nothing changed, when it has not).
    bool resize(std::size_t bytes);
    // Holds `bytes` whatever the bound: an answer already made.
    void force(std::size_t bytes);
    // Gives back the part of the promise its bytes do not use.
    void end_promise();
    // Takes over the bytes and promise of `other` (of the same budget).
    void merge(Hold&& other);
    // Called (once, on any thread) when it must give way to others.
    void on_give_way(std::function<void()> give_way);
    // Its owner waits for the peer: a read issued with none of its bytes in
    // the kernel, or an answer being written. Ends at the next peer_moved().
    void waiting_for_peer();
    void peer_moved();
    // Its request is being run (true), or its run has ended (false).
    void running(bool now);
    void release();

   private:
    friend class RequestBudget;
    Hold(RequestBudget* budget, std::uint64_t id) : budget_(budget), id_(id) {}
    RequestBudget* budget_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // A place in the order of those asking for room; leaves it when destroyed.
  class Reservation {
   public:
    enum class State { waiting, granted, refused };
    ~Reservation();
    State state() const;
    // The promised share once granted (once).
    std::optional<Hold> take();

   private:
    friend class RequestBudget;
    Reservation(RequestBudget* budget, std::size_t bytes, std::function<void()> wake)
        : budget_(budget), bytes_(bytes), wake_(std::move(wake)) {}
    RequestBudget* budget_;
    const std::size_t bytes_;
    std::function<void()> wake_;
    State state_ = State::waiting;  // guarded by the budget's lock
    bool taken_ = false;
  };

  // Asks for a promise of `bytes` (at most the bound). `wake` is called once,
  // on any thread and outside the budget's lock, when it is granted or
  // refused; never when granted at once.
  std::shared_ptr<Reservation> reserve(std::size_t bytes, std::function<void()> wake);
  // A share of nothing, to grow.
  Hold empty();

  std::size_t held() const;       // bytes held now
  std::size_t peak_held() const;  // the most held at once so far
  std::size_t bound() const { return bound_; }
  // Whether answers nobody takes hold more than the bound.
  bool over() const;

  // Grants, asks a holder to give way and refuses waiters, as their time
  // has come; the timer calls it, tests with their own clock too.
  void review();
  // Drops the timer, before its executor's context goes, and the wakes of
  // those still waiting (which may hold their owners).
  void stop();

 private:
  struct Share {
    std::size_t bytes = 0;
    std::size_t promised = 0;
    std::optional<Clock::time_point> peer_since;
    Clock::duration peer_waited{};
    bool running = false;
    bool leaving = false;
    std::function<void()> give_way;
    std::size_t room() const { return std::max(bytes, promised); }
  };
  using Actions = std::vector<std::function<void()>>;

  bool fits(std::size_t bytes) const { return kept_ <= bound_ && bytes <= bound_ - kept_; }
  template <class Step>
  bool change(std::uint64_t id, Step&& step);
  // Sets a share's bytes and promise, keeping the counts; with the lock held.
  void set(Share& share, std::size_t bytes, std::size_t promised, Actions& actions);
  void moved() { last_moved_ = now_(); }
  void review_locked(Actions& actions);
  void grant_waiting(Actions& actions);
  void arm(Clock::time_point at);
  void on_timer();
  static void run(Actions& actions);

  const std::size_t bound_;
  const Timing timing_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Share> shares_;
  std::uint64_t next_id_ = 0;
  std::deque<Reservation*> waiting_;
  std::size_t held_ = 0;      // bytes in all shares
  std::size_t kept_ = 0;      // room of all shares and granted reservations
  std::size_t peak_ = 0;
  Clock::time_point last_moved_;
  // The timer and the strand it runs on, until stop(): used on the strand only.
  struct Clockwork {
    explicit Clockwork(const boost::asio::any_io_executor& executor) : strand(executor), timer(strand) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::steady_timer timer;
  };
  std::optional<Clockwork> clockwork_;
  Clock::time_point armed_for_ = Clock::time_point::max();
};

// "server busy: the requests it is answering hold up to <bound> bytes; send
// this one again once they are answered".
std::string busy_text(std::size_t bound);
// "request body too large: the limit is <largest> bytes".
std::string too_large_text(std::size_t largest);

}  // namespace kestrum
