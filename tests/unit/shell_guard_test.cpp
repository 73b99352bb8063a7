// Request guards and the event fan-out.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "shell/connection_gate.hpp"
#include "shell/event_hub.hpp"
#include "shell/loopback_server.hpp"
#include "shell/request_guard.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kToken = "AbC-_0123456789abcdefghijklmnopqrstuvwxyzAB";
constexpr std::uint16_t kPort = 41234;

TEST(RequestGuard, TableOfRequests) {
  const std::string good = "/" + std::string(kToken) + "/api/invoke/trace_test";
  std::string off_by_one = good;
  off_by_one[5] = off_by_one[5] == 'x' ? 'y' : 'x';
  const std::string token_only = "/" + std::string(kToken);
  const std::string token_prefix = "/" + std::string(kToken.substr(0, 42)) + "/x";
  const std::string_view host = "127.0.0.1:41234";
  using O = std::optional<std::string_view>;
  struct Case {
    const char* what;
    RequestFacts facts;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"plain", {"POST", good, host, O{}, O{}}, true},
      {"localhost host", {"POST", good, "localhost:41234", O{}, O{}}, true},
      {"same origin", {"POST", good, host, O{"http://127.0.0.1:41234"}, O{"same-origin"}}, true},
      {"typed address", {"GET", good, host, O{}, O{"none"}}, true},
      {"no token", {"GET", "/index.html", host, O{}, O{}}, false},
      {"root", {"GET", "/", host, O{}, O{}}, false},
      {"token without slash", {"GET", token_only, host, O{}, O{}}, false},
      {"token off by one", {"POST", off_by_one, host, O{}, O{}}, false},
      {"token prefix", {"GET", token_prefix, host, O{}, O{}}, false},
      {"foreign host", {"POST", good, "evil.example:41234", O{}, O{}}, false},
      {"wrong port", {"POST", good, "127.0.0.1:41235", O{}, O{}}, false},
      {"no host", {"POST", good, "", O{}, O{}}, false},
      {"foreign origin", {"POST", good, host, O{"http://evil.example"}, O{}}, false},
      {"other port origin", {"POST", good, host, O{"http://127.0.0.1:9"}, O{}}, false},
      {"null origin", {"POST", good, host, O{"null"}, O{}}, false},
      {"same-site fetch", {"POST", good, host, O{}, O{"same-site"}}, false},
      {"cross-site fetch", {"GET", good, host, O{}, O{"cross-site"}}, false},
      {"preflight", {"OPTIONS", good, host, O{}, O{}}, false},
      {"put", {"PUT", good, host, O{}, O{}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guard_request(c.facts, kToken, kPort).has_value(), c.allowed) << c.what;
  }
  EXPECT_EQ(guard_request({"GET", good, host, O{}, O{}}, kToken, kPort), "api/invoke/trace_test");
}

// The gate decides on the bytes of a head as they come in: refused once the
// request line is complete and its target lacks the token, judged at the
// empty line, too large past its limit.
TEST(RequestHead, RefusedAtTheRequestLineCompleteAtTheEmptyLine) {
  constexpr std::size_t kMaxBody = 1000;
  const std::string token(kToken);
  const std::string line = "GET /" + token + "/index.html HTTP/1.1\r\n";
  struct Case {
    std::string bytes;
    HeadState state;
  };
  const Case cases[] = {
      {"", HeadState::incomplete},
      {"GET /" + token, HeadState::incomplete},  // request line not ended yet
      {line, HeadState::incomplete},
      {line + "Host: 127.0.0.1:1\r\n", HeadState::incomplete},
      {line + "Host: 127.0.0.1:1\r\n\r\n", HeadState::complete},
      {line + "\r\n{\"body\":1}", HeadState::complete},
      {"GET / HTTP/1.1\r\n", HeadState::refused},  // no further header awaited
      {"GET /" + token + " HTTP/1.1\r\n", HeadState::refused},
      {"GET /x" + token.substr(1) + "/ HTTP/1.1\r\n", HeadState::refused},
      {"GET http://127.0.0.1/" + token + "/ HTTP/1.1\r\n", HeadState::refused},
      {"GET\r\n", HeadState::refused},
      {std::string(ConnectionGate::kMaxHeadBytes + 1, 'G'), HeadState::too_large},
      {line + "X: " + std::string(ConnectionGate::kMaxHeadBytes, 'x'), HeadState::too_large},
      // A complete head is judged on its Host and Content-Length headers:
      // one of each at most, and a body no larger than the limit.
      {line + "Host: a\r\nContent-Length: 1000\r\n\r\n", HeadState::complete},
      {line + "content-length:  0001000 \r\n\r\n", HeadState::complete},
      {line + "Content-Length: 1001\r\n\r\n", HeadState::body_too_large},
      {line + "Content-Length: 99999999999999999999999999\r\n\r\n", HeadState::body_too_large},
      {line + "Content-Length: 1001\r\n", HeadState::incomplete},
      {line + "Host: 127.0.0.1:1\r\nHOST: 127.0.0.1:1\r\n\r\n", HeadState::malformed},
      {line + "Host: 127.0.0.1:1\r\nX: 1\r\nhost: evil.example\r\n\r\n", HeadState::malformed},
      {line + "Content-Length: 1\r\nContent-Length: 1\r\n\r\n", HeadState::malformed},
      {line + "X-Host: a\r\nHost: b\r\nX-Content-Length: 5000\r\n\r\n", HeadState::complete},
  };
  for (const Case& c : cases) {
    std::string target;
    EXPECT_EQ(examine_head(c.bytes, token, kMaxBody, &target), c.state) << c.bytes.substr(0, 80);
    if (c.state == HeadState::complete) {
      EXPECT_EQ(target, "/" + token + "/index.html");
    }
  }
  // What a complete head's body will hold of the request memory: its
  // length, or the limit when it comes in chunks of no announced length.
  const std::pair<std::string, std::size_t> bodies[] = {
      {line + "\r\n", 0},
      {line + "Content-Length: 0999\r\n\r\n", 999},
      {line + "Transfer-Encoding: chunked\r\n\r\n", kMaxBody},
      {line + "Content-Length: 5\r\ntransfer-encoding: chunked\r\n\r\n", kMaxBody},
  };
  for (const auto& [bytes, expected] : bodies) {
    std::size_t body = 12345;
    EXPECT_EQ(examine_head(bytes, token, kMaxBody, nullptr, &body), HeadState::complete);
    EXPECT_EQ(body, expected) << bytes;
  }
}

TEST(ReportUrl, HttpsOrLoopbackHttpOnly) {
  EXPECT_EQ(checked_report_url(nullptr), std::nullopt);
  EXPECT_EQ(checked_report_url("https://reports.example/api"), "https://reports.example/api");
  EXPECT_EQ(checked_report_url("http://127.0.0.1:8080/r"), "http://127.0.0.1:8080/r");
  EXPECT_EQ(checked_report_url("http://localhost/r"), "http://localhost/r");
  EXPECT_EQ(checked_report_url("http://[::1]:9/"), "http://[::1]:9/");
  EXPECT_EQ(checked_report_url("http://reports.example/r"), std::nullopt);
  EXPECT_EQ(checked_report_url("http://127.0.0.1.evil.example/r"), std::nullopt);
  EXPECT_EQ(checked_report_url("http://localhost.evil.example/"), std::nullopt);
  EXPECT_EQ(checked_report_url("ftp://127.0.0.1/"), std::nullopt);
  EXPECT_EQ(checked_report_url("javascript:alert(1)"), std::nullopt);
  EXPECT_EQ(checked_report_url(""), std::nullopt);
}

TEST(EventHub, EveryStreamGetsEveryEventInOrderNaNAsNull) {
  EventHub hub;
  auto a = hub.subscribe();
  auto b = hub.subscribe();
  std::thread emitter([&] {
    for (int i = 0; i < 1000; ++i) {
      Json payload = Json::object();
      payload["iter"] = i;
      payload["bestMerit"] = i == 7 ? std::nan("") : 1.5;
      hub.emit("opt-progress", payload);
    }
  });
  emitter.join();
  for (const auto& stream : {a, b}) {
    const std::string text = stream->take(std::chrono::milliseconds(100));
    std::istringstream lines(text);
    std::string line;
    int expected = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("data: ", 0) != 0) continue;
      const std::string merit = expected == 7 ? "null" : "1.5";
      EXPECT_EQ(line, "data: {\"iter\":" + std::to_string(expected) + ",\"bestMerit\":" + merit + "}");
      ++expected;
    }
    EXPECT_EQ(expected, 1000);
    EXPECT_EQ(text.rfind("event: opt-progress\ndata: {\"iter\":0,", 0), 0u);
  }
}

TEST(EventHub, StalledStreamDropsItsOldestEvents) {
  EventHub hub;
  auto stream = hub.subscribe();
  for (std::size_t i = 0; i < EventHub::kStreamCapacity + 5; ++i) hub.emit("tol-progress", Json(i));
  const std::string text = stream->take(std::chrono::milliseconds(10));
  EXPECT_EQ(text.rfind("event: tol-progress\ndata: 5\n\n", 0), 0u);
  EXPECT_NE(text.find("data: 10004\n\n"), std::string::npos);
}

TEST(EventHub, ANinthStreamClosesTheOldest) {
  EventHub hub;
  std::vector<std::shared_ptr<EventStream>> streams;
  for (std::size_t i = 0; i < EventHub::kMaxStreams; ++i) streams.push_back(hub.subscribe());
  EXPECT_EQ(hub.stream_count(), EventHub::kMaxStreams);
  for (const auto& stream : streams) EXPECT_FALSE(stream->closed());
  auto ninth = hub.subscribe();
  EXPECT_EQ(hub.stream_count(), EventHub::kMaxStreams);
  EXPECT_TRUE(streams[0]->closed());
  EXPECT_FALSE(streams[1]->closed());
  hub.emit("opt-progress", Json(1));
  EXPECT_EQ(ninth->take(std::chrono::milliseconds(0)), "event: opt-progress\ndata: 1\n\n");
}

// A stream waiting for its next event (as long as it likes: only a hang
// guard bounds the test) is woken by the close.
TEST(EventHub, CloseWakesWaitingStreams) {
  EventHub hub;
  auto stream = hub.subscribe();
  auto taken = std::async(std::launch::async, [&] { return stream->take(std::chrono::minutes(3)); });
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hub.close();
  });
  const bool woken = taken.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  closer.join();
  ASSERT_TRUE(woken) << "the close woke nobody";
  EXPECT_EQ(taken.get(), "");
  EXPECT_TRUE(stream->closed());
  EXPECT_TRUE(hub.subscribe()->closed());
}

}  // namespace
}  // namespace kestrum
