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

#include "shell/event_hub.hpp"
#include "shell/loopback_server.hpp"
#include "shell/request_guard.hpp"
#include "shell/request_target.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
// 43 characters long, like a token from make_token, and with both '-' and '_' in it.
constexpr std::string_view kToken = "AbC-_0123456789abcdefghijklmnopqrstuvwxyzAB";
// The host and origin strings in the table below spell this port out, so they have to change with
// it.
constexpr std::uint16_t kPort = 41234;

TEST(RequestGuard, TableOfRequests) {
  const std::string good = "/" + std::string(kToken) + "/api/invoke/trace_test";
  std::string off_by_one = good;
  // Index 5 is the token's fifth character, as index 0 is the slash. The choice between 'x' and
  // 'y' makes sure the character really changes, while the length stays the same.
  off_by_one[5] = off_by_one[5] == 'x' ? 'y' : 'x';
  const std::string token_only = "/" + std::string(kToken);
  // The first 42 of the 43 characters: a token cut short must not match, even with a slash after
  // it.
  const std::string token_prefix = "/" + std::string(kToken.substr(0, 42)) + "/x";
  const std::string_view host = "127.0.0.1:41234";
  using O = std::optional<std::string_view>;
  // The facts are method, target, host, origin and fetch site, in that order. An empty O{} means
  // the header was not sent, which is allowed; the text "null" is an origin that was sent, and is
  // refused.
  struct Case {
    const char* what;
    RequestFacts facts;
    bool allowed;
  };
  // Each refused row spoils one fact of a request that would otherwise pass, so a failing label
  // points to the rule that broke.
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
  // What comes back is the path after the token and its slash, with no slash in front, which is
  // the form the route table below feeds to route_of.
  EXPECT_EQ(guard_request({"GET", good, host, O{}, O{}}, kToken, kPort), "api/invoke/trace_test");
}
// Every route the server answers, read from the path under the token, and
// the method it needs; anything else is none (404).
TEST(RequestTarget, TableOfRoutes) {
  // An empty path stands for index.html. The routes treat names differently: invoke accepts an
  // empty name but not one with a slash in it, window refuses an empty name and one with capitals
  // and an underscore, and dialog knows open and save but not "other".
  const struct {
    const char* method;
    const char* path;
    Route route;
    const char* name;
  } cases[] = {
      {"GET", "", Route::page_file, "index.html"},
      {"GET", "app/main.js", Route::page_file, "app/main.js"},
      {"HEAD", "index.html", Route::page_file, "index.html"},
      {"POST", "index.html", Route::none, ""},
      {"POST", "api/invoke/trace_test", Route::invoke, "trace_test"},
      {"POST", "api/invoke/", Route::invoke, ""},
      {"POST", "api/invoke/a/b", Route::none, ""},
      {"GET", "api/invoke/trace_test", Route::none, ""},
      {"GET", "api/socket", Route::socket, ""},
      {"GET", "api/events", Route::events, ""},
      {"GET", "api/shell-info", Route::shell_info, ""},
      {"POST", "api/dialog/open", Route::dialog, "open"},
      {"POST", "api/dialog/save", Route::dialog, "save"},
      {"POST", "api/dialog/other", Route::none, ""},
      {"POST", "api/window/set-title", Route::window, "set-title"},
      {"POST", "api/window/Set_Title", Route::none, ""},
      {"POST", "api/window/", Route::none, ""},
      {"GET", "api/storage", Route::storage, ""},
      {"POST", "api/storage", Route::storage, ""},
      {"POST", "api/events", Route::none, ""},
  };
  for (const auto& c : cases) {
    const RequestTarget target = route_of(c.method, c.path);
    EXPECT_EQ(target.route, c.route) << c.method << " " << c.path;
    EXPECT_EQ(target.name, c.name) << c.method << " " << c.path;
  }
  // The cut is at the first question mark, so a second one goes with the rest of the query.
  EXPECT_EQ(without_query("/t/api/events?x=1?y"), "/t/api/events");
}

TEST(ReportUrl, HttpsOrLoopbackHttpOnly) {
  // A null pointer is accepted as input and counts as no address, just like the empty string
  // further down.
  EXPECT_EQ(checked_report_url(nullptr), std::nullopt);
  EXPECT_EQ(checked_report_url("https://reports.example/api"), "https://reports.example/api");
  EXPECT_EQ(checked_report_url("http://127.0.0.1:8080/r"), "http://127.0.0.1:8080/r");
  EXPECT_EQ(checked_report_url("http://localhost/r"), "http://localhost/r");
  EXPECT_EQ(checked_report_url("http://[::1]:9/"), "http://[::1]:9/");
  EXPECT_EQ(checked_report_url("http://reports.example/r"), std::nullopt);
  // The host has to match as a whole. This one merely begins with the loopback address and belongs
  // to another domain.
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
  // Events are sent from a second thread and read after it has been joined, so both streams
  // already hold all 1000 and the reading loop races with nothing.
  std::thread emitter([&] {
    for (int i = 0; i < 1000; ++i) {
      Json payload = Json::object();
      payload["iter"] = i;
      // JSON has no NaN, so event 7 must arrive with null in its place and leave the events around
      // it unchanged.
      payload["bestMerit"] = i == 7 ? std::nan("") : 1.5;
      hub.emit("opt-progress", payload);
    }
  });
  emitter.join();
  for (const auto& stream : {a, b}) {
    // One take returns everything queued as a single text, which is then read line by line.
    const std::string text = stream->take(std::chrono::milliseconds(100));
    std::istringstream lines(text);
    std::string line;
    int expected = 0;
    while (std::getline(lines, line)) {
      // Skips the event name lines and the blank lines between events; rfind from position 0 tests
      // only the start of the line.
      if (line.rfind("data: ", 0) != 0) continue;
      const std::string merit = expected == 7 ? "null" : "1.5";
      EXPECT_EQ(line, "data: {\"iter\":" + std::to_string(expected) + ",\"bestMerit\":" + merit + "}");
      ++expected;
    }
    // Without this count, a stream that delivered nothing would pass, as the loop would have
    // compared no line.
    EXPECT_EQ(expected, 1000);
    EXPECT_EQ(text.rfind("event: opt-progress\ndata: {\"iter\":0,", 0), 0u);
  }
}

TEST(EventHub, StalledStreamDropsItsOldestEvents) {
  EventHub hub;
  auto stream = hub.subscribe();
  // Sends 0 up to the capacity plus 4. The five oldest, 0 to 4, are pushed out, so the text must
  // begin with 5. The last number, 10004, is written out below and follows from a capacity of
  // 10000, so the two change together.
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
  // One stream more than the limit: the count stays where it was, the first subscriber is closed
  // and the second stays open.
  auto ninth = hub.subscribe();
  EXPECT_EQ(hub.stream_count(), EventHub::kMaxStreams);
  EXPECT_TRUE(streams[0]->closed());
  EXPECT_FALSE(streams[1]->closed());
  hub.emit("opt-progress", Json(1));
  // The event was queued before emit returned, so a wait of zero is enough to fetch it.
  EXPECT_EQ(ninth->take(std::chrono::milliseconds(0)), "event: opt-progress\ndata: 1\n\n");
}

// A stream waiting for its next event (as long as it likes: only a hang
// guard bounds the test) is woken by the close.
TEST(EventHub, CloseWakesWaitingStreams) {
  EventHub hub;
  auto stream = hub.subscribe();
  // This wait is longer than the two minutes allowed below. If the close failed to wake the
  // stream, the test would see that, and not mistake a take that ran out of time for one that was
  // woken.
  auto taken = std::async(std::launch::async, [&] { return stream->take(std::chrono::minutes(3)); });
  std::thread closer([&] {
    // Gives the other thread time to be waiting inside take before the close comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hub.close();
  });
  const bool woken = taken.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  // Joined before the assertion, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the whole program.
  closer.join();
  ASSERT_TRUE(woken) << "the close woke nobody";
  EXPECT_EQ(taken.get(), "");
  EXPECT_TRUE(stream->closed());
  // Subscribing after the close still gives a stream, one that is already closed, so a late
  // subscriber has something to ask.
  EXPECT_TRUE(hub.subscribe()->closed());
}

}  // namespace
}  // namespace kestrum
