#pragma once
// A bare client of the page's command socket, for tests: opens it on
// 127.0.0.1 and frames messages as a browser does (masked).
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum::testing {

// What arrives on `fd` until `done` says it is enough, the peer closes, or
// `seconds` pass without a byte (by default only a hang: a loaded machine may
// be silent for seconds).
inline std::string receive_until(int fd, const std::function<bool(const std::string&)>& done, int seconds = 120) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string received;
  char buffer[4096];
  while (!done(received)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

// True once the server has closed `fd` (what it sent before is dropped).
inline bool closed_by_server(int fd) {
  char sink[4096];
  for (;;) {
    pollfd polled{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&polled, 1, 0) <= 0) return false;
    if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) return true;
  }
}

inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A raw connection to the server; closed with the object.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(connect_loopback(port)) {}
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view text) const {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // What arrives within `timeout`; "" when the server closed without a word,
  // "<silent>" when nothing came.
  std::string receive(std::chrono::milliseconds timeout) const {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[512];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return errno == ECONNRESET ? "" : "<silent>";
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
};

// Opens the command socket at `path` with the given Origin line ("" for
// none); answers the connected descriptor and the handshake's answer.
inline std::pair<int, std::string> open_socket(int port, const std::string& path, const std::string& origin,
                                               std::string_view sent_with_it = {}) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {fd, ""};
  const std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + origin + "\r\n" +
                           std::string(sent_with_it);
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  return {fd, receive_until(fd, [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; })};
}

// The Origin line of the server's own page.
inline std::string own_origin(int port) { return "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n"; }

// One whole masked frame (`first`: FIN bit and opcode).
inline std::string masked_frame(unsigned char first, std::string_view payload) {
  const std::string mask = "\x01\x02\x03\x04";
  std::string out(1, static_cast<char>(first));
  if (payload.size() < 126) {
    out += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((std::uint64_t{payload.size()} >> shift) & 0xFF);
  }
  out += mask;
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i & 3]);
  return out;
}

inline std::string masked_text_frame(std::string_view payload) { return masked_frame(0x81, payload); }

inline bool send_bytes(int fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The payloads of the server's unmasked frames in `bytes` (close frames
// included, as their opcode byte 0x88 followed by the payload).
inline std::vector<std::string> server_frames(std::string_view bytes) {
  std::vector<std::string> frames;
  while (bytes.size() >= 2) {
    const unsigned char opcode = static_cast<unsigned char>(bytes[0]) & 0x0F;
    std::size_t length = static_cast<unsigned char>(bytes[1]) & 0x7F;
    std::size_t offset = 2;
    if (length == 126) {
      if (bytes.size() < 4) break;
      length = (std::size_t{static_cast<unsigned char>(bytes[2])} << 8) | static_cast<unsigned char>(bytes[3]);
      offset = 4;
    } else if (length == 127) {
      if (bytes.size() < 10) break;
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
      offset = 10;
    }
    if (bytes.size() < offset + length) break;
    const std::string payload(bytes.substr(offset, length));
    frames.push_back(opcode == 0x8 ? "\x88" + payload : payload);
    bytes.remove_prefix(offset + length);
  }
  return frames;
}

// The answers that came on a command socket, by id ("200\n<answer>" or
// "400\n<error>"; progress events aside), once `count` have come, the peer
// closes, or `seconds` pass without a byte.
inline std::map<std::string, std::string> receive_answers(int fd, std::size_t count, int seconds = 60) {
  std::map<std::string, std::string> answers;
  receive_until(
      fd,
      [&](const std::string& received) {
        answers.clear();
        for (const std::string& frame : server_frames(received)) {
          const std::size_t space = frame.find(' ');
          if (space == std::string::npos || frame.compare(space + 1, 6, "event ") == 0) continue;
          answers[frame.substr(0, space)] = frame.substr(space + 1);
        }
        return answers.size() >= count;
      },
      seconds);
  return answers;
}

}  // namespace kestrum::testing
