// The gate's handling of kept-alive connections whose idle time has run out:
// a request already on its way is served, a silent connection is closed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "shell/connection_gate.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "t0ken";

// Connections the gate hands on, for the test to wait for.
class Handed {
 public:
  void take(Connection connection) {
    std::lock_guard lock(mutex_);
    target_ = connection.target;
    ::close(connection.fd);
    changed_.notify_all();
  }
  // The target of the first connection handed on, or none within the hang guard.
  std::optional<std::string> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 2min, [this] { return target_.has_value(); });
    return target_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> target_;
};

// Whether the gate has closed the server's end: the client then reads end of file.
bool closed_by_gate(int client) {
  char byte = 0;
  return ::recv(client, &byte, 1, 0) == 0;  // blocks until the gate acts: hangs only on a fault
}

TEST(ConnectionGate, AnIdleConnectionPastItsTimeIsServedWhenItsRequestIsAlreadyIn) {
  struct Case {
    const char* label;
    std::string sent;  // before the gate takes the connection back
    bool served;
  };
  const std::string head = std::string("GET /") + kToken + "/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const Case cases[] = {
      {"a whole request", head, true},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    RequestMemory memory(1 << 20);
    Handed handed;
    // No idle time at all: the deadline has passed before the gate looks.
    ConnectionGate gate(kToken, 1 << 20, memory, [&](Connection connection) { handed.take(std::move(connection)); },
                        0ms);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    if (!c.sent.empty()) {
      ASSERT_EQ(::send(ends[0], c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
    }
    gate.resume(Connection{ends[1], {}, {}, {}});
    if (c.served) {
      EXPECT_EQ(handed.wait(), std::string("/") + kToken + "/index.html") << c.label;
    } else {
      EXPECT_TRUE(closed_by_gate(ends[0])) << c.label;
    }
    ::close(ends[0]);
  }
}

}  // namespace
}  // namespace kestrum
