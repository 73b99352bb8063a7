#include "shell/connection_gate.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "shell/token.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
    "Connection: close\r\n\r\nForbidden";

void close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

HeadState examine_head(std::string_view bytes, std::string_view token, std::string* target) {
  const std::size_t line_end = bytes.find('\n');
  if (line_end == std::string_view::npos) {
    return bytes.size() > ConnectionGate::kMaxHeadBytes ? HeadState::too_large : HeadState::incomplete;
  }
  // METHOD SP target SP version
  const std::string_view line = bytes.substr(0, line_end);
  const std::size_t first_space = line.find(' ');
  const std::size_t second_space =
      first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
  if (second_space == std::string_view::npos) return HeadState::refused;
  const std::string_view request_target = line.substr(first_space + 1, second_space - first_space - 1);
  const std::size_t prefix = token.size() + 2;
  if (request_target.size() < prefix || request_target[0] != '/' || request_target[prefix - 1] != '/' ||
      !constant_time_equal(request_target.substr(1, token.size()), token)) {
    return HeadState::refused;
  }
  if (bytes.find("\r\n\r\n", line_end - (line_end > 0 ? 1 : 0)) == std::string_view::npos) {
    return bytes.size() > ConnectionGate::kMaxHeadBytes ? HeadState::too_large : HeadState::incomplete;
  }
  if (target != nullptr) target->assign(request_target);
  return HeadState::complete;
}

ConnectionGate::ConnectionGate(std::string token, std::function<void(Connection)> ready)
    : token_(std::move(token)), ready_(std::move(ready)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

ConnectionGate::~ConnectionGate() {
  stop();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ConnectionGate::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void ConnectionGate::add(Waiting entry) {
  {
    std::lock_guard lock(mutex_);
    // Room is made on the gate's thread; this bounds what waits for it.
    if (!stopping_ && waiting_count_ < 2 * kMaxWaiting) {
      ++waiting_count_;
      incoming_.push_back(std::move(entry));
      entry.fd = -1;
    }
  }
  if (entry.fd >= 0) {
    close_connection(entry.fd);  // stopping, or too many at once
    return;
  }
  wake();
}

void ConnectionGate::admit(int fd) {
  add(Waiting{fd, {}, Clock::now() + kHeadTimeout, false, false, false});
}

void ConnectionGate::resume(Connection connection) {
  const bool idle = connection.pending.empty();
  add(Waiting{connection.fd, std::move(connection.pending),
              Clock::now() + (idle ? kIdleTimeout : kHeadTimeout), idle, false, true});
}

void ConnectionGate::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake();
}

bool ConnectionGate::receive(Waiting& entry) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(entry.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      if (entry.idle) {
        entry.idle = false;
        entry.deadline = Clock::now() + kHeadTimeout;
      }
      entry.bytes.append(buffer, static_cast<std::size_t>(n));
      if (entry.bytes.size() > kMaxHeadBytes || static_cast<std::size_t>(n) < sizeof buffer) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      entry.ended = true;  // the client sent all it will: serve what is complete
      return true;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

bool ConnectionGate::settle(Waiting& entry) {
  std::string target;
  switch (examine_head(entry.bytes, token_, &target)) {
    case HeadState::incomplete:
      return false;
    case HeadState::refused:
      (void)!::send(entry.fd, kForbidden.data(), kForbidden.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      close_connection(entry.fd);
      return true;
    case HeadState::too_large:
      close_connection(entry.fd);
      return true;
    case HeadState::complete:
      ready_(Connection{entry.fd, std::move(entry.bytes), std::move(target)});
      return true;
  }
  return true;
}

void ConnectionGate::make_room() {
  if (waiting_.size() <= kMaxWaiting) return;
  std::size_t excess = waiting_.size() - kMaxWaiting;
  std::vector<Waiting> kept;
  kept.reserve(kMaxWaiting);
  for (Waiting& entry : waiting_) {  // oldest first
    if (excess > 0 && !entry.proven) {
      close_connection(entry.fd);
      --excess;
      continue;
    }
    kept.push_back(std::move(entry));
  }
  // Only connections that have shown the token: the newest wait no longer.
  for (; excess > 0; --excess) {
    close_connection(kept.back().fd);
    kept.pop_back();
  }
  waiting_ = std::move(kept);
}

void ConnectionGate::run() {
  std::vector<pollfd> polled;
  for (;;) {
    std::size_t left = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      for (Waiting& entry : incoming_) waiting_.push_back(std::move(entry));
      incoming_.clear();
    }
    make_room();
    // Settle what needs no more bytes (a resumed connection whose next head
    // is already here), drop what is past its time.
    const auto now = Clock::now();
    std::vector<Waiting> kept;
    kept.reserve(waiting_.size());
    for (Waiting& entry : waiting_) {
      if (!entry.bytes.empty() && settle(entry)) continue;
      if (now >= entry.deadline) {
        close_connection(entry.fd);
        continue;
      }
      kept.push_back(std::move(entry));
    }
    waiting_ = std::move(kept);
    left = waiting_.size();
    {
      std::lock_guard lock(mutex_);
      waiting_count_ = left + incoming_.size();
    }

    auto next = now + kIdleTimeout;
    polled.assign(1, pollfd{wake_fd_, POLLIN, 0});
    for (const Waiting& entry : waiting_) {
      polled.push_back(pollfd{entry.fd, POLLIN, 0});
      next = std::min(next, entry.deadline);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0)));
    if (ready < 0) continue;
    if (polled[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    kept.clear();
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      Waiting& entry = waiting_[i];
      const short events = polled[i + 1].revents;
      if (events != 0) {
        const std::size_t before = entry.bytes.size();
        if (!receive(entry)) {
          close_connection(entry.fd);
          continue;
        }
        if (entry.bytes.size() > before && settle(entry)) continue;
        if (entry.ended || (entry.bytes.size() == before && (events & (POLLHUP | POLLERR)) != 0)) {
          close_connection(entry.fd);
          continue;
        }
      }
      kept.push_back(std::move(entry));
    }
    waiting_ = std::move(kept);
  }
  std::lock_guard lock(mutex_);
  for (Waiting& entry : waiting_) close_connection(entry.fd);
  for (Waiting& entry : incoming_) close_connection(entry.fd);
  waiting_.clear();
  incoming_.clear();
  waiting_count_ = 0;
}

}  // namespace kestrum
