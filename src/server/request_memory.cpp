/*
 * Keeps one count of room, kept_, which shares and granted turns draw on under a single mutex. A
 * body announced ahead goes through ask, then collect until its turn is granted; the Hold it gets
 * grows by resize and gives its room back when destroyed. Room freed by set or withdraw passes to
 * the waiting turns through grant_waiting.
 */
#include "server/request_memory.hpp"

#include <algorithm>
#include <utility>

namespace kestrum {

RequestMemory::Hold::Hold(Hold&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      promised_(std::exchange(other.promised_, 0)) {}

RequestMemory::Hold& RequestMemory::Hold::operator=(Hold&& other) noexcept {
  // The share's old room goes back before it takes over the other's; without this test a self-move
  // would empty the share.
  if (this != &other) {
    set(0, 0);
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    promised_ = std::exchange(other.promised_, 0);
  }
  return *this;
}

bool RequestMemory::Hold::set(std::size_t bytes, std::size_t promised) {
  if (owner_ == nullptr) return bytes == 0;
  RequestMemory& memory = *owner_;
  std::lock_guard lock(memory.mutex_);
  // Only growth of the larger of bytes and promise is tested against the bound: with 300 promised,
  // going from 100 to 200 bytes leaves kept_ alone, while 350 needs 50 more.
  const std::size_t before = room();
  const std::size_t after = std::max(bytes, promised);
  if (after > before && !memory.fits(after - before)) return false;
  memory.kept_ = memory.kept_ - before + after;
  memory.held_ = memory.held_ - bytes_ + bytes;
  memory.peak_ = std::max(memory.peak_, memory.held_);
  bytes_ = bytes;
  promised_ = promised;
  if (after < before) memory.grant_waiting();
  return true;
}

std::optional<RequestMemory::Hold> RequestMemory::take(std::size_t bytes) {
  Hold share(this, 0, 0);
  if (!share.resize(bytes)) {
    share.owner_ = nullptr;
    return std::nullopt;
  }
  return share;
}

std::shared_ptr<RequestMemory::Turn> RequestMemory::ask(std::size_t bytes) {
  // Capped because a turn above the limit could never fit and, once at the front, would block the
  // queue for good.
  auto turn = std::shared_ptr<Turn>(new Turn(std::min(bytes, limit_)));
  std::lock_guard lock(mutex_);
  if ((waiting_.empty() || turn->bytes_ <= kSmallPromise) && fits(turn->bytes_)) {
    kept_ += turn->bytes_;
    turn->granted_ = true;
  } else {
    waiting_.push_back(turn);
  }
  return turn;
}

std::optional<RequestMemory::Hold> RequestMemory::collect(Turn& turn) {
  std::lock_guard lock(mutex_);
  if (!turn.granted_ || turn.settled_) return std::nullopt;
  turn.settled_ = true;
  // kept_ already grew when the turn was granted, so the share is built with its promise and not
  // counted again.
  return Hold(this, 0, turn.bytes_);
}

void RequestMemory::withdraw(Turn& turn) {
  std::lock_guard lock(mutex_);
  if (turn.settled_) return;
  turn.settled_ = true;
  if (turn.granted_) {
    kept_ -= turn.bytes_;
  } else {
    std::erase_if(waiting_, [&](const std::shared_ptr<Turn>& waiting) { return waiting.get() == &turn; });
  }
  // Needed even when the turn was still waiting: once a large one leaves the front, a smaller one
  // behind it may fit.
  grant_waiting();
}

void RequestMemory::on_granted(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void RequestMemory::grant_waiting() {
  bool granted = false;
  // Stops at the first turn that does not fit, so a large request at the front is not overtaken
  // here by smaller ones.
  while (!waiting_.empty() && fits(waiting_.front()->bytes_)) {
    kept_ += waiting_.front()->bytes_;
    waiting_.front()->granted_ = true;
    waiting_.pop_front();
    granted = true;
  }
  if (granted && wake_) wake_();
}

std::size_t RequestMemory::request_room(std::size_t body_bytes) const {
  // With a limit of 800 the largest body held whole is 233: a body of 200 is promised 600, one of
  // 300 gets 700.
  return can_hold_request(body_bytes) ? 3 * body_bytes : limit_ - limit_ / 8;
}

std::size_t RequestMemory::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t RequestMemory::peak_held() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::string busy_text(std::size_t limit) {
  return "server busy: the requests it is answering hold up to " + std::to_string(limit) +
         " bytes; send this one again once they are answered";
}

std::string too_large_to_hold_text(std::size_t limit) {
  return "request body too large: with the arguments read from it, it would take more than the " +
         std::to_string(limit) + " bytes requests may hold";
}

}  // namespace kestrum
