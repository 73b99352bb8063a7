#pragma once
// What the transport tests (and the saves benchmark) share: a server started
// with settings of its own, raw HTTP answers read and split as a client reads
// them, saves sent at full speed, the server's memory figures, and a process
// pinned to chosen processors.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "integration/shell_process.hpp"
#include "integration/shell_socket_client.hpp"
#include "router/json.hpp"

namespace kestrum::testing {

// `kestrum --serve 0` in `home`, as serve_in_home starts it, with `settings`
// ("NAME=value") in its environment too.
inline std::unique_ptr<ServeProcess> serve_with(const TempDir& home, std::vector<std::string> settings) {
  settings.push_back("HOME=" + home.path().string());
  settings.push_back("XDG_CONFIG_HOME=");
  return std::make_unique<ServeProcess>(std::vector<std::string>{"--serve", "0"}, std::move(settings));
}

// The largest request body or socket message under a bound on what all
// requests hold: each is promised three times its size (its bytes, and its
// arguments at most twice as large) within seven eighths of the bound.
inline std::size_t largest_request(std::size_t bound) { return (bound - bound / 8) / 3; }

inline std::string host_line(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// A POST of `body` with its Content-Length.
inline std::string post_request(int port, const std::string& target, std::string_view body) {
  return "POST " + target + " HTTP/1.1\r\n" + host_line(port) +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

struct HttpAnswer {
  int status = 0;
  std::string head;  // the status line and the fields, each line ending in CRLF
  std::string body;

  // A field's value (its name in any case); none when absent.
  std::optional<std::string> field(std::string_view name) const {
    const auto lower = [](std::string text) {
      for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      return text;
    };
    const std::string lowered = lower(head);
    const std::size_t at = lowered.find("\r\n" + lower(std::string(name)) + ":");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = head.find_first_not_of(' ', at + 3 + name.size());
    return head.substr(start, head.find("\r\n", start) - start);
  }
  // The text of a {"error": text} body ("<no error text>" for any other).
  std::string error() const {
    const Json parsed = Json::parse(body, nullptr, false);
    return parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()
               ? parsed["error"].get<std::string>()
               : "<no error text>";
  }
};

struct HttpAnswers {
  std::vector<HttpAnswer> answers;  // the whole ones, in order
  std::string rest;                 // what follows them: part of one, or bytes that are not an answer
  // The rest cannot be the start of an answer: the answers before it were misframed.
  bool misframed() const {
    const std::string_view start = "HTTP/1.1 ";
    const std::size_t compared = std::min(rest.size(), start.size());
    return std::string_view(rest).substr(0, compared) != start.substr(0, compared);
  }
};

// The answers in `bytes` as a client reads them: each body as long as its
// Content-Length says, but for the first `bodiless` answers (to HEAD
// requests), which have none whatever their Content-Length says.
inline HttpAnswers http_answers(std::string_view bytes, std::size_t bodiless = 0) {
  HttpAnswers out;
  while (!bytes.empty()) {
    const std::size_t head_end = bytes.find("\r\n\r\n");
    if (bytes.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string_view::npos || head_end < 12) break;
    HttpAnswer answer;
    answer.head = std::string(bytes.substr(0, head_end + 2));
    std::from_chars(bytes.data() + 9, bytes.data() + 12, answer.status);
    std::size_t length = 0;
    if (out.answers.size() >= bodiless) {
      if (const auto declared = answer.field("Content-Length")) {
        std::from_chars(declared->data(), declared->data() + declared->size(), length);
      }
    }
    if (bytes.size() < head_end + 4 + length) break;
    answer.body = std::string(bytes.substr(head_end + 4, length));
    out.answers.push_back(std::move(answer));
    bytes.remove_prefix(head_end + 4 + length);
  }
  out.rest = std::string(bytes);
  return out;
}

// What a connection received until `enough` said so, the server closed it
// (`closed`), or nothing came for `silence` (a hang guard only).
struct Received {
  std::string bytes;
  bool closed = false;
};

inline Received receive_while(const RawConnection& connection, const std::function<bool(const std::string&)>& enough,
                              std::chrono::milliseconds silence = std::chrono::minutes(2)) {
  Received received;
  while (!enough(received.bytes)) {
    const std::string part = connection.receive(silence);
    if (part.empty()) {
      received.closed = true;
      break;
    }
    if (part == "<silent>") break;
    received.bytes += part;
  }
  return received;
}

inline Received receive_to_close(const RawConnection& connection,
                                 std::chrono::milliseconds silence = std::chrono::minutes(2)) {
  return receive_while(connection, [](const std::string&) { return false; }, silence);
}

// A save over HTTP on a connection of its own, at full speed: `path` gets
// `tag` followed by `rest` (JSON-safe text: many saves share one buffer and
// tell their files apart by the tag). The answer, or one of status 0 when
// none came whole.
inline HttpAnswer post_save(int port, const std::string& base, const std::string& path, char tag,
                            std::string_view rest) {
  const std::string opening = "{\"path\":" + Json(path).dump() + ",\"content\":\"" + std::string(1, tag);
  const std::string closing = "\"}";
  const std::size_t length = opening.size() + rest.size() + closing.size();
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  const timeval hang{300, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &hang, sizeof hang);
  const std::string head = "POST " + base + "api/invoke/write_file HTTP/1.1\r\n" + host_line(port) +
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  // A refusal may come before the body is all sent: it is read all the same.
  (void)(send_bytes(fd, head + opening) && send_bytes(fd, rest) && send_bytes(fd, closing));
  const std::string received =
      receive_until(fd, [](const std::string& r) { return !http_answers(r).answers.empty(); }, 300);
  ::close(fd);
  auto answers = http_answers(received).answers;
  return answers.empty() ? HttpAnswer{} : std::move(answers.front());
}

// Text as JSON carries it unescaped, `size` bytes of it.
inline std::string plain_text(std::size_t size) {
  static constexpr std::string_view kLine = "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ.";
  std::string text;
  text.reserve(size);
  while (text.size() < size) text.append(kLine.substr(0, std::min(kLine.size(), size - text.size())));
  return text;
}

// A figure of /proc/<pid>/status in bytes: "VmHWM" (the peak resident memory
// since the start or since restart_peak) or "VmRSS" (the present); 0 when the
// process is gone.
inline std::size_t status_bytes(pid_t pid, std::string_view figure) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  const std::string status((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t at = status.find("\n" + std::string(figure) + ":");
  if (at == std::string::npos) return 0;
  const std::size_t digits = status.find_first_of("0123456789", at);
  std::size_t kib = 0;
  std::from_chars(status.data() + digits, status.data() + status.size(), kib);
  return kib * 1024;
}

// Starts the peak resident memory over from the present.
inline void restart_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The processors this process may run on.
inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Pins every thread of process `pid` to `cpus`; threads it starts later
// inherit it. Threads started meanwhile are caught by a second look.
inline bool pin_process(pid_t pid, const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus) CPU_SET(cpu, &set);
  std::set<pid_t> pinned;
  for (bool found_new = true; found_new;) {
    found_new = false;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      const pid_t thread = static_cast<pid_t>(std::stol(task.path().filename().string()));
      if (!pinned.insert(thread).second) continue;
      found_new = true;
      if (::sched_setaffinity(thread, sizeof set, &set) != 0) return false;
    }
    if (error) return false;
  }
  return true;
}

// Bytes written on `fd` that the server has not read yet: not yet taken by
// its side, or waiting in its receive queue (from /proc/net/tcp).
inline std::size_t unread_by_server(int fd, int server_port) {
  int in_flight = 0;
  ::ioctl(fd, SIOCOUTQ, &in_flight);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  const int client_port = ntohs(local.sin_port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, here, there, state, queues;
    fields >> slot >> here >> there >> state >> queues;
    const auto port_of = [](const std::string& address) { return std::stoi(address.substr(address.find(':') + 1), nullptr, 16); };
    if (port_of(here) == server_port && port_of(there) == client_port) {
      return static_cast<std::size_t>(in_flight) + std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return static_cast<std::size_t>(in_flight);
}

}  // namespace kestrum::testing
