/*
 * Keeps the sockets' holders in the order they opened. A newcomer is listed first; past the bound,
 * one holder is taken out under the lock and told to go only after the lock is released.
 */
#include "server/socket_slots.hpp"

#include <algorithm>

namespace kestrum {
namespace {

// Whether `a` gives way before `b`.
bool goes_first(const SlotHolder& a, const SlotHolder& b) {
  // Read once each: another thread may change the value between the test and the comparison.
  const auto a_since = a.message_since();
  const auto b_since = b.message_since();
  if (a_since && b_since) return *a_since < *b_since;
  if (a_since || b_since) return a_since.has_value();
  return a.last_active() < b.last_active();
}

}  // namespace

void SocketSlots::open(const std::shared_ptr<SlotHolder>& holder) {
  std::shared_ptr<SlotHolder> evicted;
  {
    std::lock_guard lock(mutex_);
    holders_.push_back(holder);
    if (holders_.size() <= max_) return;
    const auto chosen = std::min_element(holders_.begin(), holders_.end() - 1,  // never the newest
                                         [](const auto& a, const auto& b) { return goes_first(*a, *b); });
    evicted = *chosen;
    holders_.erase(chosen);
  }
  evicted->evict();
}

void SocketSlots::close(const SlotHolder* holder) {
  std::lock_guard lock(mutex_);
  // One already evicted is no longer listed, so closing it changes nothing.
  std::erase_if(holders_, [&](const auto& held) { return held.get() == holder; });
}

void SocketSlots::clear() {
  std::vector<std::shared_ptr<SlotHolder>> holders;
  {
    std::lock_guard lock(mutex_);
    // The references are dropped after the lock is released.
    holders.swap(holders_);
  }
}

}  // namespace kestrum
