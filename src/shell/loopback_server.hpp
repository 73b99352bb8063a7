#pragma once
// The guarded HTTP server on 127.0.0.1 that serves the page and its bridge.
//
// Every path starts with "/<token>/"; requests whose Host is not this server,
// whose Origin is another origin, or whose Sec-Fetch-Site is cross-site are
// refused with 403 before anything else is read. Endpoints under the token:
//   GET  <file>                 embedded page files ("" -> index.html)
//   POST api/invoke/<name>      body = argument object; 200 + result JSON,
//                               400 + {"error": text}; over 512 MiB: 413
//   GET  api/events             Server-Sent Events (opt-progress, tol-progress,
//                               close-requested); a comment at connect and every 15 s
//   GET  api/shell-info         {"version","windowed","reportUrl"}
//   POST api/dialog/open        {"filters":[{"name","extensions"}]} -> {"path": text|null}
//   POST api/dialog/save        same + "defaultPath"
//   POST api/window/<op>        see WindowHost::window_op; answers its JSON result
//   GET  api/storage            {key: text, ...}
//   POST api/storage            {"key": k, "value": text|null} -> {"ok": true};
//                               bad key 400, over 16 MiB in all 413
// Dialog and window endpoints answer 409 when there is no window.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "shell/command_runner.hpp"
#include "shell/event_hub.hpp"
#include "shell/page_storage.hpp"
#include "shell/window_host.hpp"

namespace httplib {
class Server;
}

namespace kestrum {

struct ServerConfig {
  std::uint16_t port = 0;  // 0: any free port
  std::optional<std::string> report_url;
  std::filesystem::path storage_file;
  CommandLookup lookup = find_command;
  bool log_commands = false;  // names of the commands run, to stderr
};

class LoopbackServer {
 public:
  static constexpr std::size_t kMaxBodyBytes = std::size_t{512} << 20;
  static constexpr std::size_t kServerThreads = 48;

  explicit LoopbackServer(ServerConfig config);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Set before start(); without one, dialogs and window calls answer 409.
  void set_window(WindowHost* window) { window_ = window; }

  // Binds 127.0.0.1 and serves on a thread of its own. Throws
  // std::runtime_error with the reason when it cannot listen.
  void start();
  // Closes the event streams and the listener; idempotent.
  void stop();

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string base_url() const;  // http://127.0.0.1:<port>/<token>/
  EventHub& events() { return events_; }
  CommandRunner& runner() { return *runner_; }

 private:
  void install_routes();

  ServerConfig config_;
  std::string token_;
  std::uint16_t port_ = 0;
  EventHub events_;
  std::unique_ptr<CommandRunner> runner_;
  PageStorage storage_;
  WindowHost* window_ = nullptr;
  std::unique_ptr<httplib::Server> http_;
  std::thread listener_;
  bool stopped_ = false;
};

// The bug-report address from its configured text: https, or http to a
// loopback host only; anything else is none.
std::optional<std::string> checked_report_url(const char* configured);

// Sets close-on-exec on every socket the server accepts (children never
// inherit a connection). Called once before serving.
void make_accepted_sockets_cloexec();

}  // namespace kestrum
