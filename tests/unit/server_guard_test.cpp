// Request guards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/loopback_server.hpp"
#include "server/request_guard.hpp"
#include "server/request_target.hpp"

namespace kestrum {
namespace server_guard_test {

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
// Every route the server answers, read from the path under the token, and
// the method it needs; anything else is none (404).
TEST(RequestTarget, TableOfRoutes) {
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
  EXPECT_EQ(without_query("/t/api/events?x=1?y"), "/t/api/events");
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

}  // namespace
}  // namespace kestrum
