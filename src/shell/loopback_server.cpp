#include "shell/loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "files/file_commands.hpp"
#include "kestrum/version.hpp"
#include "lumic/unicode_upper.hpp"
#include "shell/answer_flusher.hpp"
#include "shell/connection_gate.hpp"
#include "shell/embedded_page.hpp"
#include "shell/invoke_socket.hpp"
#include "shell/request_guard.hpp"
#include "shell/storage_request.hpp"
#include "shell/token.hpp"

namespace kestrum {
namespace {

using httplib::Request;
using httplib::Response;

constexpr const char* kJson = "application/json";
constexpr auto kKeepAliveComment = std::chrono::seconds(15);
constexpr int kReadTimeoutMs = 5'000;
constexpr int kWriteTimeoutMs = 5'000;
// The first room of a body read as it comes; it doubles from there.
constexpr std::size_t kFirstBodyRoom = 1 << 20;

void address_of(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

// One connection as the HTTP library reads and writes it: first the bytes the
// gate already read, then the socket. Reads ahead in blocks; what is left
// after a request goes back to the gate with the connection. Given a
// flusher, the rest of an answer the socket takes no more of is kept for it
// (while it has room) instead of being waited for here.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::string pending, ReceivePace pace, AnswerFlusher* flusher)
      : fd_(fd), buffer_(std::move(pending)), pace_(pace), flusher_(flusher) {}

  bool is_readable() const override {
    return offset_ < buffer_.size() || wait_for(fd_, POLLIN, kReadTimeoutMs);
  }
  bool is_writable() const override { return !unsent_.empty() || wait_for(fd_, POLLOUT, kWriteTimeoutMs); }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ == buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
      if (size >= kReadAhead) return receive(ptr, size);  // large reads go straight in
      buffer_.resize(kReadAhead);
      const ssize_t n = receive(buffer_.data(), buffer_.size());
      buffer_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n <= 0) return n;
    }
    const std::size_t n = std::min(size, buffer_.size() - offset_);
    std::memcpy(ptr, buffer_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!unsent_.empty()) {  // what follows kept bytes is kept after them
      unsent_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (size > 0 && flusher_ != nullptr && flusher_->reserve(size)) {
        unsent_.assign(ptr, size);
        reserved_ = size;
        return static_cast<ssize_t>(size);
      }
      if (!wait_for(fd_, POLLOUT, kWriteTimeoutMs)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) address_of(address, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) address_of(address, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // The bytes read but not consumed by the request just served.
  std::string take_pending() { return buffer_.substr(offset_); }
  // The answer's bytes kept for the flusher, and the room reserved for them.
  std::string take_unsent() { return std::exchange(unsent_, {}); }
  std::size_t reserved() const { return reserved_; }

 private:
  static constexpr std::size_t kReadAhead = 64 * 1024;

  // Fails when the client stalls or keeps below the least pace.
  ssize_t receive(char* ptr, std::size_t size) {
    for (;;) {
      if (!pace_.keeping_up()) return -1;
      const ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) {
        pace_.note(static_cast<std::size_t>(n));
        return n;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      const int wait = pace_.wait_ms(kReadTimeoutMs);
      if (!wait_for(fd_, POLLIN, wait) && wait == kReadTimeoutMs) return -1;
    }
  }

  int fd_;
  std::string buffer_;
  std::size_t offset_ = 0;
  ReceivePace pace_;
  AnswerFlusher* flusher_;
  std::string unsent_;
  std::size_t reserved_ = 0;
};

// The library's accept loop hands each socket to the gate at once (on the
// accepting thread: admitting never blocks) instead of to a thread of its own.
class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

std::string_view content_type_of(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "json") return "application/json";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "ttf") return "font/ttf";
  if (ext == "webp") return "image/webp";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "wasm") return "application/wasm";
  if (ext == "txt" || ext == "md") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Error texts may hold bytes of a request path that are not UTF-8.
std::string error_body(std::string_view text) {
  Json body = Json::object();
  body["error"] = std::string(text);
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void answer_error(Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(error_body(text), kJson);
}

void answer_json(Response& res, const Json& value) {
  res.status = 200;
  res.set_content(value.dump(-1, ' ', false, Json::error_handler_t::replace), kJson);
}

std::optional<std::string_view> header(const Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  // Lives as long as the request: get_header_value returns a copy, so look it up.
  const auto it = req.headers.find(name);
  return std::string_view(it->second);
}

std::vector<FileFilter> read_filters(const Json& body) {
  std::vector<FileFilter> filters;
  const auto it = body.find("filters");
  if (it == body.end() || !it->is_array()) return filters;
  for (const Json& entry : *it) {
    if (!entry.is_object()) continue;
    FileFilter filter;
    if (auto name = entry.find("name"); name != entry.end() && name->is_string()) {
      filter.name = name->get<std::string>();
    }
    if (auto exts = entry.find("extensions"); exts != entry.end() && exts->is_array()) {
      for (const Json& ext : *exts) {
        if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
      }
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// The argument object of a shell endpoint, or the 400 that refuses it.
std::optional<Json> endpoint_arguments(const Request& req, Response& res, std::string_view what) {
  BodyFault fault = BodyFault::none;
  auto body = parse_arguments(req.body, &fault);
  if (!body) {
    answer_error(res, 400, "invalid args for " + std::string(what) + ": " +
                               std::string(body_fault_text(fault)));
  }
  return body;
}

// Set while serving a request whose body the server left unread: refused
// before its body was read, or sent to no route. The rest of that body would
// be taken for the next request on the connection, so the connection ends
// with the answer.
thread_local bool body_left_unread = false;
// Set once a route has read the body itself (it is then not in the request).
thread_local bool body_taken = false;

// The socket of the request this thread serves, and the share of the request
// memory its body holds.
thread_local int serving_fd = -1;
thread_local RequestMemory::Hold* serving_share = nullptr;

// True once the peer has closed its side or the connection failed: nobody
// waits for the answer any more. (A client that only ends its sending side
// counts as gone too; it still gets the answer of the stopped run.)
bool peer_gone(int fd) {
  pollfd polled{fd, POLLRDHUP, 0};
  return ::poll(&polled, 1, 0) > 0 && (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The Content-Length of a request (the gate has checked it), 0 without one.
std::size_t announced_length(const Request& req) {
  const std::string text = req.get_header_value("Content-Length");
  std::size_t length = 0;
  std::from_chars(text.data(), text.data() + text.size(), length);
  return length;
}

bool declares_body(const Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

std::string as_utf8(std::string_view text) {
  return lumic::is_valid_utf8(text) ? std::string(text) : lumic::lossy_utf8(text);
}

Json path_answer(const std::optional<std::string>& path) {
  Json out = Json::object();
  out["path"] = path ? Json(*path) : Json(nullptr);
  return out;
}

}  // namespace

// The library's server with the gate in front: connections reach it with
// their request head already read and checked.
class GuardedHttpServer final : public httplib::Server {
 public:
  std::function<void(int)> on_accept;

  // The library listens with a backlog of 5: a burst of connections (a page
  // loading, or a client flooding us) would have its handshakes dropped and
  // retried only after a second. Linux lets a second listen() widen it.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

  // Serves one request of the connection; false when the connection is done.
  bool serve_request(httplib::Stream& stream, bool& connection_closed) {
    return process_request(stream, false, connection_closed, nullptr);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    on_accept(sock);
    return true;
  }
};

std::optional<std::string> checked_report_url(const char* configured) {
  if (configured == nullptr) return std::nullopt;
  const std::string url = configured;
  if (url.rfind("https://", 0) == 0 && url.size() > 8) return url;
  if (url.rfind("http://", 0) != 0) return std::nullopt;
  // Plain http only to this machine: the host part ends at ':', '/', '?' or '#'.
  const std::string rest = url.substr(7);
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.rfind(host, 0) == 0 &&
        (rest.size() == host.size() || std::string_view(":/?#").find(rest[host.size()]) !=
                                           std::string_view::npos)) {
      return url;
    }
  }
  return std::nullopt;
}

LoopbackServer::LoopbackServer(ServerConfig config)
    : config_(std::move(config)),
      memory_(config_.held_body_bytes),
      token_(make_token()),
      runner_(std::make_unique<CommandRunner>(events_, config_.lookup)),
      storage_(config_.storage_file),
      http_(std::make_unique<GuardedHttpServer>()),
      pages_(std::make_unique<WorkQueue>(kPageThreads)),
      storage_lane_(std::make_unique<WorkQueue>(kPageThreads)),
      commands_(std::make_unique<WorkQueue>(kCommandThreads)),
      tasks_(std::make_unique<WorkQueue>(kTaskThreads)),
      streams_(std::make_unique<WorkQueue>(kStreamThreads)),
      sockets_(std::make_unique<WorkQueue>(kSocketThreads)),
      flusher_(std::make_unique<AnswerFlusher>(std::chrono::milliseconds(kWriteTimeoutMs))),
      gate_(std::make_unique<ConnectionGate>(
          token_, max_body(), memory_, [this](Connection c) { dispatch(std::move(c)); }, ConnectionGate::kIdleTimeout,
          [this](std::string_view target) { return count_save(target); }, config_.admission_wait)) {
  make_accepted_sockets_cloexec();
  runner_->log_commands(config_.log_commands);
}

LoopbackServer::~LoopbackServer() {
  stop();
  if (listener_.joinable()) listener_.join();
  // The flusher and the workers end first: a connection they hand back meets
  // a stopped gate, which closes it.
  flusher_.reset();
  for (auto* lane : {&pages_, &storage_lane_, &commands_, &tasks_, &streams_, &sockets_}) lane->reset();
  gate_.reset();
}

WorkQueue& LoopbackServer::lane_for(std::string_view target) {
  std::string_view path = target.substr(std::min(target.size(), token_.size() + 2));
  path = path.substr(0, path.find('?'));
  constexpr std::string_view invoke = "api/invoke/";
  if (path.rfind(invoke, 0) == 0) {
    const Command* command = config_.lookup(path.substr(invoke.size()));
    return command != nullptr && command->runs == Runs::task ? *tasks_ : *commands_;
  }
  if (path == "api/events") return *streams_;
  if (path == "api/socket") return *sockets_;
  if (path == "api/storage") return *storage_lane_;
  return *pages_;
}

// A save counts as arriving from its head on until it is answered (while it
// waits for room too), so that the exit waits for its body, its writing and
// its answer.
std::shared_ptr<void> LoopbackServer::count_save(std::string_view target) {
  if (!is_save(target)) return nullptr;
  return std::make_shared<CommandRunner::Arrival>(*runner_);
}

bool LoopbackServer::is_save(std::string_view target) const {
  std::string_view path = target.substr(std::min(target.size(), token_.size() + 2));
  path = path.substr(0, path.find('?'));
  constexpr std::string_view invoke = "api/invoke/";
  if (path.rfind(invoke, 0) != 0) return false;
  const Command* command = config_.lookup(path.substr(invoke.size()));
  return command != nullptr && command->always_completes;
}

void LoopbackServer::dispatch(Connection connection) {
  const int fd = connection.fd;
  WorkQueue& lane = lane_for(connection.target);
  const bool socket = &lane == sockets_.get();
  auto counted = std::make_shared<std::shared_ptr<void>>(std::move(connection.counted));
  auto job = [this, socket, counted, shared = std::make_shared<Connection>(std::move(connection))] {
    if (socket) {
      serve_socket(std::move(*shared));
    } else {
      serve(std::move(*shared));
    }
    counted->reset();
  };
  if (!lane.post(std::move(job))) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

void LoopbackServer::serve(Connection connection) {
  const int fd = connection.fd;
  // An event stream stays open for the page's life: it is no request to wait for.
  const bool stream_lane = &lane_for(connection.target) == streams_.get();
  {
    std::lock_guard lock(serving_mutex_);
    if (!stopping_) serving_.push_back(fd);
    if (!stream_lane) ++answering_;
  }
  bool keep = false;
  bool unread = false;
  ReceivePace pace = receive_pace();
  {
    // A body of announced length has a deadline by its length (the gate saw
    // the whole head, and refused a length it could not read).
    const std::string_view pending = connection.pending;
    const auto length = head_header(pending.substr(0, pending.find("\r\n\r\n")), "Content-Length");
    std::size_t bytes = 0;
    if (length && std::from_chars(length->data(), length->data() + length->size(), bytes).ec == std::errc{}) {
      pace.expect(bytes);
    }
  }
  // An event stream's writes wait for the client: they come one at a time.
  ConnectionStream stream(fd, std::move(connection.pending), pace, stream_lane ? nullptr : flusher_.get());
  if (!stopping_) {
    // Page files and storage allocate too: their memory goes back at the
    // next quiet spell as the commands' does.
    std::optional<IdleTrimmer::Busy> busy;
    if (!stream_lane) busy.emplace(runner_->trimmer());
    bool closed = false;
    body_left_unread = false;
    body_taken = false;
    serving_fd = fd;
    serving_share = &connection.body;
    try {
      keep = http_->serve_request(stream, closed) && !closed;
    } catch (const std::exception& e) {  // last resort: this connection ends, the thread serves on
      std::cerr << "kestrum: connection closed after an internal error: " << e.what() << std::endl;
    }
    unread = body_left_unread;
  }
  std::string unsent = stream.take_unsent();
  if (unsent.empty()) {
    finish_serving(fd, keep, unread, stream_lane, stream.take_pending());
    return;
  }
  // The client reads slowly: the flusher sends the rest, and this thread
  // serves the next request. Once sent, the connection ends as it would have
  // here (its unread body drained on its lane: that waits for the client).
  WorkQueue* lane = &lane_for(connection.target);
  flusher_->add(fd, std::move(unsent), stream.reserved(),
                [this, fd, keep, unread, lane, pending = stream.take_pending()](bool sent) mutable {
                  auto finish = [this, fd, keep = keep && sent, unread, pending = std::move(pending)]() mutable {
                    finish_serving(fd, keep, unread, false, std::move(pending));
                  };
                  auto shared = std::make_shared<decltype(finish)>(std::move(finish));
                  if (!unread || !lane->post([shared] { (*shared)(); })) (*shared)();
                });
}

void LoopbackServer::finish_serving(int fd, bool keep, bool unread, bool stream_lane, std::string pending) {
  {
    std::lock_guard lock(serving_mutex_);
    std::erase(serving_, fd);
    keep = keep && !unread && !stopping_;
    if (!stream_lane) --answering_;
  }
  answered_.notify_all();
  if (keep) {
    gate_->resume(Connection{fd, std::move(pending), {}, {}});
    return;
  }
  if (unread) {
    // Closing with unread bytes would reset the connection, and the client
    // could lose the answer: end our side, then drop what still comes.
    ::shutdown(fd, SHUT_WR);
    char sink[16384];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until && wait_for(fd, POLLIN, 200) &&
           ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void LoopbackServer::serve_socket(Connection connection) {
  const int fd = connection.fd;
  const std::size_t head_end = connection.pending.find("\r\n\r\n");  // the gate saw the whole head
  const std::string_view head = std::string_view(connection.pending).substr(0, head_end);
  const std::string_view target = connection.target;
  const RequestFacts facts{head.substr(0, head.find(' ')), target.substr(0, target.find('?')),
                           head_header(head, "Host").value_or(""), head_header(head, "Origin"),
                           head_header(head, "Sec-Fetch-Site")};
  // A browser always names the page's origin when it opens a WebSocket; none
  // is accepted without it, since no cross-origin check protects a socket.
  const bool allowed = facts.origin.has_value() && guard_request(facts, token_, port_).has_value();
  const std::optional<std::string> accepted = allowed ? websocket_handshake(head) : std::nullopt;
  const std::string_view answer = accepted ? std::string_view(*accepted)
                                  : allowed ? std::string_view("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                                            : std::string_view("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  bool open = accepted.has_value() &&
              ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
  if (!accepted) (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Answers still being computed hold the socket; the last one closes it
  // once its writer has ended.
  auto arrival = [this]() -> std::shared_ptr<void> { return std::make_shared<CommandRunner::Arrival>(*runner_); };
  // A message too large ever to be held is refused on its head, unread.
  const std::size_t max_message = std::min(max_body(), memory_.largest_request_body());
  std::shared_ptr<InvokeSocket> socket(new InvokeSocket(fd, max_message, memory_, arrival, receive_pace(),
                                                        config_.admission_wait),
                                       [](InvokeSocket* s) {
    const int descriptor = s->fd();
    delete s;
    ::close(descriptor);
  });
  {
    std::lock_guard lock(serving_mutex_);
    open = open && !stopping_;
    if (open) {
      serving_.push_back(fd);
      invoke_sockets_.push_back(socket);
      if (invoke_sockets_.size() > kMaxSockets) evict_idle_longest_socket();
    }
  }
  if (!open) {
    ::shutdown(fd, SHUT_RDWR);
    return;  // the socket's owner closes the descriptor
  }
  // The page's long runs end with its socket: nobody would read their answers.
  const auto requester = std::make_shared<Requester>();
  socket->run(connection.pending.substr(head_end + 4),
              [this, &socket, &requester](std::string message, RequestMemory::Hold held) {
                invoke_from_socket(socket, requester, std::move(message), std::move(held));
              });
  if (socket->evicted()) {
    finish_evicted(*socket, *requester);
  } else if (socket->out_of_memory()) {
    finish_reading_stopped(*socket, *requester, InvokeSocket::kTryAgainLater);
  } else if (socket->too_large()) {
    finish_reading_stopped(*socket, *requester, InvokeSocket::kMessageTooBig);
  }
  requester->leave();
  // What is queued (the answer to a close frame, answers already computed)
  // leaves first; a peer that has gone fails it at once.
  socket->wait_written(std::chrono::steady_clock::now() + std::chrono::milliseconds(InvokeSocket::kIoTimeoutMs));
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(serving_mutex_);
  std::erase(serving_, fd);
  std::erase(invoke_sockets_, socket);
}

// The socket idle longest gives way: the one whose last read or write is the
// oldest, whether or not it has a request in hand. (A busy page has none
// between an answer and its next request; counted as idle then, the busiest
// pages were the first to go.)
void LoopbackServer::evict_idle_longest_socket() {
  std::shared_ptr<InvokeSocket> chosen;
  for (auto it = invoke_sockets_.begin(); it + 1 != invoke_sockets_.end(); ++it) {  // never the newest
    const auto& candidate = *it;
    if (candidate->evicted()) return;  // one is already giving way
    if (!chosen || candidate->last_active() < chosen->last_active()) chosen = candidate;
  }
  if (chosen) chosen->evict();
}

namespace {

// After the close frame: what the page still sends is read and dropped until
// it closes too (a socket closed with unread bytes is reset, and the page
// could lose the close frame), or it is silent for `silence`, or `limit` passes.
void drain_until_closed(int fd, std::chrono::milliseconds silence, std::chrono::seconds limit) {
  char sink[65536];
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && wait_for(fd, POLLIN, static_cast<int>(silence.count())) &&
         ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

// An evicted socket answers what it read within its grace, then closes with
// 1013 and waits for the page's close, so no answer is lost to a reset. What
// it has not answered by then the page sends again on its next socket: those
// requests are stopped or not run (saves aside), never answered as stopped.
void LoopbackServer::finish_evicted(InvokeSocket& socket, Requester& requester) {
  socket.wait_answers(kEvictionGrace);
  socket.close_after_answers(InvokeSocket::kTryAgainLater);
  requester.leave();
  drain_until_closed(socket.fd(), std::chrono::seconds(1), std::chrono::seconds(2));
}

// A socket that stopped reading at a message (the request memory had no room
// for it in time, or it is too large ever to be held) answers everything it
// read, however long that takes (nothing it accepted is given up), then
// closes with `close_code`: 1013, and the page sends the rest again later;
// 1009, and the page refuses the first request it has no answer for (the one
// the socket stopped at) and sends the rest again. The message it stopped at
// may be hundreds of megabytes still coming.
void LoopbackServer::finish_reading_stopped(InvokeSocket& socket, Requester& requester, std::uint16_t close_code) {
  while (!socket.wait_answers(std::chrono::milliseconds(200))) {
    if (peer_gone(socket.fd())) requester.leave();
  }
  socket.close_after_answers(close_code);
  drain_until_closed(socket.fd(), std::chrono::seconds(1), std::chrono::seconds(10));
}

void LoopbackServer::invoke_from_socket(const std::shared_ptr<InvokeSocket>& socket,
                                        const std::shared_ptr<Requester>& requester, std::string message,
                                        RequestMemory::Hold held) {
  const auto parts = split_invoke_message(message);
  if (!parts) return;  // not from the page
  // Read here, on the socket's own thread, so the commands of one page run in
  // the order it sent them. The thread that computed the answer only queues
  // it: the socket's writer sends it, so a page that reads slowly holds its
  // own socket alone.
  // A text frame must hold UTF-8 (a browser drops the socket otherwise): the
  // id and an error text naming the command are sent back as the page wrote
  // them only when they are. Answers come from the JSON writer, which
  // refuses what is not.
  // Its progress events go on the socket too, ahead of the answer.
  std::string id = as_utf8(parts->id);
  auto events = std::make_shared<SocketEvents>(socket, id);
  socket->answer_pending();
  // The message's share of the request memory goes when its answer has.
  auto share = std::make_shared<RequestMemory::Hold>(std::move(held));
  if (!room_to_read(share.get(), parts->body.size())) {
    socket->send_text(id + " 400\n" + busy_text(memory_.limit()));
    socket->answer_sent();
    return;
  }
  runner_->submit(parts->name, parts->body, [socket, id = std::move(id), share](Reply reply) {
    if (!reply.ok) reply.text = as_utf8(reply.text);
    std::string answer;
    answer.reserve(id.size() + 5 + reply.text.size());
    answer.append(id).append(reply.ok ? " 200\n" : " 400\n").append(reply.text);
    socket->send_text(std::move(answer));
    socket->answer_sent();
  }, requester, std::move(events), arguments_room(share.get(), parts->body.size()));
}

// The arguments read from a body are counted in the request memory beside
// it, in the request's share, until the request is answered: room of the
// body's size is taken before they are read (so reading them never takes
// the memory past the bound), and set to what they take once read (the
// body's promise holds it), when what was promised and not used goes back.
bool LoopbackServer::room_to_read(RequestMemory::Hold* share, std::size_t body_bytes) {
  return share == nullptr || share->resize(share->bytes() + body_bytes);
}

ArgumentsRoom LoopbackServer::arguments_room(RequestMemory::Hold* share, std::size_t reserved) const {
  return [share, reserved, limit = memory_.limit()](std::size_t bytes) -> std::optional<std::string> {
    if (share == nullptr) return std::nullopt;
    const bool room = share->resize(share->bytes() - std::min(reserved, share->bytes()) + bytes);
    share->end_promise();
    if (room) return std::nullopt;
    return busy_text(limit);
  };
}

std::string LoopbackServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + token_ + "/";
}

void LoopbackServer::start() {
  auto& http = *http_;
  http.new_task_queue = [] { return new InlineQueue; };
  http.on_accept = [this](int fd) { gate_->admit(fd); };
  http.set_payload_max_length(max_body());
  http.set_keep_alive_max_count(100'000);
  http.set_tcp_nodelay(true);
  http.set_socket_options([](int fd) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  });
  http.set_default_headers({{"Referrer-Policy", "no-referrer"},
                            {"X-Content-Type-Options", "nosniff"},
                            {"Cache-Control", "no-store"}});
  install_routes();

  int bound = 0;
  if (config_.port == 0) {
    bound = http.bind_to_any_port("127.0.0.1");
  } else {
    bound = http.bind_to_port("127.0.0.1", config_.port) ? config_.port : -1;
  }
  if (bound <= 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(config_.port));
  }
  port_ = static_cast<std::uint16_t>(bound);
  http.widen_backlog();
  listener_ = std::thread([this] { http_->listen_after_bind(); });
}

void LoopbackServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  events_.close();
  // Saves read before the stop are written and answered; everything else is
  // answered without running.
  const auto deadline = std::chrono::steady_clock::now() + kSaveGrace;
  runner_->finish_for_exit(deadline);
  runner_->shut_down();
  if (config_.settle_saves_on_stop) {
    settle_saves_for_exit(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
  }
  http_->stop();
  gate_->stop();
  {
    // The answers being written leave before the connections close.
    const auto until = std::chrono::steady_clock::now() + kAnswerGrace;
    std::vector<std::shared_ptr<InvokeSocket>> sockets;
    {
      std::unique_lock lock(serving_mutex_);
      answered_.wait_until(lock, until, [&] { return answering_ == 0; });
      sockets = invoke_sockets_;
    }
    for (const auto& socket : sockets) socket->wait_written(until);
  }
  {
    // Requests being served end at their next read or write.
    std::lock_guard lock(serving_mutex_);
    stopping_ = true;
    for (const int fd : serving_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto* lane : {&pages_, &storage_lane_, &commands_, &tasks_, &streams_, &sockets_}) (*lane)->shut_down();
}

void LoopbackServer::install_routes() {
  auto& http = *http_;

  http.set_pre_routing_handler([this](const Request& req, Response& res) {
    const RequestFacts facts{req.method, req.path, header(req, "Host").value_or(""),
                             header(req, "Origin"), header(req, "Sec-Fetch-Site")};
    if (!guard_request(facts, token_, port_)) {
      res.status = 403;
      res.set_content("Forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http.set_post_routing_handler([](const Request& req, Response& res) {
    if (declares_body(req) && req.body.empty() && !body_taken) {
      body_left_unread = true;
      res.set_header("Connection", "close");
    }
  });

  const auto invoke = [this](const Request& req, Response& res, std::string body) {
    const std::size_t body_bytes = body.size();
    if (!room_to_read(serving_share, body_bytes)) return answer_error(res, 413, busy_text(memory_.limit()));
    const Reply reply = runner_->invoke(req.matches[1].str(), std::move(body), [fd = serving_fd] { return peer_gone(fd); },
                                        arguments_room(serving_share, body_bytes));
    if (reply.ok) {
      res.status = 200;
      res.set_content(reply.text, kJson);
    } else {
      answer_error(res, 400, reply.text);
    }
  };
  // The body is counted in the request memory as it comes: its room grows
  // by doubling (up to its announced size), each step taken from the bound
  // before it is made, so a client announcing much and sending little holds
  // little. Past the room the bound has, 413.
  http.Post(R"(/[^/]+/api/invoke/([^/]*))",
            [this, invoke](const Request& req, Response& res, const httplib::ContentReader& content) {
              const std::size_t announced = std::min(announced_length(req), max_body());
              std::string body;
              bool room = true;
              body_taken = content([&](const char* data, std::size_t size) {
                if (body.size() + size > body.capacity()) {
                  std::size_t wanted = std::max({body.size() + size, 2 * body.capacity(), kFirstBodyRoom});
                  if (announced >= body.size() + size) wanted = std::min(wanted, announced);
                  room = serving_share != nullptr && serving_share->resize(std::max(serving_share->bytes(), wanted));
                  if (!room) return false;
                  body.reserve(wanted);
                }
                body.append(data, size);
                return true;
              });
              if (!room || !body_taken) {
                // Past the room the bound has, or cut short (a stall, or below the least pace).
                body_left_unread = true;
                res.set_header("Connection", "close");
                if (!room) return answer_error(res, 413, busy_text(memory_.limit()));
                return answer_error(res, 408, "the request body stopped or came too slowly");
              }
              invoke(req, res, std::move(body));
            });
  http.Post(R"(/[^/]+/api/invoke/([^/]*))", [invoke](const Request& req, Response& res) { invoke(req, res, req.body); });

  http.Get(R"(/[^/]+/api/events)", [this](const Request&, Response& res) {
    auto stream = events_.subscribe();
    auto greeted = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream, greeted](std::size_t, httplib::DataSink& sink) {
          if (!*greeted) {
            *greeted = true;
            static constexpr std::string_view hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          if (stream->closed()) {
            sink.done();
            return true;
          }
          std::string text = stream->take(kKeepAliveComment);
          if (text.empty()) text = stream->closed() ? "" : ": keep-alive\n\n";
          if (text.empty()) {
            sink.done();
            return true;
          }
          return sink.write(text.data(), text.size());
        },
        [this, stream](bool) { events_.unsubscribe(stream); });
  });

  http.Get(R"(/[^/]+/api/shell-info)", [this](const Request&, Response& res) {
    Json info = Json::object();
    info["version"] = std::string(kVersion);
    info["windowed"] = window_ != nullptr;
    info["reportUrl"] = config_.report_url ? Json(*config_.report_url) : Json(nullptr);
    info["commandSocket"] = true;
    answer_json(res, info);
  });

  http.Post(R"(/[^/]+/api/dialog/(open|save))", [this](const Request& req, Response& res) {
    if (window_ == nullptr) return answer_error(res, 409, "no window");
    const auto body = endpoint_arguments(req, res, "dialog");
    if (!body) return;
    const auto filters = read_filters(*body);
    if (req.matches[1] == "open") return answer_json(res, path_answer(window_->open_dialog(filters)));
    std::optional<std::string> default_path;
    if (auto it = body->find("defaultPath"); it != body->end() && it->is_string()) {
      default_path = it->get<std::string>();
    }
    answer_json(res, path_answer(window_->save_dialog(filters, default_path)));
  });

  http.Post(R"(/[^/]+/api/window/([a-z-]+))", [this](const Request& req, Response& res) {
    if (window_ == nullptr) return answer_error(res, 409, "no window");
    const auto body = endpoint_arguments(req, res, "window");
    if (!body) return;
    try {
      answer_json(res, window_->window_op(req.matches[1].str(), *body));
    } catch (const std::invalid_argument& e) {
      answer_error(res, 400, e.what());
    }
  });

  http.Get(R"(/[^/]+/api/storage)", [this](const Request&, Response& res) {
    res.status = 200;
    res.set_content(*storage_.items_text(), kJson);
  });

  http.Post(R"(/[^/]+/api/storage)", [this](const Request& req, Response& res) {
    BodyFault fault = BodyFault::none;
    const auto body = parse_arguments(req.body, &fault);
    if (fault == BodyFault::too_deep) {
      return answer_error(res, 400, "invalid args for storage: " + std::string(body_fault_text(fault)));
    }
    const StorageAnswer answer = change_storage(storage_, body ? &*body : nullptr);
    res.status = answer.status;
    res.set_content(answer.body, kJson);
  });

  // Page files last: every other GET under the token.
  http.Get(R"(/[^/]+/(.*))", [](const Request& req, Response& res) {
    std::string path = req.matches[1].str();
    if (path.empty()) path = "index.html";
    const EmbeddedFile* file = find_embedded_file(path);
    if (file == nullptr) {
      res.status = 404;
      res.set_content("Not Found", "text/plain");
      return;
    }
    res.set_header("Content-Security-Policy", "script-src 'self'");
    res.set_content(std::string(file->bytes), std::string(content_type_of(path)));
  });
}

}  // namespace kestrum
