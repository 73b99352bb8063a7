/*
 * Holds connections on one thread until a full request head has arrived, then hands them to ready_
 * with a claim on memory for the body. Connections enter through admit() or resume() into
 * incoming_, and run() moves them to waiting_, where settle() judges their bytes. A command whose
 * body length is announced moves to admitting_ until its room is granted or its wait ends. Refused
 * clients are answered and mostly drained before closing. mutex_ guards incoming_, stopping_ and
 * waiting_count_; an eventfd wakes the thread for new connections, grants and the stop.
 */
#include "shell/connection_gate.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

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

// A refusal the page reads as any other: {"error": text}, and the connection ends.
std::string refusal(std::string_view status, std::string_view text) {
  // The text goes in unescaped, so it must hold no quote, backslash or control character, or the
  // body is no longer JSON.
  const std::string body = "{\"error\":\"" + std::string(text) + "\"}";
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  // The carriage return counts as blank because header lines are split at the line feed alone.
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The header lines of a complete head (after the request line, before the
// empty line): whether Host or Content-Length is repeated, or the declared
// body is larger than the limit. A length too long to be a number is larger.
HeadState examine_headers(std::string_view headers, std::size_t max_body_bytes, std::size_t& body_bytes,
                          bool& chunked) {
  int hosts = 0;
  int lengths = 0;
  bool too_large = false;
  chunked = false;
  body_bytes = 0;
  while (!headers.empty()) {
    const std::size_t end = headers.find('\n');
    const std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trimmed(line.substr(0, colon));
    if (same_name(name, "Host")) {
      ++hosts;
    } else if (same_name(name, "Content-Length")) {
      ++lengths;
      const std::string_view value = trimmed(line.substr(colon + 1));
      const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
      // Leading zeros do not count towards the length: "00042" leaves "42", and "000" leaves
      // nothing. At most 18 significant digits fit in 64 bits, so std::stoull cannot overflow; a
      // longer number is too large without being converted.
      const std::string_view significant = value.substr(std::min(value.find_first_not_of('0'), value.size()));
      too_large = too_large || (digits && (significant.size() > 18 ||
                                           std::stoull(std::string(value)) > max_body_bytes));
      if (digits && !too_large) body_bytes = static_cast<std::size_t>(std::stoull(std::string(value)));
    } else if (same_name(name, "Transfer-Encoding")) {
      chunked = true;
    }
  }
  // A repeated header is reported before an excessive length, as it leaves unclear which value
  // holds.
  if (hosts > 1 || lengths > 1) return HeadState::malformed;
  // A chunked body announces no size, so the largest one allowed stands in for it.
  if (chunked) body_bytes = max_body_bytes;
  return too_large ? HeadState::body_too_large : HeadState::complete;
}

}  // namespace

// Judges the bytes read so far and can be called again as more arrive. The token is checked as
// soon as the request line is whole, before the headers are looked at, so a wrong one is refused
// early. The output parameters may be null and are written only when the head is complete.
HeadState examine_head(std::string_view bytes, std::string_view token, std::size_t max_body_bytes,
                       std::string* target, std::size_t* body_bytes, bool* chunked) {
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
  // The token and the slash on each side of it: for the token "abc" the prefix is 5, and "/abc/x"
  // has its slashes at 0 and 4. The size check comes first, so the indexing and substr() stay in
  // range.
  const std::size_t prefix = token.size() + 2;
  if (request_target.size() < prefix || request_target[0] != '/' || request_target[prefix - 1] != '/' ||
      !constant_time_equal(request_target.substr(1, token.size()), token)) {
    return HeadState::refused;
  }
  // Starts at the carriage return that ends the request line, so a head without headers is found
  // too: there the blank line follows at once and the header part is empty.
  const std::size_t head_end = bytes.find("\r\n\r\n", line_end - (line_end > 0 ? 1 : 0));
  if (head_end == std::string_view::npos) {
    return bytes.size() > ConnectionGate::kMaxHeadBytes ? HeadState::too_large : HeadState::incomplete;
  }
  const std::size_t headers_start = line_end + 1;
  std::size_t body = 0;
  bool in_chunks = false;
  const HeadState state = examine_headers(
      bytes.substr(headers_start, std::max(head_end + 2, headers_start) - headers_start), max_body_bytes, body,
      in_chunks);
  if (state == HeadState::complete && target != nullptr) target->assign(request_target);
  if (state == HeadState::complete && body_bytes != nullptr) *body_bytes = body;
  if (state == HeadState::complete && chunked != nullptr) *chunked = in_chunks;
  return state;
}

ConnectionGate::ConnectionGate(std::string token, std::size_t max_body_bytes, RequestMemory& memory,
                               std::function<void(Connection)> ready, std::chrono::milliseconds idle_timeout,
                               RequestCounter count, std::chrono::milliseconds admission_wait)
    : token_(std::move(token)),
      max_body_bytes_(max_body_bytes),
      memory_(memory),
      ready_(std::move(ready)),
      idle_timeout_(idle_timeout),
      count_(std::move(count)),
      admission_wait_(admission_wait) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The thread sleeps in poll(), so a grant must wake it for settle_admissions() to hand the
  // request on before the next deadline. The eventfd has to exist by now.
  memory_.on_granted([this] { wake(); });
  thread_ = std::thread([this] { run(); });
}

ConnectionGate::~ConnectionGate() {
  // The callback uses this object and its eventfd, so it is removed first. The descriptor is
  // closed only after the thread has ended, since run() polls it.
  memory_.on_granted(nullptr);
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
      // Moving an entry leaves its plain integer fd unchanged; -1 marks the connection as taken,
      // or it would be closed below.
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
  // Bytes already read past the last request belong to the next head, so that connection gets the
  // head's time limit. One with nothing pending may stay idle for the longer or shorter
  // idle_timeout_.
  const bool idle = connection.pending.empty();
  add(Waiting{connection.fd, std::move(connection.pending),
              Clock::now() + (idle ? Clock::duration(idle_timeout_) : Clock::duration(kHeadTimeout)), idle, false,
              true});
}

void ConnectionGate::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake();
}

// Reads what the socket has without blocking. False means the connection failed and the caller
// must close it; true may also mean that nothing came, so callers compare the size of entry.bytes.
bool ConnectionGate::receive(Waiting& entry) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(entry.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0 && entry.draining) {  // dropped; one read a round, so others are not held up
      // Each read extends the drain by kDrainTime, but never past drain_end, so a client that
      // keeps sending cannot hold the connection for ever.
      entry.deadline = std::min(entry.drain_end, Clock::now() + kDrainTime);
      return true;
    }
    if (n > 0) {
      // The first byte of a new request ends the idle time and starts the time limit for its head.
      if (entry.idle) {
        entry.idle = false;
        entry.deadline = Clock::now() + kHeadTimeout;
      }
      entry.bytes.append(buffer, static_cast<std::size_t>(n));
      // A short read means the socket is most likely empty. Past the head limit reading stops as
      // well, so that examine_head() can judge the size.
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

// Closing a socket with unread bytes can make TCP reset the connection, and the client may lose
// the answer. So only the sending side is shut, and what still arrives is read and dropped until
// the client ends or the time is up. The entry must stay in, or go to, waiting_ for that.
void ConnectionGate::refuse_and_drain(Waiting& entry, std::string_view answer) {
  (void)!::send(entry.fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(entry.fd, SHUT_WR);
  // With no bytes left, run() does not settle this entry a second time.
  entry.bytes.clear();
  entry.draining = true;
  entry.deadline = Clock::now() + kDrainTime;
  entry.drain_end = Clock::now() + kMaxDrainTime;
}

// True passes the socket, its bytes and the memory hold to ready_, and the entry must then be
// dropped. False leaves the entry as it was, its turn not yet come.
bool ConnectionGate::hand_on_admitted(Waiting& entry) {
  std::optional<RequestMemory::Hold> body = memory_.collect(*entry.turn);
  if (!body) return false;
  ready_(Connection{entry.fd, std::move(entry.bytes), std::move(entry.target), std::move(*body),
                    std::move(entry.counted)});
  return true;
}

void ConnectionGate::settle_admissions() {
  const auto now = Clock::now();
  std::vector<Waiting> still;
  for (Waiting& entry : admitting_) {  // in arrival order
    if (hand_on_admitted(entry)) continue;
    if (now < entry.deadline) {
      still.push_back(std::move(entry));
      continue;
    }
    memory_.withdraw(*entry.turn);
    if (hand_on_admitted(entry)) continue;  // its turn came at the last moment
    entry.turn.reset();
    entry.counted.reset();
    refuse_and_drain(entry, refusal("413 Payload Too Large", busy_text(memory_.limit())));
    // Back among the waiting only to be drained; run() closes it at its new deadline.
    waiting_.push_back(std::move(entry));
  }
  admitting_ = std::move(still);
}

// True means the entry has left waiting_: closed, handed to ready_ or moved to admitting_, so the
// caller must not keep or close it. False means it stays, either for more bytes or to be drained
// after a refusal.
bool ConnectionGate::settle(Waiting& entry) {
  std::string target;
  std::size_t body_bytes = 0;
  bool chunked = false;
  switch (examine_head(entry.bytes, token_, max_body_bytes_, &target, &body_bytes, &chunked)) {
    case HeadState::malformed:
      refuse_and_drain(entry, refusal("400 Bad Request", "a Host or Content-Length header is repeated"));
      return false;
    case HeadState::body_too_large:
      refuse_and_drain(entry, refusal("413 Payload Too Large", "request body too large: the limit is " +
                                                                   std::to_string(max_body_bytes_) + " bytes"));
      return false;
    case HeadState::incomplete:
      return false;
    case HeadState::refused:
      (void)!::send(entry.fd, kForbidden.data(), kForbidden.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      close_connection(entry.fd);
      return true;
    case HeadState::too_large:
      close_connection(entry.fd);
      return true;
    case HeadState::complete: {
      // A command's body is counted as it arrives (see the server). One of
      // announced length first waits, unread, for the promise of its room
      // and its arguments' (its pace is judged from when it is read); one
      // sent in chunks is read once the bound has room for the largest body.
      // Other bodies are small, held at their announced size.
      const std::string invoke = "/" + token_ + "/api/invoke/";
      const bool counted_as_it_comes = target.rfind(invoke, 0) == 0;
      std::shared_ptr<void> counted = count_ ? count_(target) : nullptr;
      // A body that could not fit even with nothing else held is refused at once, as waiting would
      // not help. A lack of room at the moment gets the busy answer instead.
      if (counted_as_it_comes && !chunked && !memory_.can_hold_request(body_bytes)) {
        refuse_and_drain(entry, refusal("413 Payload Too Large", too_large_to_hold_text(memory_.limit())));
        return false;
      }
      if (counted_as_it_comes && !chunked) {
        entry.turn = memory_.ask(memory_.request_room(body_bytes));
        entry.target = std::move(target);
        entry.counted = std::move(counted);
        // From here the deadline limits the wait for room, no longer the arrival of the head.
        entry.deadline = Clock::now() + admission_wait_;
        if (!hand_on_admitted(entry)) admitting_.push_back(std::move(entry));
        return true;
      }
      std::optional<RequestMemory::Hold> body;
      if (!counted_as_it_comes) {
        body = memory_.take(body_bytes);
      } else if (memory_.has_room(body_bytes)) {
        body = memory_.empty_share();
      }
      if (!body) {
        refuse_and_drain(entry, refusal("413 Payload Too Large", busy_text(memory_.limit())));
        return false;
      }
      ready_(Connection{entry.fd, std::move(entry.bytes), std::move(target), std::move(*body), std::move(counted)});
      return true;
    }
  }
  return true;
}

// Brings waiting_ down to kMaxWaiting, closing the oldest unproven connections first. With a bound
// of 3 and A unproven, B to E proven, the excess is 2: A goes in the first pass, then E, the
// newest, in the second.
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

// Each round takes in new connections, settles what it can, sleeps in poll(), then reads the
// sockets that have something. waiting_ and admitting_ are worked on without the lock, which is
// held only briefly for what other threads share.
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
    // Runs before make_room() because a request refused here goes back to waiting_ and counts
    // towards its bound.
    settle_admissions();
    make_room();
    // Settle what needs no more bytes (a resumed connection whose next head
    // is already here), drop what is past its time.
    const auto now = Clock::now();
    std::vector<Waiting> kept;
    kept.reserve(waiting_.size());
    for (Waiting& entry : waiting_) {
      if (!entry.bytes.empty() && settle(entry)) continue;
      // A request that came in as its time ran out is served, not dropped:
      // its client sent it on a connection it still held open (a client does
      // not send a POST again on a new one), and on a starved machine a whole
      // head may sit unread in the socket when this thread wakes late.
      if (now >= entry.deadline && !entry.draining) {
        if (!receive(entry)) {
          close_connection(entry.fd);
          continue;
        }
        if (!entry.bytes.empty() && settle(entry)) continue;
      }
      // The deadline is looked at again because the steps above may have moved it: receive()
      // renews it for an idle connection that began a request, and a refusal sets the drain time.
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
      waiting_count_ = left + incoming_.size() + admitting_.size();
    }

    auto next = now + kIdleTimeout;
    // Slot 0 is the eventfd, slot i + 1 belongs to waiting_[i], and those of admitting_ follow.
    // The reading below relies on this order, so the lists must not be rearranged before it.
    polled.assign(1, pollfd{wake_fd_, POLLIN, 0});
    for (const Waiting& entry : waiting_) {
      polled.push_back(pollfd{entry.fd, POLLIN, 0});
      next = std::min(next, entry.deadline);
    }
    // Those waiting for room are not read: only a failed connection is seen.
    for (const Waiting& entry : admitting_) {
      // poll() reports a hang-up or an error even when no events are asked for.
      polled.push_back(pollfd{entry.fd, 0, 0});
      next = std::min(next, entry.deadline);
    }
    // The cast cuts off part of a millisecond; the one added keeps the thread from waking just
    // before the deadline.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0)));
    // After a failed or interrupted poll() the results mean nothing, so the round starts over with
    // the lists intact.
    if (ready < 0) continue;
    if (polled[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    kept.clear();
    const std::size_t polled_admitting = admitting_.size();  // those heads now complete join after them
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      Waiting& entry = waiting_[i];
      const short events = polled[i + 1].revents;
      if (events != 0) {
        const std::size_t before = entry.bytes.size();
        if (!receive(entry)) {
          close_connection(entry.fd);
          continue;
        }
        // Only new bytes can change the verdict on a head, so an unchanged one is not examined
        // again.
        if (entry.bytes.size() > before && settle(entry)) continue;
        // A client that has finished sending can no longer complete its head, and one that hung up
        // with nothing left to read has gone.
        if (entry.ended || (entry.bytes.size() == before && (events & (POLLHUP | POLLERR)) != 0)) {
          close_connection(entry.fd);
          continue;
        }
      }
      kept.push_back(std::move(entry));
    }
    // Taken before waiting_ is replaced by the shorter list, as the slots still follow the old
    // size: with 3 polled, admitting_[0] is at slot 4.
    const std::size_t polled_waiting = waiting_.size();
    waiting_ = std::move(kept);
    kept.clear();
    for (std::size_t i = 0; i < admitting_.size(); ++i) {
      Waiting& entry = admitting_[i];
      if (i < polled_admitting && (polled[1 + polled_waiting + i].revents & (POLLHUP | POLLERR)) != 0) {
        // The turn is given up before the entry goes, so that no room is kept for a client that
        // has left.
        memory_.withdraw(*entry.turn);
        close_connection(entry.fd);
        continue;
      }
      kept.push_back(std::move(entry));
    }
    admitting_ = std::move(kept);
  }
  for (Waiting& entry : admitting_) {
    memory_.withdraw(*entry.turn);
    close_connection(entry.fd);
  }
  admitting_.clear();
  // add() takes nothing once stopping_ is set, so closing both lists here leaves no connection
  // behind.
  std::lock_guard lock(mutex_);
  for (Waiting& entry : waiting_) close_connection(entry.fd);
  for (Waiting& entry : incoming_) close_connection(entry.fd);
  waiting_.clear();
  incoming_.clear();
  waiting_count_ = 0;
}

}  // namespace kestrum
