#include "shell/invoke_socket.hpp"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "shell/event_hub.hpp"
#include "shell/token.hpp"

namespace kestrum {
namespace {

constexpr unsigned char kContinuation = 0x0;
constexpr unsigned char kText = 0x1;
constexpr unsigned char kBinary = 0x2;
constexpr unsigned char kClose = 0x8;
constexpr unsigned char kPing = 0x9;
constexpr unsigned char kPong = 0xA;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// True when the comma-separated header value holds `token` (any case).
bool lists(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (same_text(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd polled{fd, events, 0};
  for (;;) {
    const int n = ::poll(&polled, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (polled.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

std::optional<std::string_view> head_header(std::string_view head, std::string_view name) {
  std::size_t start = head.find('\n');
  while (start != std::string_view::npos && start + 1 < head.size()) {
    const std::size_t end = head.find('\n', start + 1);
    const std::string_view line = head.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && same_text(trim(line.substr(0, colon)), name)) {
      return trim(line.substr(colon + 1));
    }
    start = end;
  }
  return std::nullopt;
}

std::string websocket_accept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const std::string text = std::string(key) + std::string(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  // Plain base64 with padding, from the URL-safe form.
  std::string out = base64url(std::string_view(reinterpret_cast<const char*>(digest), length));
  std::replace(out.begin(), out.end(), '-', '+');
  std::replace(out.begin(), out.end(), '_', '/');
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::optional<std::string> websocket_handshake(std::string_view head) {
  if (head.rfind("GET ", 0) != 0) return std::nullopt;
  const auto upgrade = head_header(head, "Upgrade");
  const auto connection = head_header(head, "Connection");
  const auto version = head_header(head, "Sec-WebSocket-Version");
  const auto key = head_header(head, "Sec-WebSocket-Key");
  if (!upgrade || !lists(*upgrade, "websocket") || !connection || !lists(*connection, "upgrade") || !version ||
      *version != "13" || !key || key->size() != 24) {
    return std::nullopt;
  }
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         websocket_accept(*key) + "\r\n\r\n";
}

FrameRead FrameReader::next(std::string& bytes, std::string& message, std::string& control) {
  for (;;) {
    if (bytes.size() < 2) return FrameRead::incomplete;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const bool fin = (byte(0) & 0x80) != 0;
    const unsigned char opcode = byte(0) & 0x0F;
    if ((byte(0) & 0x70) != 0 || (byte(1) & 0x80) == 0) return FrameRead::refused;  // extension bits, unmasked
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t offset = 2;
    if (length == 126) {
      if (bytes.size() < 4) return FrameRead::incomplete;
      length = (std::uint64_t{byte(2)} << 8) | byte(3);
      offset = 4;
    } else if (length == 127) {
      if (bytes.size() < 10) return FrameRead::incomplete;
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
      offset = 10;
    }
    const bool is_control = (opcode & 0x8) != 0;
    if (is_control && (!fin || length > 125)) return FrameRead::refused;
    if ((length >> 63) != 0) return FrameRead::refused;  // the top bit of a length must be 0
    // partial_ never exceeds the cap, so neither sum below can wrap.
    if (!is_control && length > max_message_ - partial_.size()) return FrameRead::too_large;
    if (bytes.size() - offset < 4 || bytes.size() - offset - 4 < length) return FrameRead::incomplete;
    const char mask[4] = {bytes[offset], bytes[offset + 1], bytes[offset + 2], bytes[offset + 3]};
    std::string payload;
    if (bytes.size() - offset - 4 == length && length > kLargeFrame) {
      // A large frame that ends the bytes becomes the payload where it lies:
      // a copy would hold it twice.
      bytes.erase(0, offset + 4);
      payload = std::move(bytes);
      bytes.clear();
    } else {
      payload = bytes.substr(offset + 4, static_cast<std::size_t>(length));
      bytes.erase(0, offset + 4 + static_cast<std::size_t>(length));
    }
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);

    switch (opcode) {
      case kClose:
        return FrameRead::closed;
      case kPing:
        control = std::move(payload);
        return FrameRead::control;
      case kPong:
        continue;
      case kText:
      case kBinary:
        if (in_message_) return FrameRead::refused;
        in_message_ = true;
        partial_ = std::move(payload);
        break;
      case kContinuation:
        if (!in_message_) return FrameRead::refused;
        partial_ += payload;
        break;
      default:
        return FrameRead::refused;
    }
    if (fin) {
      in_message_ = false;
      message = std::move(partial_);
      partial_.clear();
      return FrameRead::message;
    }
  }
}

std::size_t FrameReader::bytes_in_hand(const std::string& bytes) const {
  return partial_.size() + std::max(bytes.size(), front_frame_size(bytes));
}

std::size_t FrameReader::front_frame_size(const std::string& bytes) const {
  std::size_t frame = 0;
  if (bytes.size() >= 2) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t offset = 2;
    if (length == 126) {
      offset = 4;
      length = bytes.size() >= offset ? (std::uint64_t{byte(2)} << 8) | byte(3) : 0;
    } else if (length == 127) {
      offset = 10;
      length = 0;
      for (std::size_t i = 2; i < offset && bytes.size() >= offset; ++i) length = (length << 8) | byte(i);
    }
    // Known once the length is all here; next() has refused a frame past the
    // message limit, so the sum cannot wrap.
    if (bytes.size() >= offset && length <= max_message_) frame = offset + 4 + static_cast<std::size_t>(length);
  }
  return frame;
}

std::string frame_header(unsigned char opcode, std::size_t length) {
  std::string header(1, static_cast<char>(0x80 | opcode));
  if (length < 126) {
    header += static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    header += static_cast<char>(126);
    header += static_cast<char>(length >> 8);
    header += static_cast<char>(length & 0xFF);
  } else {
    header += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((std::uint64_t{length} >> shift) & 0xFF);
  }
  return header;
}

InvokeSocket::InvokeSocket(int fd, std::size_t max_message, RequestMemory& memory, ArrivalCounter arrival,
                           ReceivePace pace, std::chrono::milliseconds admission_wait)
    : fd_(fd),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      reader_(max_message),
      arrival_(std::move(arrival)),
      pace_(pace),
      admission_wait_(admission_wait),
      memory_(memory),
      buffered_(memory.empty_share()) {
  touch();
  writer_ = std::thread([this] { write_queued(); });
}

// The socket's owner has ended it by now: what is still queued fails at once.
InvokeSocket::~InvokeSocket() {
  {
    std::lock_guard lock(write_mutex_);
    writer_ends_ = true;
  }
  write_ready_.notify_all();
  writer_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void InvokeSocket::touch() { last_active_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

void InvokeSocket::evict() {
  evicted_.store(true);
  const std::uint64_t one = 1;
  if (wake_fd_ < 0 || ::write(wake_fd_, &one, sizeof one) < 0) ::shutdown(fd_, SHUT_RD);
}

void InvokeSocket::close_after_answers(std::uint16_t code) {
  // Nothing may follow the close frame: an answer that comes later is dropped.
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  if (!send_frame(kClose, std::string(payload, 2), true)) ::shutdown(fd_, SHUT_WR);
}

void InvokeSocket::answer_pending() {
  std::lock_guard lock(answers_mutex_);
  ++answers_pending_;
}

void InvokeSocket::answer_sent() {
  {
    std::lock_guard lock(answers_mutex_);
    --answers_pending_;
  }
  answers_done_.notify_all();
}

std::size_t InvokeSocket::answers_pending() const {
  std::lock_guard lock(answers_mutex_);
  return answers_pending_;
}

bool InvokeSocket::wait_answers(std::chrono::milliseconds limit) {
  std::unique_lock lock(answers_mutex_);
  return answers_done_.wait_for(lock, limit, [&] { return answers_pending_ == 0; });
}

bool InvokeSocket::wait_written(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(write_mutex_);
  return written_.wait_until(lock, until, [&] { return outgoing_.empty() && !writing_; });
}

bool InvokeSocket::wait_readable(int timeout_ms) const {
  pollfd polled[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(polled, wake_fd_ >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && !evicted_.load() && (polled[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
}

bool InvokeSocket::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_for(fd_, POLLOUT, kIoTimeoutMs)) {
      ::shutdown(fd_, SHUT_RDWR);
      return false;
    }
  }
  return true;
}

bool InvokeSocket::send_frame(unsigned char opcode, std::string payload, bool ends_sending) {
  Outgoing frame{frame_header(opcode, payload.size()), {}, ends_sending};
  // A small answer leaves as one segment; a large one is not copied.
  if (payload.size() <= kCopyLimit) {
    frame.head.append(payload);
  } else {
    frame.payload = std::move(payload);
  }
  {
    std::lock_guard lock(write_mutex_);
    if (sealed_) return false;
    sealed_ = ends_sending;
    outgoing_.push_back(std::move(frame));
  }
  write_ready_.notify_one();
  return true;
}

bool InvokeSocket::send_text(std::string text) { return send_frame(kText, std::move(text)); }

void InvokeSocket::write_queued() {
  std::unique_lock lock(write_mutex_);
  for (;;) {
    write_ready_.wait(lock, [&] { return writer_ends_ || !outgoing_.empty(); });
    if (outgoing_.empty()) return;
    Outgoing frame = std::move(outgoing_.front());
    outgoing_.pop_front();
    writing_ = true;
    lock.unlock();
    touch();
    const bool sent = send_all(frame.head) && send_all(frame.payload);
    if (sent && frame.ends_sending) ::shutdown(fd_, SHUT_WR);
    frame = {};  // its memory goes before the next frame is taken
    touch();
    lock.lock();
    writing_ = false;
    if (!sent) {
      sealed_ = true;
      outgoing_.clear();
    }
    written_.notify_all();
  }
}

void InvokeSocket::run(std::string pending, const MessageHandler& on_message) {
  // Last resort: nothing may leave the socket's thread; the page sees the
  // socket close as an internal error and opens a new one.
  try {
    read_messages(std::move(pending), on_message);
  } catch (const std::exception& e) {
    std::cerr << "kestrum: command socket closed after an internal error: " << e.what() << std::endl;
    send_frame(kClose, std::string("\x03\xF3", 2));  // 1011: internal error
  } catch (...) {
    std::cerr << "kestrum: command socket closed after an internal error" << std::endl;
    send_frame(kClose, std::string("\x03\xF3", 2));
  }
  buffered_ = RequestMemory::Hold();  // what it kept or was promised goes back as the reading ends
}

void InvokeSocket::read_messages(std::string pending, const MessageHandler& on_message) {
  std::string message;
  std::string control;
  char buffer[65536];
  // What is read is counted as it comes, with the room kept for it, before
  // it is kept. Once a frame's head is in, its message is promised the room
  // it will hold (its frames, then its arguments) before its payload is
  // read; room wanted past a promise is waited for as well, in turn with
  // every other body, and nothing read is refused for want of room.
  const auto in_hand = [&] { return reader_.fragments_size() + pending.capacity(); };
  const auto promise = [&](std::size_t room) {
    if (room <= buffered_.room()) return true;
    auto granted = memory_.wait(memory_.ask(room - buffered_.room()),
                                std::chrono::steady_clock::now() + admission_wait_,
                                [this] { return evicted_.load(); }, std::chrono::milliseconds(100));
    if (!granted) {
      out_of_memory_ = !evicted_.load();
      return false;
    }
    buffered_.join(std::move(*granted));
    pace_.restart();  // the wait was not the client's
    return true;
  };
  const auto room_for = [&](std::size_t bytes) {
    return bytes <= buffered_.bytes() || (promise(bytes) && buffered_.resize(bytes));
  };
  const auto promise_front_frame = [&] {
    const std::size_t frame = reader_.front_frame_size(pending);
    if (frame == 0) return true;
    if (!promise(memory_.request_room(reader_.fragments_size() + frame))) return false;
    pace_.expect(reader_.fragments_size() + frame);  // the message so far has a deadline by its length
    return true;
  };
  // A message counts as arriving from its first byte until it is handed on,
  // and must keep coming at the least pace meanwhile.
  std::shared_ptr<void> arriving;
  bool begun = false;
  const auto note_arrival = [&] {
    if (begun || reader_.bytes_in_hand(pending) == 0) return;
    begun = true;
    pace_.restart();
    if (arrival_) arriving = arrival_();
  };
  note_arrival();
  if (!room_for(in_hand())) return;
  for (;;) {
    if (evicted_.load()) return;
    switch (reader_.next(pending, message, control)) {
      case FrameRead::message: {
        RequestMemory::Hold held = buffered_.split(message.size());
        // The room a large frame took is not kept for the next.
        if (pending.capacity() > 2 * FrameReader::kLargeFrame && pending.size() < pending.capacity() / 4) {
          pending.shrink_to_fit();
        }
        buffered_.resize(std::min(buffered_.bytes(), in_hand()));
        on_message(std::move(message), std::move(held));
        message.clear();
        arriving.reset();
        begun = false;
        note_arrival();
        continue;
      }
      case FrameRead::control:
        if (!send_frame(kPong, std::move(control))) return;
        control.clear();
        continue;
      case FrameRead::closed:
        send_frame(kClose, {});
        return;
      case FrameRead::refused:
        send_frame(kClose, std::string("\x03\xEA", 2));  // 1002: protocol error
        return;
      case FrameRead::too_large:
        too_large_ = true;  // closed once what was read is answered
        return;
      case FrameRead::incomplete:
        break;
    }
    if (!promise_front_frame() || !room_for(in_hand())) return;
    // A large frame is read into room that doubles up to its size and no
    // further, so that it can become its payload where it lies.
    const std::size_t frame = reader_.front_frame_size(pending);
    std::size_t wanted = sizeof buffer;
    if (frame > pending.size()) {
      if (frame > pending.capacity() && pending.size() == pending.capacity()) {  // full: room for more
        const std::size_t room = std::min(frame, std::max(2 * pending.capacity(), kFirstFrameRoom));
        if (!room_for(reader_.fragments_size() + room)) return;
        pending.reserve(room);
      }
      wanted = std::min({wanted, frame - pending.size(), pending.capacity() - pending.size()});
    }
    // Between messages the socket may stay idle; a message once begun must
    // go on at the least pace, and never stall for long.
    if (begun && !pace_.keeping_up()) return;
    const int wait = begun ? pace_.wait_ms(kIoTimeoutMs) : -1;
    if (!wait_readable(wait)) {
      if (evicted_.load() || wait == kIoTimeoutMs || wait < 0) return;
      continue;
    }
    const ssize_t n = ::recv(fd_, buffer, std::max<std::size_t>(wanted, 1), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    touch();
    pace_.note(static_cast<std::size_t>(n));
    pending.append(buffer, static_cast<std::size_t>(n));
    note_arrival();
    if (!room_for(in_hand())) return;
  }
}

std::optional<InvokeMessage> split_invoke_message(std::string_view message) {
  const std::size_t line_end = message.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view line = message.substr(0, line_end);
  const std::size_t space = line.find(' ');
  if (space == 0 || space == std::string_view::npos || space + 1 == line.size() || line.size() > 512) {
    return std::nullopt;
  }
  return InvokeMessage{line.substr(0, space), line.substr(space + 1), message.substr(line_end + 1)};
}

std::string socket_event_message(std::string_view id, std::string_view event, const Json& payload) {
  const std::string data = event_payload_text(payload);
  std::string message;
  message.reserve(id.size() + event.size() + data.size() + 8);
  message.append(id).append(" event ").append(event).append("\n").append(data);
  return message;
}

void SocketEvents::emit(std::string_view event, const Json& payload) {
  socket_->send_text(socket_event_message(id_, event, payload));
}

}  // namespace kestrum
