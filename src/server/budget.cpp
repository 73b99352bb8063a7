/*
 * Shares a bound of bytes among requests: a request reserves room, takes it as a hold once
 * granted, and gives it back by releasing the hold. held_ sums the bytes in use; kept_ sums the
 * room set aside, granted reservations not yet taken included. A review under mutex_ grants
 * waiters that fit, tells a share stuck on its peer to give way, or refuses the waiters when
 * nothing moves. Callbacks are collected as actions and run after unlocking; a timer repeats the
 * review when a deadline falls due.
 */
#include "server/budget.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace kestrum {

namespace net = boost::asio;

RequestBudget::RequestBudget(std::size_t bound, Timing timing, const net::any_io_executor& executor,
                             std::function<Clock::time_point()> now)
    : bound_(bound), timing_(timing), now_(std::move(now)), last_moved_(now_()) {
  // Kept in an optional so that stop() can destroy the timer while the budget lives on; arm() then
  // does nothing.
  clockwork_.emplace(executor);
}

// ---- holds --------------------------------------------------------------------

RequestBudget::Hold& RequestBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

// Changes one share under the lock; what the change calls for (grants,
// give-ways, refusals) runs once the lock is let go.
template <class Step>
bool RequestBudget::change(std::uint64_t id, Step&& step) {
  Actions actions;
  bool done = false;
  {
    std::lock_guard lock(mutex_);
    done = step(shares_.at(id), actions);
    review_locked(actions);
  }
  run(actions);
  return done;
}

void RequestBudget::Hold::release() {
  RequestBudget* budget = std::exchange(budget_, nullptr);
  if (budget == nullptr) return;
  budget->change(id_, [budget, id = id_](Share& share, Actions& actions) {
    // Set to zero before the erase, so that both sums drop and waiters are granted the room.
    budget->set(share, 0, 0, actions);
    budget->shares_.erase(id);
    return true;
  });
}

std::size_t RequestBudget::Hold::bytes() const {
  if (budget_ == nullptr) return 0;
  std::lock_guard lock(budget_->mutex_);
  return budget_->shares_.at(id_).bytes;
}

bool RequestBudget::Hold::resize(std::size_t bytes) {
  if (budget_ == nullptr) return bytes == 0;
  return budget_->change(id_, [this, bytes](Share& share, Actions& actions) {
    const std::size_t before = share.room();
    const std::size_t after = std::max(bytes, share.promised);
    // Growth within the promise needs no check: with 100 promised and 40 in use, a resize to 80
    // leaves the room at 100. On false the share is unchanged.
    if (after > before && !budget_->fits(after - before)) return false;
    budget_->set(share, bytes, share.promised, actions);
    return true;
  });
}

// Skips the fit check, so held_ may pass the bound; the review that follows then looks for a share
// to give way, even with nobody waiting.
void RequestBudget::Hold::force(std::size_t bytes) {
  if (budget_ == nullptr) return;
  budget_->change(id_, [this, bytes](Share& share, Actions& actions) {
    budget_->set(share, bytes, share.promised, actions);
    return true;
  });
}

void RequestBudget::Hold::end_promise() {
  if (budget_ == nullptr) return;
  budget_->change(id_, [this](Share& share, Actions& actions) {
    budget_->set(share, share.bytes, 0, actions);
    return true;
  });
}

void RequestBudget::Hold::merge(Hold&& other) {
  if (other.budget_ == nullptr) return;
  if (budget_ == nullptr) {
    *this = std::move(other);
    return;
  }
  const std::uint64_t theirs = other.id_;
  // Disowned without a release, which would hand its room to a waiter before the merge. Both holds
  // must belong to the same budget, as the id is looked up in this one's shares.
  other.budget_ = nullptr;
  budget_->change(id_, [this, theirs](Share& mine, Actions& actions) {
    // The room of the sum is never more than the two rooms: nothing is given
    // back in between for another to take.
    const auto other = budget_->shares_.find(theirs);
    // With 30 in use of 100 promised here and 50 in use with no promise there, the rooms are 100
    // and 50; merged, 80 in use of 100 promised keeps 100, and 50 goes back. held_ stays the same,
    // since no bytes were freed.
    const std::size_t before = mine.room() + other->second.room();
    mine.bytes += other->second.bytes;
    mine.promised += other->second.promised;
    budget_->kept_ = budget_->kept_ - before + mine.room();
    budget_->shares_.erase(other);
    if (mine.room() < before) budget_->grant_waiting(actions);
    return true;
  });
}

void RequestBudget::Hold::on_give_way(std::function<void()> give_way) {
  if (budget_ == nullptr) return;
  std::lock_guard lock(budget_->mutex_);
  budget_->shares_.at(id_).give_way = std::move(give_way);
}

void RequestBudget::Hold::waiting_for_peer() {
  if (budget_ == nullptr) return;
  budget_->change(id_, [this](Share& share, Actions&) {
    // A repeated call keeps the first start, so it cannot extend the grace.
    if (!share.peer_since) share.peer_since = budget_->now_();  // its grace may now be the first to end
    return true;
  });
}

void RequestBudget::Hold::peer_moved() {
  if (budget_ == nullptr) return;
  std::lock_guard lock(budget_->mutex_);
  Share& share = budget_->shares_.at(id_);
  const auto now = budget_->now_();
  // Waits add up over the share's life, so a peer that moves a little now and then still uses up
  // the grace.
  if (share.peer_since) share.peer_waited += now - *share.peer_since;
  share.peer_since.reset();
  budget_->last_moved_ = now;
}

void RequestBudget::Hold::running(bool now) {
  if (budget_ == nullptr) return;
  budget_->change(id_, [this, now](Share& share, Actions&) {
    share.running = now;
    budget_->moved();  // a run that began or ended is the server moving
    return true;
  });
}

// ---- reservations -----------------------------------------------------------------

RequestBudget::Reservation::~Reservation() {
  Actions actions;
  {
    std::lock_guard lock(budget_->mutex_);
    if (state_ == State::waiting) {
      // The list holds bare pointers, so a waiter must leave it before it is gone. Once taken, the
      // room belongs to the hold and is not given back here.
      std::erase(budget_->waiting_, this);
    } else if (state_ == State::granted && !taken_) {
      budget_->kept_ -= bytes_;
      budget_->moved();
    }
    budget_->review_locked(actions);
  }
  run(actions);
}

RequestBudget::Reservation::State RequestBudget::Reservation::state() const {
  std::lock_guard lock(budget_->mutex_);
  return state_;
}

std::optional<RequestBudget::Hold> RequestBudget::Reservation::take() {
  std::lock_guard lock(budget_->mutex_);
  if (state_ != State::granted || taken_) return std::nullopt;
  taken_ = true;
  // Its room is kept already: the share takes it over.
  const std::uint64_t id = budget_->next_id_++;
  // kept_ is left alone, since the grant already counted these bytes; adding them again would
  // count the room twice.
  budget_->shares_[id].promised = bytes_;
  return Hold(budget_, id);
}

std::shared_ptr<RequestBudget::Reservation> RequestBudget::reserve(std::size_t bytes, std::function<void()> wake) {
  // Cut to the bound, since a larger reservation could never fit and would wait until refused.
  auto reservation = std::shared_ptr<Reservation>(new Reservation(this, std::min(bytes, bound_), std::move(wake)));
  Actions actions;
  {
    std::lock_guard lock(mutex_);
    // A small reservation may pass the queue if it fits; a larger one lines up behind those
    // waiting, so that they are not starved. A grant made here does not call `wake`: the caller
    // sees it in the state.
    if ((waiting_.empty() || reservation->bytes_ <= kSmall) && fits(reservation->bytes_)) {
      kept_ += reservation->bytes_;
      reservation->state_ = Reservation::State::granted;
      return reservation;
    }
    if (waiting_.empty()) moved();  // the busy wait counts from the first waiter
    waiting_.push_back(reservation.get());
    review_locked(actions);
  }
  run(actions);
  return reservation;
}

RequestBudget::Hold RequestBudget::empty() {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  shares_[id];
  return Hold(this, id);
}

std::size_t RequestBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t RequestBudget::peak_held() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

bool RequestBudget::over() const {
  std::lock_guard lock(mutex_);
  // Compares bytes in use, not room promised.
  return held_ > bound_;
}

// ---- the rules --------------------------------------------------------------------

void RequestBudget::set(Share& share, std::size_t bytes, std::size_t promised, Actions& actions) {
  // The old room is read before the fields change. Going from 40 to 120 bytes in use under a
  // promise of 100 adds 80 to held_ but only 20 to kept_, as the room grows from 100 to 120.
  const std::size_t before = share.room();
  held_ = held_ - share.bytes + bytes;
  peak_ = std::max(peak_, held_);
  share.bytes = bytes;
  share.promised = promised;
  kept_ = kept_ - before + share.room();
  if (share.room() < before) {
    moved();
    grant_waiting(actions);
  }
}

void RequestBudget::grant_waiting(Actions& actions) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    // After a grant the next waiter becomes the first, so large ones are granted in order for as
    // long as they fit.
    Reservation& next = **it;
    // The first that does not fit holds the larger ones behind it.
    if ((it == waiting_.begin() || next.bytes_ <= kSmall) && fits(next.bytes_)) {
      kept_ += next.bytes_;
      next.state_ = Reservation::State::granted;
      actions.push_back(next.wake_);
      it = waiting_.erase(it);
      moved();
    } else {
      ++it;
    }
  }
}

void RequestBudget::review() {
  Actions actions;
  {
    std::lock_guard lock(mutex_);
    review_locked(actions);
  }
  run(actions);
}

void RequestBudget::review_locked(Actions& actions) {
  grant_waiting(actions);
  if (waiting_.empty() && held_ <= bound_) return;  // nobody needs room
  const auto now = now_();
  auto next = Clock::time_point::max();
  // One share gives way at a time: while one is leaving no other is asked, as its room may be
  // enough.
  bool leaving = std::any_of(shares_.begin(), shares_.end(), [](const auto& s) { return s.second.leaving; });
  bool peer_waits = false;  // a share waits for its peer: it moves, or gives way at its grace
  if (!leaving) {
    Share* slowest = nullptr;
    Clock::duration longest{};
    for (auto& [id, share] : shares_) {
      // A share that is running, has no callback or keeps no room is passed over: asking it would
      // interrupt work or free nothing.
      if (!share.peer_since || share.running || !share.give_way || share.room() == 0) continue;
      peer_waits = true;
      // With a grace of 10 s, 6 s waited earlier and 3 s now make 9, so the next look is in 1 s;
      // at 5 s now the sum is 11 and the share may be chosen.
      const Clock::duration waited = share.peer_waited + (now - *share.peer_since);
      if (waited < timing_.grace) {
        next = std::min(next, now + (timing_.grace - waited));
      } else if (slowest == nullptr || waited > longest) {
        slowest = &share;
        longest = waited;
      }
    }
    if (slowest != nullptr) {
      slowest->leaving = true;
      actions.push_back(std::move(slowest->give_way));
      leaving = true;  // its room coming back reviews again
    }
  }
  // Small runs do not count: the room they would free is too little to keep the waiters hoping.
  const bool running = std::any_of(shares_.begin(), shares_.end(),
                                   [](const auto& s) { return s.second.running && s.second.room() >= kSmall; });
  if (!waiting_.empty() && !running && !leaving && !peer_waits) {
    if (now - last_moved_ >= timing_.busy_after) {
      // The list is emptied before the wakes run, and each waiter learns from its state that it
      // was refused.
      for (Reservation* waiter : waiting_) {
        waiter->state_ = Reservation::State::refused;
        actions.push_back(waiter->wake_);
      }
      waiting_.clear();
    } else {
      next = std::min(next, last_moved_ + timing_.busy_after);
    }
  }
  if (next != Clock::time_point::max()) arm(next);
}

void RequestBudget::arm(Clock::time_point at) {
  // A later time needs no timer of its own, because the review at the earlier one arms again for
  // what is left.
  if (at >= armed_for_ || !clockwork_) return;
  armed_for_ = at;
  net::post(clockwork_->strand, [this, at] {
    // Setting a new expiry cancels the pending wait, whose handler then gets an error and does
    // nothing. The delay is worked out from now_(), which need not be the timer's own clock.
    clockwork_->timer.expires_after(std::max(at - now_(), Clock::duration::zero()));
    clockwork_->timer.async_wait([this](boost::system::error_code ec) {
      if (!ec) on_timer();
    });
  });
}

void RequestBudget::on_timer() {
  {
    std::lock_guard lock(mutex_);
    // Cleared before the review, or arm() would take the past time for one still pending and
    // ignore the next.
    armed_for_ = Clock::time_point::max();
  }
  review();
}

void RequestBudget::stop() {
  // Declared outside the lock so that the wakes, which are dropped without being called, are
  // destroyed after unlocking: what they captured may call back into the budget.
  Actions dropped;
  {
    std::lock_guard lock(mutex_);
    clockwork_.reset();
    for (Reservation* waiter : waiting_) {
      waiter->state_ = Reservation::State::refused;
      dropped.push_back(std::move(waiter->wake_));
    }
    waiting_.clear();
  }
}

// Call without mutex_ held, since a callback may use a hold or reservation, which locks it. Empty
// functions are skipped, as calling one would throw.
void RequestBudget::run(Actions& actions) {
  for (auto& action : actions) {
    if (action) action();
  }
}

std::string busy_text(std::size_t bound) {
  return "server busy: the requests it is answering hold up to " + std::to_string(bound) +
         " bytes; send this one again once they are answered";
}

std::string too_large_text(std::size_t largest) {
  return "request body too large: the limit is " + std::to_string(largest) + " bytes";
}

}  // namespace kestrum
