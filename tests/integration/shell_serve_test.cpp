// `kestrum --serve 0` as a child process: the guards, the bridge endpoints,
// binding through HTTP, page storage across restarts and start-up failures.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "integration/shell_process.hpp"
#include "router/json.hpp"

namespace kestrum {
namespace {

using testing::ServeProcess;
using testing::TempDir;

// Fixture of the HTTP tests: each test gets its own temporary home, its own child server and a
// client connected to it. Tests that need several servers, a restart or a special environment use
// plain TEST and start their processes themselves.
class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::serve_in_home(home_);
    // A failed assertion here skips the test body, but TearDown still runs, so server_ has to be
    // set before this point. client_ may still be null then, and resetting a null pointer does
    // nothing.
    ASSERT_TRUE(server_->wait_for_address()) << server_->output();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    client_->set_read_timeout(60, 0);
  }
  void TearDown() override {
    // The client goes first, which closes a connection it may have kept alive before the server is
    // asked to stop. The exit status is then checked after every test of the fixture, so a bad
    // shutdown fails the test that caused it.
    client_.reset();
    EXPECT_EQ(server_->stop(), 0) << server_->output();
  }

  // base() is joined without a separator, so it has to end in a slash. The result converts to
  // false when no HTTP answer came at all, and callers test that before they read the status.
  httplib::Result invoke(const std::string& name, const std::string& body) {
    return client_->Post((server_->base() + "api/invoke/" + name).c_str(), body, "application/json");
  }
  // The rejection text of a 400, or the answer of a 200 prefixed with "ok: ".
  std::string answer(const std::string& name, const std::string& body) {
    auto res = invoke(name, body);
    if (!res) return "no answer";
    if (res->status == 200) return "ok: " + res->body;
    if (res->status != 400) return "status " + std::to_string(res->status);
    // at() throws when the "error" key is missing, so a 400 with another body shape fails the test
    // instead of giving an empty text.
    return Json::parse(res->body).at("error").get<std::string>();
  }
  // Runs the command with an empty argument object and looks only for the not-found text. A
  // complaint about a missing key, or a plain success, therefore counts as registered. The call is
  // a real one, so a command that needs no arguments does its work.
  bool registered(const std::string& name) {
    return answer(name, "{}") != "command '" + name + "' not found";
  }

  // Members are destroyed in reverse order: the client, then the server, then the folder. Declared
  // first, the home outlives the process that writes into it.
  TempDir home_{"serve-home"};
  std::unique_ptr<ServeProcess> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(Serve, GuardsRefuseEverythingButThisPage) {
  const std::string base = server_->base();
  std::string off = base;
  // An 'A' becomes 'B' and any other character becomes 'A', so the changed path always differs
  // from the real one in one character and keeps its length.
  off[10] = off[10] == 'A' ? 'B' : 'A';
  const std::string port = std::to_string(server_->port());
  struct Case {
    const char* what;
    std::string method, path;
    httplib::Headers headers;
  };
  // Cases that name base carry the right prefix and are refused for their headers; the others have
  // a missing or altered prefix. A new guard needs a case here in which only that guard can
  // refuse.
  const std::vector<Case> cases = {
      {"no token", "GET", "/index.html", {}},
      {"no token, api", "POST", "/api/invoke/stop_optimization", {}},
      {"token off by one", "POST", off + "api/invoke/stop_optimization", {}},
      {"foreign Host", "GET", base + "index.html", {{"Host", "evil.example:" + port}}},
      {"foreign Origin", "POST", base + "api/invoke/stop_optimization", {{"Origin", "http://evil.example"}}},
      {"cross-site fetch", "POST", base + "api/invoke/stop_optimization", {{"Sec-Fetch-Site", "cross-site"}}},
      {"preflight", "OPTIONS", base + "api/invoke/stop_optimization",
       {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}}},
      {"events without token", "GET", "/api/events", {}},
  };
  for (const Case& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    if (c.method == "POST") req.body = "{}";
    // A Host given in the case is the one that is sent, because httplib adds its own only when the
    // request has none.
    auto res = client_->send(req);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 403) << c.what;
    // Refusals must carry no CORS header either, since a browser uses those to decide what a
    // foreign page may do. rfind with position 0 can only match at the start of the name, so npos
    // means the prefix is absent.
    for (const auto& [name, value] : res->headers) {
      EXPECT_EQ(name.rfind("Access-Control-", 0), std::string::npos) << c.what << ": " << name;
    }
  }
  // The same request with everything right passes.
  auto ok = client_->Post((base + "api/invoke/stop_optimization").c_str(),
                          httplib::Headers{{"Origin", "http://127.0.0.1:" + port}, {"Sec-Fetch-Site", "same-origin"}},
                          "{}", "application/json");
  ASSERT_TRUE(ok);
  // This is the counterpart to the loop: a server that answered 403 to everything would pass the
  // cases above but fail here.
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "null");
}

TEST_F(Serve, PageFilesAndHeaders) {
  // The bare base path and index.html must both give the page with identical headers. The header
  // values are compared whole, so adding a directive to the policy means changing this test too.
  for (const std::string path : {"", "index.html"}) {
    auto res = client_->Get((server_->base() + path).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "script-src 'self'");
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_NE(res->body.find("<html"), std::string::npos);
  }
  auto missing = client_->Get((server_->base() + "no-such-file.js").c_str());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // %2F is an encoded slash, so the climb out of the folder only appears once the path is decoded.
  // The answer has to be the same 404 as for a file that does not exist.
  auto escape = client_->Get((server_->base() + "..%2F..%2Fetc%2Fpasswd").c_str());
  ASSERT_TRUE(escape);
  EXPECT_EQ(escape->status, 404);
}

TEST_F(Serve, ListensOnLoopbackOnlyWithCloseOnExecSockets) {
  // The listening socket of the child, from its own view of the TCP table.
  std::ifstream tcp("/proc/" + std::to_string(server_->pid()) + "/net/tcp");
  std::string line;
  char port_hex[8];
  // The kernel's table prints ports as four upper-case hex digits: port 8080 appears as 1F90.
  std::snprintf(port_hex, sizeof port_hex, "%04X", server_->port());
  bool found = false;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // 0A is the listening state; established connections on the same port have another state and
    // are skipped. The size check keeps substr from starting before the string, and the table's
    // heading line does not match.
    if (local.size() > 5 && local.substr(local.size() - 4) == port_hex && state == "0A") {
      EXPECT_EQ(local, std::string("0100007F:") + port_hex);  // 127.0.0.1
      found = true;
    }
  }
  // Without this check the test would pass when no line matched and the address was never
  // compared.
  EXPECT_TRUE(found);
  // With a connection open, every socket of the server is close-on-exec.
  client_->set_keep_alive(true);
  // With keep-alive the connection stays open after the answer, so the loop below meets the
  // accepted socket as well as the listening one.
  ASSERT_TRUE(client_->Get((server_->base() + "api/shell-info").c_str()));
  int sockets = 0;
  const std::string fd_dir = "/proc/" + std::to_string(server_->pid()) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
    // A descriptor can be closed between the listing and this read. The error code overload then
    // gives an empty path, which is skipped, where the other overload would throw.
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:", 0) != 0) continue;
    std::ifstream info("/proc/" + std::to_string(server_->pid()) + "/fdinfo/" +
                       entry.path().filename().string());
    std::string key, flags;
    // fdinfo holds pairs such as "pos: 0" and "flags: 02000002". The loop stops with the value
    // belonging to "flags:" still in the variable.
    while (info >> key >> flags) {
      if (key == "flags:") break;
    }
    // The flags are printed in octal, hence base 8, and 02000000 is the close-on-exec bit. A
    // socket without it would be inherited by a program the server starts, and could keep the port
    // taken after the server has ended.
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << "fd " << entry.path().filename();
    ++sockets;
  }
  // At least the listener and the open connection must have been looked at; otherwise the loop
  // could have skipped everything and proved nothing.
  EXPECT_GE(sockets, 2);
}

TEST_F(Serve, ShellInfoAndNoWindow) {
  auto info = client_->Get((server_->base() + "api/shell-info").c_str());
  // In numbers: 1073741824 - 134217728 = 939524096, and a third of that, rounded down, is
  // 313174698. The body is compared as text, so the order of the fields and of the command names
  // counts too.
  ASSERT_TRUE(info);
  // The largest request follows from the bound of 1 GiB: (1 GiB - 1/8 GiB) / 3.
  // The long commands are those of the task pool, which refuses them as busy.
  EXPECT_EQ(info->body, R"({"version":"0.2.0","windowed":false,"reportUrl":null,"commandSocket":true,)"
                        R"("largestRequest":313174698,"longCommands":["through_focus_mtf","compute_mtf_curves",)"
                        R"("optimize","run_sensitivity","run_monte_carlo","update_check","update_download_only"]})");
  // These endpoints need a window. The requests pass the guards, so the expected answer is 409 for
  // the missing window and not 403 or 404.
  for (const std::string path : {"api/dialog/open", "api/dialog/save", "api/window/set-title", "api/window/close-hook"}) {
    auto res = client_->Post((server_->base() + path).c_str(), "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409) << path;
  }
}

TEST_F(Serve, RoutingAndBindingThroughHttp) {
  // An empty body is accepted as a call without arguments; it is not treated as broken JSON.
  EXPECT_EQ(answer("stop_optimization", ""), "ok: null");
  // The name is percent-decoded and then compared exactly: %20 shows up in the message as a
  // trailing space, which is not trimmed, and the upper-case name below does not match either.
  EXPECT_EQ(answer("trace_test%20", "{}"), "command 'trace_test ' not found");
  EXPECT_EQ(answer("TRACE_TEST", "{}"), "command 'TRACE_TEST' not found");
  // Valid JSON of the wrong shape and text that does not parse give the same message, so the page
  // has one case to handle.
  EXPECT_EQ(answer("stop_optimization", "[1]"),
            "invalid args for command 'stop_optimization': arguments are not a JSON object");
  EXPECT_EQ(answer("stop_optimization", "{not json"),
            "invalid args for command 'stop_optimization': arguments are not a JSON object");
  EXPECT_EQ(answer("update_download_only", R"({"downloadUrl":7})"),
            "invalid args for command 'update_download_only', key 'downloadUrl': expected a string, found 7");

  const std::string design = R"("surfaces":[],"fields":[0],"wavelengths":[0.55],"primaryWlIdx":0,)";
  // The closing brace is left off so that each call below can end the object directly or append
  // maxIters first.
  const std::string optimize = "{" + design + R"("variables":[],"operands":[],"method":"dls")";
  const std::string no_variables =
      R"(ok: {"success":false,"message":"No variables defined. Open the Variables dialog to set up )"
      R"(optimization variables.","iterations":0,"initial_merit":0.0,"final_merit":0.0,"surfaces":[],)"
      R"("merit_history":[0.0],"stopped":false,"end_reason":"","design_merit":0.0,"moved_into_bounds":[]})";
  // Leaving maxIters out and sending null must give the same answer, which makes it an optional
  // argument. With no variables to change, the command replies with a normal result whose success
  // is false, not with a 400.
  EXPECT_EQ(answer("optimize", optimize + "}"), no_variables);
  EXPECT_EQ(answer("optimize", optimize + R"(,"maxIters":null})"), no_variables);
  // 4294967296 is 2^32, one more than the largest unsigned 32-bit value. A whole number out of
  // range is reported as an invalid value, while the fraction 50.5 below is reported as the wrong
  // type.
  EXPECT_EQ(answer("optimize", optimize + R"(,"maxIters":4294967296})"),
            "invalid args for command 'optimize', key 'maxIters': invalid value 4294967296, expected an "
            "unsigned 32-bit integer");
  EXPECT_EQ(answer("optimize", optimize + R"(,"maxIters":50.5})"),
            "invalid args for command 'optimize', key 'maxIters': expected an unsigned 32-bit integer, found 50.5");
}

// Commands of other areas, checked once they are registered.
TEST_F(Serve, BindingMessagesOfTheAnalysisCommands) {
  const std::string twf = "invalid args for command 'trace_with_field', key ";
  // Each block runs only if its command exists, so a command that is not registered leaves its
  // checks out without a failure.
  if (registered("trace_with_field")) {
    EXPECT_EQ(answer("trace_with_field", R"({"fieldAngle":5,"nRays":6.5})"),
              twf + "'nRays': expected an unsigned integer, found 6.5");
    EXPECT_EQ(answer("trace_with_field", R"({"fieldAngle":5,"nRays":-1})"),
              twf + "'nRays': invalid value -1, expected an unsigned integer");
    EXPECT_EQ(answer("trace_with_field", R"({"fieldAngle":5,"nRays":"9"})"),
              twf + "'nRays': expected an unsigned integer, found a string");
    // A missing key and a key holding null are told apart: the first is reported as missing, the
    // second as a value of the wrong type.
    EXPECT_EQ(answer("trace_with_field", R"({"nRays":9})"), twf + "'fieldAngle': missing required key");
    EXPECT_EQ(answer("trace_with_field", R"({"fieldAngle":null,"nRays":9})"),
              twf + "'fieldAngle': expected a number, found null");
  }
  if (registered("spot_diagram")) {
    // Elements are counted from 0, so the null in [0,null] is element 1.
    EXPECT_EQ(answer("spot_diagram", R"({"surfaces":[],"fields":[0,null]})"),
              "invalid args for command 'spot_diagram', key 'fields': element 1: expected a number, found null");
  }
  if (registered("write_bytes")) {
    // 256 is the first value that does not fit a byte. The folder does not exist, yet the message
    // is about the data: arguments are checked before the command touches the disk.
    EXPECT_EQ(answer("write_bytes", R"({"path":"/nonexistent/x","data":[256]})"),
              "invalid args for command 'write_bytes', key 'data': element 0: invalid value 256, expected a "
              "byte value 0 to 255");
  }
  if (registered("huygens_psf")) {
    // A null inside opdGrid must get through binding, unlike the null in fields above. Only the
    // absence of a binding error is checked, so the computed result may change freely.
    const std::string reply = answer("huygens_psf",
                                     R"({"opdGrid":[1,null,2],"gridSize":2,"fNumber":5,"eflMm":50,"wavelength":0.55})");
    EXPECT_EQ(reply.find("invalid args"), std::string::npos) << reply;
  }
  if (registered("compute_mtf_curves")) {
    EXPECT_EQ(answer("compute_mtf_curves",
                     R"({"surfaces":[],"fields":[0],"wavelengths":[0.55],"primaryWlIdx":0,"methodIdx":-1})"),
              "invalid args for command 'compute_mtf_curves', key 'methodIdx': invalid value -1, expected an "
              "unsigned integer");
  }
}

TEST_F(Serve, ParaxialAnswersThroughTheWriter) {
  if (!registered("paraxial_analysis") || !registered("register_custom_glass")) GTEST_SKIP() << "bodies not landed";
  // With no surfaces the lengths that have no value are written as null, while plain zeros keep
  // their decimal point as 0.0. The comparison is on the text, so it also fixes the number format
  // and the key order.
  EXPECT_EQ(answer("paraxial_analysis", R"({"surfaces":[],"wavelength":0.55})"),
            R"(ok: {"efl":null,"bfl":null,"image_distance":null,"fno":null,"na":0.0,"total_length":0.0,"entrance_pupil_radius":1.0,"entrance_pupil_diam":2.0,"unresolved_glasses":[]})");
  // n = sqrt(1 + 1.25) = 1.5 at every wavelength; f = R / (2 (n - 1)) = 50.
  EXPECT_EQ(answer("register_custom_glass", R"({"name":"unit-n15","b1":1.25,"b2":0,"b3":0,"c1":0,"c2":0,"c3":0})"),
            "ok: null");
  // The glass was registered as "unit-n15" and is used as "UNIT-N15", so the two spellings have to
  // find each other. The lens has radii 50 and -50 and no thickness, which is what makes the short
  // formula above exact.
  const std::string reply = answer(
      "paraxial_analysis",
      R"({"wavelength":0.5876,"surfaces":[{"radius":50,"thick":0,"glass":"UNIT-N15","sd":5,"isSto":true},
          {"radius":-50,"thick":50,"glass":"","sd":5},{"thick":0,"glass":"","sd":10,"isImg":true}]})");
  ASSERT_EQ(reply.rfind("ok: ", 0), 0u) << reply;
  const Json result = Json::parse(reply.substr(4));
  // With zero thickness the back focal length equals the focal length, 50. The aperture is 2 * 5 =
  // 10 wide, so fno = 50 / 10 = 5 and na = 1 / (2 * 5) = 0.1. The total length is 0 + 50.
  EXPECT_NEAR(result.at("efl").get<double>(), 50.0, 1e-9);
  EXPECT_NEAR(result.at("bfl").get<double>(), 50.0, 1e-9);
  EXPECT_NEAR(result.at("fno").get<double>(), 5.0, 1e-9);
  EXPECT_NEAR(result.at("na").get<double>(), 0.1, 1e-9);
  EXPECT_NEAR(result.at("total_length").get<double>(), 50.0, 1e-9);
}

TEST_F(Serve, OversizedBodyIs413) {
  // Sent by hand: a Content-Length beyond the limit, no body. The server
  // answers 413 without reading on (once its read of the missing body times out).
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The length announced is 536870912 + 1 = 536870913 bytes. Path and Host are the right ones, so
  // the guards let the request through and the size is the only reason left to refuse it.
  const std::string head = "POST " + server_->base() + "api/invoke/stop_optimization HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(server_->port()) + "\r\nContent-Length: " +
                           std::to_string((std::size_t{512} << 20) + 1) + "\r\n\r\n";
  // If the peer has already closed the connection, MSG_NOSIGNAL turns the signal that would end
  // the test program into an error return, which this assertion reports.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // Bounds the wait at 30 seconds: recv then returns -1 and the test fails instead of hanging.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // The buffer starts zeroed and recv may fill at most 255 of its 256 bytes, so the text is
  // terminated however much arrives.
  char buffer[256] = {};
  const ssize_t got = ::recv(fd, buffer, sizeof buffer - 1, 0);
  ::close(fd);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buffer).rfind("HTTP/1.1 413", 0), 0u) << buffer;
}

TEST(ServeStorage, ItemsSurviveARestartOnAnotherPortRefusalsChangeNothing) {
  TempDir home("storage-home");
  // With XDG_CONFIG_HOME empty the store is expected under HOME/.config, which is where the test
  // looks for the file.
  const std::vector<std::string> env = {"HOME=" + home.path().string(), "XDG_CONFIG_HOME="};
  const auto storage_path = [&](const ServeProcess& s) { return s.base() + "api/storage"; };
  int first_port = 0;
  {
    // The inner block ends the first client and server before the second server starts, so
    // whatever the second one serves must have come from the file.
    ServeProcess first({"--serve", "0"}, env);
    ASSERT_TRUE(first.wait_for_address());
    first_port = first.port();
    httplib::Client client("127.0.0.1", first.port());
    // The value is a string that itself contains JSON. It has to come back character for
    // character, inner quotes included.
    auto stored = client.Post(storage_path(first).c_str(), R"({"key":"recentFiles","value":"[\"/a.kst\"]"})",
                              "application/json");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200);
    EXPECT_EQ(first.stop(), 0);
  }
  const auto file = home.path() / ".config" / "kestrum" / "page-storage.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  // The file must be readable and writable by its owner and closed to everyone else, mode 0600.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto before = std::filesystem::file_size(file);

  ServeProcess second({"--serve", "0"}, env);
  ASSERT_TRUE(second.wait_for_address());
  // To a browser another port is another origin, with separate storage of its own. That is why the
  // items have to live with the server.
  EXPECT_NE(second.port(), first_port);
  httplib::Client client("127.0.0.1", second.port());
  client.set_read_timeout(60, 0);  // the 16 MiB request below, on a loaded machine
  auto items = client.Get(storage_path(second).c_str());
  ASSERT_TRUE(items);
  EXPECT_EQ(items->body, R"({"recentFiles":"[\"/a.kst\"]"})");
  // Another program's change to the file is served at the next read.
  { std::ofstream(file, std::ios::trunc) << R"({"recentFiles":"changed behind its back"})"; }
  // The temporary stream is closed at the end of its own statement, so the new text is complete on
  // disk before this request. An answer from a copy kept in memory would still show the old value.
  items = client.Get(storage_path(second).c_str());
  ASSERT_TRUE(items);
  EXPECT_EQ(items->body, R"({"recentFiles":"changed behind its back"})");
  { std::ofstream(file, std::ios::trunc) << R"({"recentFiles":"[\"/a.kst\"]"})"; }

  // The file has just been put back to its earlier content, so its size can be compared with the
  // one noted before the restart.
  auto bad_key = client.Post(storage_path(second).c_str(), R"({"key":"../x","value":"v"})", "application/json");
  ASSERT_TRUE(bad_key);
  EXPECT_EQ(bad_key->status, 400);
  Json big = Json::object();
  big["key"] = "customGlasses";
  // 16 MiB is far below the largest request that shell-info reports, so the 413 comes from a bound
  // that belongs to the storage and not from the general one.
  big["value"] = std::string(16u << 20, 'x');
  auto over = client.Post(storage_path(second).c_str(), big.dump(), "application/json");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(std::filesystem::file_size(file), before);
  EXPECT_EQ(second.stop(), 0);
}

// Two windows on one HOME: two servers share the store. Each writes 300 keys
// while the other writes too; every key answered 200 is on disk at the end,
// and each server serves the other's keys.
TEST(ServeStorage, TwoServersOnOneHomeLoseNoKey) {
  TempDir home("two-windows-home");
  std::unique_ptr<ServeProcess> servers[] = {testing::serve_in_home(home), testing::serve_in_home(home)};
  for (auto& server : servers) ASSERT_TRUE(server->wait_for_address()) << server->output();
  constexpr int kKeys = 300;
  // Keys look like w0k17 and w1k17. The two writers never share a key, so a write that overwrote
  // the other server's work shows up as a missing key.
  const auto key_of = [](int window, int k) { return "w" + std::to_string(window) + "k" + std::to_string(k); };
  std::atomic<int> stored = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    // w is captured by value because the loop changes it while the threads run. The other captures
    // may be references, since the threads are joined before those variables go out of scope.
    writers.emplace_back([&, w] {
      httplib::Client client("127.0.0.1", servers[w]->port());
      client.set_read_timeout(120, 0);  // a hang guard only
      for (int k = 0; k < kKeys; ++k) {
        Json body = Json::object();
        body["key"] = key_of(w, k);
        body["value"] = std::to_string(k);
        const auto answer =
            client.Post((servers[w]->base() + "api/storage").c_str(), body.dump(), "application/json");
        // Adds 1 for a 200 and 0 for anything else, including no answer. Both threads add to the
        // counter, hence the atomic.
        stored += answer && answer->status == 200;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // Read after the joins, so the count is final: 2 * 300 = 600 writes must have been accepted
  // before it makes sense to look for them.
  EXPECT_EQ(stored, 2 * kKeys);

  // Counts the keys that are present with the right value. contains comes first, so the lookup in
  // the constant object only runs for a key that exists.
  const auto count_keys = [&](const Json& items) {
    int present = 0;
    for (int w = 0; w < 2; ++w)
      for (int k = 0; k < kKeys; ++k) present += items.contains(key_of(w, k)) && items[key_of(w, k)] == std::to_string(k);
    return present;
  };
  std::ifstream in(home.path() / ".config" / "kestrum" / "page-storage.json");
  EXPECT_EQ(count_keys(Json::parse(std::string(std::istreambuf_iterator<char>(in), {}))), 2 * kKeys) << "on disk";
  // Each server has to return all 600 keys, 300 of which were written through the other one.
  for (auto& server : servers) {
    httplib::Client client("127.0.0.1", server->port());
    const auto items = client.Get((server->base() + "api/storage").c_str());
    ASSERT_TRUE(items);
    EXPECT_EQ(count_keys(Json::parse(items->body)), 2 * kKeys) << "served by the server on " << server->port();
    EXPECT_EQ(server->stop(), 0) << server->output();
  }
}

// Without HOME the page store went to a folder under the shared /tmp even
// when another user owned it: their content was served and writes went into
// their folder. Now it lives in a private folder of the user's, made 0700,
// and anything else at that folder's name keeps the program from starting.
TEST(ServeStart, WithoutHomeThePageStoreIsPrivateOrTheProgramDoesNotStart) {
  namespace fs = std::filesystem;
  TempDir temporary("nohome-tmp");
  // The folder's name carries the effective user id, for example kestrum-1000. TMPDIR points into
  // the test's own folder, so the machine's shared one is not touched.
  const fs::path folder = temporary.path() / ("kestrum-" + std::to_string(::geteuid()));
  const std::vector<std::string> env = {"HOME=", "XDG_CONFIG_HOME=", "TMPDIR=" + temporary.path().string()};
  {
    ServeProcess fresh({"--serve", "0"}, env);
    ASSERT_TRUE(fresh.wait_for_address()) << fresh.output();
    httplib::Client client("127.0.0.1", fresh.port());
    auto stored = client.Post((fresh.base() + "api/storage").c_str(), R"({"key":"theme","value":"dark"})",
                              "application/json");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200);
    EXPECT_EQ(fresh.stop(), 0);
  }
  // Compared without a mask, so the mode has to be exactly 0700 with no special bits set.
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_regular_file(folder / ".config" / "kestrum" / "page-storage.json"));

  struct Case {
    const char* name;
    // The function returns void because a failing ASSERT inside it does a plain return. That
    // leaves only the function, and the test goes on after the call.
    std::function<void()> plant;
    const char* why;
  };
  const Case cases[] = {
      {"open to all", [&] { fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit); },
       "may be opened by other users"},
      {"a link", [&] {
         // The good folder is moved aside and linked back under its old name. The link leads to a
         // folder with the right owner and mode, so only being a link can cause the refusal.
         fs::rename(folder, temporary.path() / "elsewhere");
         fs::create_directory_symlink(temporary.path() / "elsewhere", folder);
       },
       "is not a folder"},
      {"another user's", [&] { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); }, "belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Removing a link leaves its target alone, so "elsewhere" needs its own removal below. Errors
    // are ignored because there may be nothing to remove.
    fs::remove_all(folder, ignored);  // what the case before planted
    fs::remove_all(temporary.path() / "elsewhere", ignored);
    // Every case starts from a folder that would be accepted, private and with a store inside, so
    // the change made by plant is the only reason to refuse it.
    fs::create_directories(folder / ".config" / "kestrum");
    fs::permissions(folder, fs::perms::owner_all);
    std::ofstream(folder / ".config" / "kestrum" / "page-storage.json") << R"({"theirs":"planted"})";
    if (::geteuid() != 0 && std::string(c.name) == "another user's") continue;  // only root may give it away
    c.plant();
    ServeProcess refused({"--serve", "0"}, env);
    EXPECT_EQ(refused.wait_exit(), 1);
    // The whole output is compared: the refusal is the only thing printed, and no address appears
    // before it.
    EXPECT_EQ(refused.output(), "kestrum: HOME is not set, and the private folder " + folder.string() + " " + c.why +
                                    "; set HOME to a folder of yours\n");
  }
}

TEST(ServeStart, BadPortsAndTakenPorts) {
  // One value is not a number, the other lies above 65535, the highest port. Both end with status
  // 2, while a start that fails later ends with status 1.
  for (const std::string bad : {"abc", "70000"}) {
    ServeProcess process({"--serve", bad});
    EXPECT_EQ(process.wait_exit(), 2) << bad;
    EXPECT_NE(process.output().find("invalid port"), std::string::npos) << process.output();
  }
  TempDir home("taken-home");
  ServeProcess first({"--serve", "0"}, {"HOME=" + home.path().string()});
  ASSERT_TRUE(first.wait_for_address());
  // The first server is still running and holds the port. Two servers may share a HOME, so the
  // port is the only thing in the way.
  ServeProcess second({"--serve", std::to_string(first.port())}, {"HOME=" + home.path().string()});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.output().rfind("error while running the application: ", 0), 0u) << second.output();
  // Exactly one newline means the error stays on a single line.
  EXPECT_EQ(std::count(second.output().begin(), second.output().end(), '\n'), 1);
}

TEST(WindowStart, NoDisplayIsOneLineAndStatus1) {
  TempDir home("nodisplay-home");
  // A file argument without --serve asks for a window. The display variables are empty and GDK is
  // held to X11, so no display can be found even when the tests run on a desktop.
  ServeProcess process({"design.kst"}, {"HOME=" + home.path().string(), "DISPLAY=", "WAYLAND_DISPLAY=",
                                        "GDK_BACKEND=x11"});
  EXPECT_EQ(process.wait_exit(), 1);
  EXPECT_EQ(process.output(),
            "error while running the application: cannot open a display. Run kestrum --serve and open the "
            "printed address in a browser.\n");
}

TEST(ServeStart, ReportUrlComesFromTheEnvironmentWhenSafe) {
  TempDir home("report-home");
  // The expected values are JSON text with their quotes, because they are compared with dump().
  // https is accepted for another host, plain http only for the loopback address; a refused URL
  // gives null and the server still starts.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://reports.example/bug", R"("https://reports.example/bug")"},
      {"http://127.0.0.1:9/bug", R"("http://127.0.0.1:9/bug")"},
      {"http://reports.example/bug", "null"},
  };
  for (const auto& [url, expected] : cases) {
    // A process gets its environment when it starts, so each URL needs a server of its own.
    ServeProcess process({"--serve", "0"}, {"HOME=" + home.path().string(), "KESTRUM_REPORT_URL=" + url});
    ASSERT_TRUE(process.wait_for_address());
    httplib::Client client("127.0.0.1", process.port());
    auto info = client.Get((process.base() + "api/shell-info").c_str());
    ASSERT_TRUE(info);
    const Json fields = Json::parse(info->body);
    EXPECT_EQ(fields.at("reportUrl").dump(), expected);
    EXPECT_EQ(fields.at("windowed"), false);
    EXPECT_EQ(fields.at("commandSocket"), true);
  }
}

}  // namespace
}  // namespace kestrum
