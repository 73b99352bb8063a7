/*
 * Sends answers over sockets from a single thread, against a bound on the bytes held. Callers
 * first reserve() room, then add() the answer, which waits in incoming_ until the thread moves it
 * to its own list. Each pass of run() sends what every socket takes without blocking, gives back
 * the room of finished entries, reports through done, then sleeps in poll(). mutex_ guards
 * incoming_, held_ and stopping_. The socket is not closed here, only its outcome told.
 */
#include "shell/answer_flusher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace kestrum {

AnswerFlusher::AnswerFlusher(std::chrono::milliseconds stall_limit, std::size_t max_held_bytes)
    : stall_limit_(stall_limit),
      max_held_bytes_(max_held_bytes),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this] { run(); }) {}

AnswerFlusher::~AnswerFlusher() {
  stop();
  thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool AnswerFlusher::reserve(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // held_ can pass the bound, since add() counts extra bytes unasked; the min() keeps the unsigned
  // subtraction from wrapping. With a bound of 100 and 90 held, 10 more fit and 11 do not.
  if (stopping_ || wake_fd_ < 0 || bytes > max_held_bytes_ - std::min(held_, max_held_bytes_)) return false;
  held_ += bytes;
  return true;
}

void AnswerFlusher::add(int fd, std::string bytes, std::size_t reserved, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      // What followed the reserved bytes (rarely more than a few) is counted too.
      held_ += bytes.size() - std::min(bytes.size(), reserved);
      // The entry gives back exactly what was counted for it. Reserved 100 with 130 bytes adds 30
      // and returns 130 later; with 80 bytes it adds nothing and still returns 100.
      reserved = std::max(reserved, bytes.size());
      incoming_.push_back({fd, std::move(bytes), 0, reserved, Clock::now(), std::move(done)});
      wake();
      return;
    }
    held_ -= std::min(held_, reserved);
  }
  done(false);
}

void AnswerFlusher::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  wake();
}

std::size_t AnswerFlusher::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void AnswerFlusher::wake() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void AnswerFlusher::run() {
  std::vector<Entry> sending;
  std::vector<pollfd> polled;
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
      for (Entry& entry : incoming_) sending.push_back(std::move(entry));
      incoming_.clear();
    }
    std::vector<std::pair<Done, bool>> finished;
    const auto now = Clock::now();
    std::size_t given_back = 0;
    std::erase_if(sending, [&](Entry& entry) {
      bool failed = stopping || now - entry.last_progress >= stall_limit_;
      while (!failed && entry.offset < entry.bytes.size()) {
        const ssize_t n = ::send(entry.fd, entry.bytes.data() + entry.offset, entry.bytes.size() - entry.offset,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          entry.offset += static_cast<std::size_t>(n);
          entry.last_progress = now;
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          return false;  // waits for room
        } else {
          failed = true;
        }
      }
      given_back += entry.reserved;
      finished.emplace_back(std::move(entry.done), !failed);
      return true;
    });
    if (given_back > 0) {
      std::lock_guard lock(mutex_);
      held_ -= std::min(held_, given_back);
    }
    // Called without the lock and after the room is given back, so a callback may itself call
    // reserve() or add().
    for (auto& [done, sent] : finished) done(sent);
    if (stopping && sending.empty()) {
      std::lock_guard lock(mutex_);
      if (incoming_.empty()) return;
      continue;
    }
    // Wait for room on any connection, a new answer, or the next stall limit.
    polled.assign(1, pollfd{wake_fd_, POLLIN, 0});
    auto next_limit = Clock::time_point::max();
    for (const Entry& entry : sending) {
      polled.push_back(pollfd{entry.fd, POLLOUT, 0});
      next_limit = std::min(next_limit, entry.last_progress + stall_limit_);
    }
    int timeout_ms = -1;
    if (!sending.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_limit - Clock::now()).count();
      // The cast drops part of a millisecond, so one is added: 2.7 ms left waits 3, not 2, and the
      // loop does not wake just short of the limit.
      timeout_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, stall_limit_.count() + 1));
    }
    if (::poll(polled.data(), polled.size(), timeout_ms) > 0 && (polled[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
  }
}

}  // namespace kestrum
