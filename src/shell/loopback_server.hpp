#pragma once
// The guarded HTTP server on 127.0.0.1 that serves the page and its bridge.
//
// Every path starts with "/<token>/": a request without it is refused with 403
// as soon as its request line is in, and a connection that has not sent a
// whole request head within 5 s is closed; both without holding a thread
// (see ConnectionGate). Requests whose Host is not this server, whose Origin
// is another origin, or whose Sec-Fetch-Site is cross-site are refused with
// 403 before anything else is read. Requests are served on separate sets of
// threads by kind (page files and storage, commands, task commands, event
// streams), so none can take every thread from the others; at most 8 event
// streams are open at once. Endpoints under the token:
//   GET  <file>                 embedded page files ("" -> index.html)
//   POST api/invoke/<name>      body = argument object; 200 + result JSON,
//                               400 + {"error": text}; over 512 MiB, or
//                               over what the request memory can promise
//                               within ServerConfig::admission_wait (1 GiB
//                               for all requests in hand, bodies counted as
//                               they arrive, then their arguments; bodies
//                               wait for room in arrival order): 413; a
//                               body that stalls or comes below the least
//                               pace: 408, closed
//   GET  api/socket             WebSocket carrying invokes and their progress
//                               (see InvokeSocket); the Origin must be this
//                               server's; at most 8 open at once (a ninth
//                               evicts the one idle longest: whose last read
//                               or write is the oldest); the long runs of a
//                               socket stop when it closes, as those of an
//                               HTTP request whose client has gone; a message
//                               the request memory cannot promise room for
//                               in time closes the socket with 1013 once
//                               what it read is answered
//   GET  api/events             Server-Sent Events (opt-progress, tol-progress, sens-progress,
//                               update-progress of requests made over HTTP;
//                               close-requested); a comment at connect and every 15 s
//   GET  api/shell-info         {"version","windowed","reportUrl","commandSocket"}
//   POST api/dialog/open        {"filters":[{"name","extensions"}]} -> {"path": text|null}
//   POST api/dialog/save        same + "defaultPath"
//   POST api/window/<op>        see WindowHost::window_op; answers its JSON result
//   GET  api/storage            {key: text, ...}
//   POST api/storage            {"key": k, "value": text|null} -> {"ok": true};
//                               bad key 400, over 16 MiB in all 413; with
//                               "expected", {"ok": false, "value"} when the key
//                               holds something else (see storage_request.hpp)
// Dialog and window endpoints answer 409 when there is no window.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/command_runner.hpp"
#include "shell/event_hub.hpp"
#include "shell/page_storage.hpp"
#include "shell/receive_pace.hpp"
#include "shell/request_memory.hpp"
#include "shell/window_host.hpp"

namespace kestrum {

class AnswerFlusher;
class ConnectionGate;
class InvokeSocket;
class GuardedHttpServer;
struct Connection;

struct ServerConfig {
  std::uint16_t port = 0;  // 0: any free port
  std::optional<std::string> report_url;
  std::filesystem::path storage_file;
  CommandLookup lookup = find_command;
  bool log_commands = false;  // names of the commands run, to stderr
  // What the bodies of all requests read and not yet answered may take
  // together (see RequestMemory): twice the largest body, so one request at
  // the limit leaves the page room. A smaller bound lowers the largest body
  // to it.
  std::size_t held_body_bytes = std::size_t{1} << 30;
  // The least pace of a body or socket message once begun (see ReceivePace):
  // a client that trickles below it is closed. A body is counted in the
  // bound as its bytes arrive, never at its announced size; one request
  // holds at most the largest body, half the bound.
  std::chrono::milliseconds receive_window = ReceivePace::kWindow;
  std::size_t min_receive_bytes = ReceivePace::kMinBytes;
  // How long a body of announced length waits, unread, for the bound to
  // promise its room (and its arguments'), in arrival order, before it is
  // refused (413 over HTTP; a socket closes with 1013). Once promised, its
  // room is never taken by others; a body that trickles is closed and gives
  // its promise back.
  std::chrono::milliseconds admission_wait = RequestMemory::kAdmissionWait;
  // The program ends right after stop(): once the saves begun before it are
  // written (at most kSaveGrace), remove the temporary file of any save still
  // running and refuse later saves.
  bool settle_saves_on_stop = false;
};

class LoopbackServer {
 public:
  // The largest request body (see ServerConfig for all of them together).
  static constexpr std::size_t kMaxBodyBytes = std::size_t{512} << 20;
  // Worker threads by kind of request, so that no kind can take them all:
  // page files, shell info, dialogs and window calls; the page store (as
  // many again: its slow readers never hold the page's files); commands that
  // wait for the command thread; task commands; event streams (one more than
  // streams may be open, so a new stream can close the oldest).
  static constexpr std::size_t kPageThreads = 8;
  static constexpr std::size_t kCommandThreads = 16;
  // Task commands wait here for the runner: more than may run at once, so
  // a new request reaches the runner, which makes room for it.
  static constexpr std::size_t kTaskThreads = 2 * CommandRunner::kTaskThreads;
  static constexpr std::size_t kStreamThreads = EventHub::kMaxStreams + 2;
  static constexpr std::size_t kMaxSockets = 8;
  // An evicted socket keeps its thread while it answers what it read (the
  // socket idle longest may have requests in hand): twice as many threads as
  // sockets, so those that replace it are served meanwhile.
  static constexpr std::size_t kSocketThreads = 2 * kMaxSockets + 1;
  // At the stop: how long the saves begun before it (and those still coming
  // in meanwhile) may take to be read, written and answered: sixteen saves of
  // 64 MiB on a loaded machine take well under it; and how long the answers
  // being written then have to leave.
  static constexpr std::chrono::seconds kSaveGrace{60};
  static constexpr std::chrono::seconds kAnswerGrace{2};
  // How long an evicted socket waits for the answers of what it read; the
  // page sends again what is not answered by then.
  static constexpr std::chrono::milliseconds kEvictionGrace{2000};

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
  const RequestMemory& request_memory() const { return memory_; }
  CommandRunner& runner() { return *runner_; }

 private:
  void install_routes();
  // The largest body a request may have: at most what they may all hold.
  std::size_t max_body() const { return std::min(kMaxBodyBytes, memory_.limit()); }
  ReceivePace receive_pace() const { return ReceivePace(config_.receive_window, config_.min_receive_bytes); }
  // A connection whose request head is complete: served on its lane.
  void dispatch(Connection connection);
  void serve(Connection connection);
  // Ends a request served over HTTP once its answer has left (or failed):
  // the connection goes back to the gate when kept, else closes.
  void finish_serving(int fd, bool keep, bool unread, bool stream_lane, std::string pending);
  void serve_socket(Connection connection);
  void invoke_from_socket(const std::shared_ptr<InvokeSocket>& socket, const std::shared_ptr<Requester>& requester,
                          std::string message, RequestMemory::Hold held);
  WorkQueue& lane_for(std::string_view target);
  bool is_save(std::string_view target) const;
  std::shared_ptr<void> count_save(std::string_view target);
  static bool room_to_read(RequestMemory::Hold* share, std::size_t body_bytes);
  ArgumentsRoom arguments_room(RequestMemory::Hold* share, std::size_t reserved) const;
  void evict_idle_longest_socket();  // with serving_mutex_ held
  void finish_evicted(InvokeSocket& socket, Requester& requester);
  void finish_reading_stopped(InvokeSocket& socket, Requester& requester, std::uint16_t close_code);

  ServerConfig config_;
  RequestMemory memory_;  // outlives every request that holds a share
  std::string token_;
  std::uint16_t port_ = 0;
  EventHub events_;
  std::unique_ptr<CommandRunner> runner_;
  PageStorage storage_;
  WindowHost* window_ = nullptr;
  std::unique_ptr<GuardedHttpServer> http_;
  std::unique_ptr<WorkQueue> pages_, storage_lane_, commands_, tasks_, streams_, sockets_;
  std::unique_ptr<AnswerFlusher> flusher_;  // the rest of answers read slowly
  std::unique_ptr<ConnectionGate> gate_;
  std::mutex serving_mutex_;
  std::vector<int> serving_;  // sockets of the requests being served
  std::size_t answering_ = 0;  // HTTP requests being served, event streams aside
  std::condition_variable answered_;
  std::vector<std::shared_ptr<InvokeSocket>> invoke_sockets_;  // open WebSockets, oldest first
  std::atomic<bool> stopping_{false};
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
