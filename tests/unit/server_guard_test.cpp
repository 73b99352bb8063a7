// Request guards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/guard.hpp"
#include "server/loopback_server.hpp"
#include "server/target.hpp"

namespace kestrum {
namespace server_guard_test {

// The token is 43 characters long, and the 42-character prefix in the target test below relies on
// that to be exactly one short.
constexpr std::string_view kToken = "AbC-_0123456789abcdefghijklmnopqrstuvwxyzAB";
constexpr std::uint16_t kPort = 41234;

// Each refused row departs from an accepted request in one fact, so a failing row points at the
// check that broke. An empty optional stands for a header the request did not carry, and its
// absence alone does not refuse the request.
TEST(RequestGuard, TableOfRequests) {
  // The port here and in the rows' literals has to match kPort. If only one of them changes, the
  // accepted rows fail, and refused rows could pass for the wrong reason.
  const std::string_view host = "127.0.0.1:41234";
  using O = std::optional<std::string_view>;
  struct Case {
    const char* what;
    RequestFacts facts;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"plain", {"POST", host, O{}, O{}}, true},
      {"localhost host", {"POST", "localhost:41234", O{}, O{}}, true},
      {"same origin", {"POST", host, O{"http://127.0.0.1:41234"}, O{"same-origin"}}, true},
      {"typed address", {"GET", host, O{}, O{"none"}}, true},
      {"head", {"HEAD", host, O{}, O{}}, true},
      {"foreign host", {"POST", "evil.example:41234", O{}, O{}}, false},
      {"wrong port", {"POST", "127.0.0.1:41235", O{}, O{}}, false},
      {"no host", {"POST", "", O{}, O{}}, false},
      {"foreign origin", {"POST", host, O{"http://evil.example"}, O{}}, false},
      {"other port origin", {"POST", host, O{"http://127.0.0.1:9"}, O{}}, false},
      {"null origin", {"POST", host, O{"null"}, O{}}, false},
      {"same-site fetch", {"POST", host, O{}, O{"same-site"}}, false},
      {"cross-site fetch", {"GET", host, O{}, O{"cross-site"}}, false},
      {"preflight", {"OPTIONS", host, O{}, O{}}, false},
      {"put", {"PUT", host, O{}, O{}}, false},
  };
  // The guard gets the port separately because it judges the host and origin texts against it:
  // 41235 in the host, or 9 in the origin, is refused though the address is loopback.
  for (const Case& c : cases) EXPECT_EQ(guard_allows(c.facts, kPort), c.allowed) << c.what;
}

// Only a target under "/<token>/" has a route at all.
TEST(RequestTarget, TheTokenPrefixIsChecked) {
  const std::string good = "/" + std::string(kToken) + "/api/invoke/trace_test";
  std::string off_by_one = good;
  // Index 0 is the slash, so index 5 is the token's fifth character. The choice between two
  // letters makes sure the character really changes, and the length stays the same, so only a
  // comparison of contents can tell the two apart.
  off_by_one[5] = off_by_one[5] == 'x' ? 'y' : 'x';
  const struct {
    const char* what;
    std::string target;
    bool routed;
  } cases[] = {
      {"good", good, true},
      {"with a query", good + "?x=1?y", true},
      {"no token", "/index.html", false},
      {"root", "/", false},
      {"token without slash", "/" + std::string(kToken), false},
      {"token off by one", off_by_one, false},
      {"token prefix", "/" + std::string(kToken.substr(0, 42)) + "/x", false},
      {"token in the query", "/x?/" + std::string(kToken) + "/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_target("POST", c.target, kToken).has_value(), c.routed) << c.what;
  }
  // The query is cut off before the name is read: the name is "trace_test", not "trace_test?x=1".
  EXPECT_EQ(read_target("POST", good + "?x=1", kToken)->name, "trace_test");
}

// Every route the server answers, read from the path under the token, and
// the method it needs; anything else is none (404).
TEST(RequestTarget, TableOfRoutes) {
  // A known path with the wrong method gives none, just like an unknown path. An empty path stands
  // for index.html. An invoke with an empty name keeps its route, while a window action with an
  // empty name does not.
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
    // Dereferencing is sound only because each row sits under the right token: a wrong token gives
    // an empty optional, whereas an unknown path under the right one gives a target whose route is
    // none.
    const RequestTarget target = *read_target(c.method, "/" + std::string(kToken) + "/" + c.path, kToken);
    EXPECT_EQ(target.route, c.route) << c.method << " " << c.path;
    EXPECT_EQ(target.name, c.name) << c.method << " " << c.path;
  }
}

// An accepted address comes back unchanged; null, empty and refused ones all come back as nullopt.
// Plain http depends on the host, https does not.
TEST(ReportUrl, HttpsOrLoopbackHttpOnly) {
  EXPECT_EQ(checked_report_url(nullptr), std::nullopt);
  EXPECT_EQ(checked_report_url("https://reports.example/api"), "https://reports.example/api");
  EXPECT_EQ(checked_report_url("http://127.0.0.1:8080/r"), "http://127.0.0.1:8080/r");
  EXPECT_EQ(checked_report_url("http://localhost/r"), "http://localhost/r");
  EXPECT_EQ(checked_report_url("http://[::1]:9/"), "http://[::1]:9/");
  EXPECT_EQ(checked_report_url("http://reports.example/r"), std::nullopt);
  // The host has to match as a whole: this one and the localhost variant below merely begin with a
  // loopback name.
  EXPECT_EQ(checked_report_url("http://127.0.0.1.evil.example/r"), std::nullopt);
  EXPECT_EQ(checked_report_url("http://localhost.evil.example/"), std::nullopt);
  EXPECT_EQ(checked_report_url("ftp://127.0.0.1/"), std::nullopt);
  EXPECT_EQ(checked_report_url("javascript:alert(1)"), std::nullopt);
  EXPECT_EQ(checked_report_url(""), std::nullopt);
}

}  // namespace
}  // namespace kestrum
