#pragma once
// The guarded HTTP server on 127.0.0.1 that serves the page and its bridge.
//
// One io_context on kIoThreads threads; each connection is one session object
// (HTTP, then perhaps a command socket or an event stream) that reads and
// writes asynchronously and hands each request on to where it runs; no thread
// waits for a client. Every path starts with "/<token>/" (else 403 once the
// request line is in); the Host, Origin and Sec-Fetch-Site checks of
// request_guard.hpp come before anything else is read. Endpoints under the token:
//   GET  <file>              embedded page files ("" -> index.html)
//   POST api/invoke/<name>   body = argument object; 200 + result JSON, 400 +
//                            {"error": text}; 413 for a body past the largest
//                            request (on its head, unread) or one refused room
//                            as busy (see RequestBudget); 408 for one that
//                            gives way or stops coming (see HttpSession)
//   GET  api/socket          WebSocket carrying invokes and their progress
//                            (see WebSocketSession, SocketSlots)
//   GET  api/events          Server-Sent Events of requests made over HTTP and
//                            "close-requested" (see EventStreamSession, EventHub)
//   GET  api/shell-info      {"version","windowed","reportUrl","commandSocket",
//                            "largestRequest","longCommands"}
//   POST api/dialog/open     {"filters":[{"name","extensions"}]} -> {"path": text|null}
//   POST api/dialog/save     same + "defaultPath"
//   POST api/window/<op>     see WindowHost::window_op; answers its JSON result
//   GET  api/storage         {key: text, ...}
//   POST api/storage         see storage_request.hpp
// Dialog and window endpoints answer 409 when there is no window.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "router/event_hub.hpp"
#include "run/command_runner.hpp"
#include "server/budget.hpp"
#include "server/server_config.hpp"
#include "server/window_host.hpp"
#include "store/page_storage.hpp"

namespace boost::asio {
class io_context;
}

namespace kestrum {

class Listener;
class SocketSlots;
struct ServerContext;

class LoopbackServer {
 public:
  static constexpr std::size_t kMaxSockets = 8;
  // Threads that read and write every connection.
  static constexpr std::size_t kIoThreads = 2;
  // Threads for the calls that block: page store changes (each waits for
  // the file lock at most PageStorage::kChangeWait), dialogs and window calls.
  static constexpr std::size_t kBlockingThreads = 8;
  // At the stop: how long the saves begun before it (and those still coming
  // in meanwhile) may take to be read, written and answered, their answers'
  // writing included; within it, how long answers owed may take to leave
  // once every request is answered.
  static constexpr std::chrono::seconds kSaveGrace{60};
  static constexpr std::chrono::seconds kAnswerGrace{2};

  explicit LoopbackServer(ServerConfig config);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Set before start(); without one, dialogs and window calls answer 409.
  void set_window(WindowHost* window) { window_ = window; }

  // Binds 127.0.0.1 and serves on threads of its own. Throws
  // std::runtime_error with the reason when it cannot listen.
  void start();
  // In this order: refuses what comes from now on; lets the saves it has read
  // run (see CommandRunner::finish_for_exit) and answers every other request
  // without running; stops listening; waits for the page store's changes
  // under way and then for the answers owed to be written (within
  // kAnswerGrace); stops the I/O threads, closes every connection and joins
  // every thread it started. Idempotent.
  void stop();

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string base_url() const;  // http://127.0.0.1:<port>/<token>/
  EventHub& events() { return events_; }
  const RequestBudget& request_budget() const { return *budget_; }
  CommandRunner& runner() { return *runner_; }

 private:
  void run_io();
  // Waits for the blocking calls, then frees the io_context and the sessions its handlers hold.
  void release_sessions();

  ServerConfig config_;
  std::string token_;
  std::uint16_t port_ = 0;
  EventHub events_;
  WindowHost* window_ = nullptr;
  std::unique_ptr<SocketSlots> sockets_;
  // Both outlive the io_context, whose handlers (the sessions) use them.
  std::unique_ptr<RequestBudget> budget_;
  std::unique_ptr<ServerContext> context_;
  std::unique_ptr<boost::asio::io_context> io_;
  // Keeps the I/O threads serving while no connection waits on them (a
  // session whose request is on another thread) until the stop.
  std::shared_ptr<void> io_work_;
  std::shared_ptr<Listener> listener_;
  std::vector<std::thread> io_threads_;
  PageStorage storage_;
  std::unique_ptr<WorkQueue> blocking_;
  std::unique_ptr<CommandRunner> runner_;  // its threads end before the io_context does
  bool started_ = false;
  bool stopped_ = false;
};

// The bug-report address from its configured text: https, or http to a
// loopback host only; anything else is none.
std::optional<std::string> checked_report_url(const char* configured);

}  // namespace kestrum
