/*
 * Shares of one atomic byte count: they raise it through grow() and lower it as they shrink, are
 * replaced or end, so a RequestMemory must outlive its shares.
 */
#include "shell/request_memory.hpp"

#include <algorithm>
#include <utility>

namespace kestrum {

RequestMemory::Hold::Hold(Hold&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

RequestMemory::Hold& RequestMemory::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // The old share goes back to its own owner first; overwritten, its bytes would stay counted
    // for good.
    resize(0);
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool RequestMemory::Hold::resize(std::size_t bytes) {
  if (owner_ == nullptr) return bytes == 0;
  if (bytes > bytes_) {
    if (!owner_->grow(bytes - bytes_)) return false;
  } else {
    owner_->give_back(bytes_ - bytes);
  }
  bytes_ = bytes;
  return true;
}

RequestMemory::Hold RequestMemory::Hold::split(std::size_t bytes) {
  bytes = std::min(bytes, bytes_);
  bytes_ -= bytes;
  // The total is left alone: the same bytes are now counted by two shares.
  return Hold(owner_, bytes);
}

std::optional<RequestMemory::Hold> RequestMemory::take(std::size_t bytes) {
  if (!grow(bytes)) return std::nullopt;
  return Hold(this, bytes);
}

bool RequestMemory::grow(std::size_t bytes) {
  // Subtracting from the limit avoids a sum that could wrap: with a limit of 100 and 70 held, 40
  // more is refused as 70 > 60. A failed exchange reloads `held`, so the room is judged again.
  std::size_t held = held_.load();
  do {
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

std::string busy_text(std::size_t limit) {
  return "server busy: the requests it is answering hold up to " + std::to_string(limit) +
         " bytes; send this one again once they are answered";
}

}  // namespace kestrum
