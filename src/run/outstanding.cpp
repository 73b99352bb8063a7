/*
 * Counts pieces of work under way through move-only tokens and lets a thread wait, up to a
 * deadline, for the count to reach zero.
 */
#include "run/outstanding.hpp"

namespace kestrum {

Outstanding::Token::Token(Outstanding& owner) : owner_(&owner) {
  std::lock_guard lock(owner.mutex_);
  ++owner.count_;
}

Outstanding::Token& Outstanding::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void Outstanding::Token::release() {
  // Emptied first, so a second release, or the destructor after it, cannot count the same piece
  // down twice.
  Outstanding* owner = std::exchange(owner_, nullptr);
  if (owner == nullptr) return;
  {
    std::lock_guard lock(owner->mutex_);
    --owner->count_;
  }
  owner->done_.notify_all();
}

bool Outstanding::wait_for_none(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return done_.wait_until(lock, deadline, [&] { return count_ == 0; });
}

std::size_t Outstanding::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace kestrum
