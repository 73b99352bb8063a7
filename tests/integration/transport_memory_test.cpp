// What the server holds for bytes that are not a request body: chunk-size
// lines, chunk extensions and trailers, and answers written but never read
// by their peer. Each is bounded, so that the program's peak resident memory
// stays near its idle size however much such a client sends or leaves unread.
// (Two connections sending 700 MiB of chunk extensions took the program to
// 2.3 GiB; 30 read_file answers of 40 MiB that nobody read, to 1.6 GiB.)
// Measured on the program's own allocator: in the sanitizer tree, whose
// allocator keeps freed memory in quarantine, these tests are skipped.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/shell_process.hpp"
#include "integration/shell_socket_client.hpp"
#include "integration/test_support.hpp"
#include "integration/transport_client.hpp"
#include "integration/transport_fixture.hpp"
#include "router/json.hpp"

namespace kestrum {
namespace memory_tests {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// What each flooding connection sends at most, unless the server ends it first.
constexpr std::size_t kFlood = 256 * kMiB;

// Sends `opening`, then what `next` makes, block after block, until `kFlood`
// bytes are sent, the connection fails, or `stop` is set.
void flood(const RawConnection& connection, const std::string& opening, const std::function<std::string_view()>& next,
           const std::atomic<bool>& stop) {
  std::size_t sent = opening.size();
  if (!connection.send(opening)) return;
  while (!stop && sent < kFlood) {
    const std::string_view block = next();
    if (!connection.send(block)) return;
    sent += block.size();
  }
}

// Chunks whose extensions double in length: 64 bytes, 128, ... each line
// followed by its one byte of data.
std::function<std::string_view()> growing_extensions() {
  struct State {
    std::string filler = std::string(kMiB, 'e');
    std::size_t length = 64;  // of the extension being sent
    std::size_t left = 0;     // of it still to send
    enum { opening, extension, data } part = opening;
  };
  auto state = std::make_shared<State>();
  return [state]() -> std::string_view {
    State& s = *state;
    switch (s.part) {
      case State::opening:
        s.left = s.length;
        s.part = State::extension;
        return "1;e=";
      case State::extension: {
        const std::size_t size = std::min(s.left, s.filler.size());
        s.left -= size;
        if (s.left == 0) s.part = State::data;
        return std::string_view(s.filler).substr(0, size);
      }
      case State::data:
        break;
    }
    s.length *= 2;
    s.part = State::opening;
    return "\r\nx\r\n";
  };
}

// The same block again and again.
std::function<std::string_view()> repeated(std::string block) {
  auto kept = std::make_shared<std::string>(std::move(block));
  return [kept]() -> std::string_view { return *kept; };
}

std::string trailer_lines() {
  std::string lines;
  for (int i = 0; lines.size() < kMiB; ++i) lines += "X-Trailer-" + std::to_string(i) + ": " + std::string(1000, 't') + "\r\n";
  return lines;
}

class TransportMemory : public testing::ServedTest {
 protected:
  bool trace_test_answers() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120, 0);
    const auto res = client.Post((server_->base() + "api/invoke/trace_test").c_str(), "{}", "application/json");
    return res && res->status == 200;
  }

  testing::TempDir files_{"transport-memory-files"};
};

// Two connections at once send a chunked body whose chunk lines or trailers
// never end: each is answered and closed once its line or trailer passes its
// limit, and what was sent is never held.
TEST_F(TransportMemory, EndlessChunkLinesAndTrailersAreRefusedWithoutBeingHeld) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's allocator adds red zones and keeps freed memory in its quarantine";
#endif
  ASSERT_NO_FATAL_FAILURE(serve());
  ASSERT_TRUE(trace_test_answers());
  const pid_t pid = server_->pid();
  const std::string head = "POST " + server_->base() + "api/invoke/trace_test HTTP/1.1\r\n" +
                           testing::host_line(port_) + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* what;
    const char* key;  // of its figure
    std::string opening;
    std::function<std::function<std::string_view()>()> continuation;  // one per connection
    std::vector<int> statuses;
  } rows[] = {
      {"chunk extensions ever longer", "extensions", head, growing_extensions, {400}},
      {"a chunk-size line without end", "size_line", head, [] { return repeated(std::string(kMiB, '1')); }, {400}},
      {"trailers past the head limit", "trailers", head + "1\r\nx\r\n0\r\n", [] { return repeated(trailer_lines()); }, {400, 431}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::size_t idle = testing::status_bytes(pid, "VmRSS");
    testing::restart_peak(pid);
    std::vector<std::future<testing::Received>> connections;
    for (int i = 0; i < 2; ++i) {
      connections.push_back(std::async(std::launch::async, [&] {
        RawConnection connection(port_);
        std::atomic<bool> answered{false};
        std::thread sender([&, next = row.continuation()] { flood(connection, row.opening, next, answered); });
        testing::Received received = testing::receive_while(connection, [&](const std::string& r) {
          answered = answered || !r.empty();
          return false;
        });
        answered = true;
        sender.join();
        return received;
      }));
    }
    for (auto& connection : connections) {
      const testing::Received received = connection.get();
      const auto split = testing::http_answers(received.bytes);
      EXPECT_TRUE(received.closed);
      EXPECT_EQ(split.answers.size(), 1u) << received.bytes.substr(0, 300);
      if (split.answers.empty()) continue;
      EXPECT_NE(std::find(row.statuses.begin(), row.statuses.end(), split.answers[0].status), row.statuses.end())
          << split.answers[0].head;
    }
    const std::size_t peak = testing::status_bytes(pid, "VmHWM");
    RecordProperty(std::string("peak_over_idle_kib_") + row.key, static_cast<int>((peak - std::min(peak, idle)) >> 10));
    EXPECT_LT(peak, idle + 64 * kMiB) << "idle " << (idle >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
  }
  EXPECT_TRUE(trace_test_answers());
}

// True once `fd` has bytes to read or its peer has closed it (nothing read).
bool answered_or_closed(int fd) {
  pollfd polled{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&polled, 1, 0) > 0;
}

// Answers nobody reads, on a command socket and over HTTP, with the bound
// scaled down: what the server holds for them stays within the bound and a
// few answers, and once those clients are gone a new one is answered.
TEST_F(TransportMemory, AnswersNobodyReadsStayWithinTheBound) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's allocator adds red zones and keeps freed memory in its quarantine";
#endif
  constexpr std::size_t kBound = 64 * kMiB;
  constexpr std::size_t kFile = 4 * kMiB;
  ASSERT_NO_FATAL_FAILURE(serve({"KESTRUM_HELD_BODY_BYTES=" + std::to_string(kBound)}));
  const pid_t pid = server_->pid();
  const std::string file = (files_.path() / "design.kst").string();
  std::ofstream(file, std::ios::binary) << std::string(kFile, 'r');
  const std::string read_file = Json{{"path", file}}.dump();
  const std::string whole_answer = Json(std::string(kFile, 'r')).dump();
  const auto read_and_check = [&] {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120, 0);
    const auto res = client.Post((server_->base() + "api/invoke/read_file").c_str(), read_file, "application/json");
    return res && res->status == 200 && res->body == whole_answer;
  };
  ASSERT_TRUE(read_and_check());  // the file thread has read a file of this size once
  const std::size_t idle = testing::status_bytes(pid, "VmRSS");
  testing::restart_peak(pid);

  const auto opened = testing::open_socket(port_, server_->base() + "api/socket", testing::own_origin(port_));
  const int socket = opened.first;
  const std::string& greeting = opened.second;
  ASSERT_EQ(greeting.rfind("HTTP/1.1 101", 0), 0u) << greeting;
  std::string frames;
  for (int id = 0; id < 60; ++id) frames += testing::masked_text_frame(std::to_string(id) + " read_file\n" + read_file);
  ASSERT_TRUE(testing::send_bytes(socket, frames));
  std::vector<int> connections;
  for (int i = 0; i < 30; ++i) {
    connections.push_back(testing::connect_loopback(port_));
    ASSERT_TRUE(testing::send_bytes(connections.back(), testing::post_request(port_, server_->base() + "api/invoke/read_file", read_file)));
  }
  // Every client has been answered in part, refused or closed...
  EXPECT_TRUE(testing::eventually([&] {
    for (const int fd : connections) {
      if (!answered_or_closed(fd)) return false;
    }
    return answered_or_closed(socket);
  }));
  // ...and the server has settled: its peak has not moved for a while.
  std::size_t peak = testing::status_bytes(pid, "VmHWM");
  for (auto still_since = std::chrono::steady_clock::now(), give_up = still_since + 3min;
       std::chrono::steady_clock::now() < still_since + 3s && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = testing::status_bytes(pid, "VmHWM");
    if (now != peak) still_since = std::chrono::steady_clock::now();
    peak = now;
  }
  RecordProperty("peak_over_idle_kib", static_cast<int>((peak - std::min(peak, idle)) >> 10));
  EXPECT_LE(peak, idle + kBound + 4 * kFile) << "idle " << (idle >> 20) << " MiB, peak " << (peak >> 20) << " MiB";

  ::close(socket);
  for (const int fd : connections) ::close(fd);
  EXPECT_TRUE(read_and_check());
}

}  // namespace
}  // namespace memory_tests
}  // namespace kestrum
