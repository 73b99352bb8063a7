#include "server/http_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <iostream>

#include "server/event_stream_session.hpp"
#include "server/request_guard.hpp"
#include "server/websocket_session.hpp"

namespace kestrum {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto kMaxDrain = std::chrono::seconds(10);
constexpr auto kDrainSilence = std::chrono::seconds(1);

std::string_view text_of(const beast::string_view& text) { return {text.data(), text.size()}; }

template <class Name>
std::optional<std::string_view> field(const http::request_header<>& head, Name name) {
  const auto it = head.find(name);
  if (it == head.end()) return std::nullopt;
  return text_of(it->value());
}

// How many lines of `head` name the header `name` (lower case, with its colon).
std::size_t count_header(std::string_view head, std::string_view name) {
  std::size_t count = 0;
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    const std::string_view line = head.substr(at + 2, name.size());
    count += line.size() == name.size() && std::equal(line.begin(), line.end(), name.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
             });
  }
  return count;
}

bool is_refused_target(std::string_view line, std::string_view token) {
  const std::size_t start = line.find(' ');
  if (start == std::string_view::npos) return true;
  return !has_token_prefix(line.substr(start + 1, line.find(' ', start + 1) - start - 1), token);
}

}  // namespace

HttpSession::HttpSession(Socket socket, ServerContext& context)
    : context_(context), stream_(std::move(socket)), room_timer_(stream_.get_executor()) {}

template <class F>
void HttpSession::guarded(F&& step) {
  try {
    step();
  } catch (const std::exception& e) {  // this connection ends; the server serves on
    std::cerr << "kestrum: connection closed after an internal error: " << e.what() << std::endl;
    close();
  }
}

void HttpSession::start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->guarded([&] { self->read_head(); }); });
}

void HttpSession::close_now() {
  if (handed_off_) return;
  beast::error_code ignored;
  stream_.socket().close(ignored);
}

void HttpSession::read_head() {
  if (examine_buffer()) return;
  stream_.expires_after(kHeadDeadline);
  stream_.async_read_some(buffer_.prepare(16 * 1024),
                          [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                            self->guarded([&] { self->on_head_bytes(ec, bytes); });
                          });
}

void HttpSession::on_head_bytes(beast::error_code ec, std::size_t bytes) {
  if (ec) return close();  // gone, or its head did not come in time: no answer
  buffer_.commit(bytes);
  read_head();
}

bool HttpSession::examine_buffer() {
  const std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  const std::size_t line_end = bytes.find("\r\n");
  if (line_end != std::string_view::npos && is_refused_target(bytes.substr(0, line_end), context_.token)) {
    refuse(forbidden_answer());
    return true;
  }
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end != std::string_view::npos && head_end + 4 <= kMaxHeadBytes) {
    on_head(head_end + 4);
    return true;
  }
  if (bytes.size() >= kMaxHeadBytes) {
    refuse(error_answer(431, "request head too large"));
    return true;
  }
  return false;
}

void HttpSession::on_head(std::size_t head_size) {
  stream_.expires_never();
  parser_.emplace();
  parser_->header_limit(kMaxHeadBytes);
  parser_->body_limit(context_.max_body());
  const std::string_view raw(static_cast<const char*>(buffer_.data().data()), head_size);
  if (count_header(raw, "host:") > 1 || count_header(raw, "content-length:") > 1) {
    return refuse(error_answer(400, "a Host or Content-Length header is repeated"));
  }
  beast::error_code ec;
  parser_->put(net::buffer(raw.data(), raw.size()), ec);
  const auto& head = parser_->get();
  if (ec == http::error::body_limit) {
    return refuse(error_answer(413, "request body too large: the limit is " + std::to_string(context_.max_body()) +
                                        " bytes"));
  }
  if (ec) return refuse({400, "text/plain", "Bad Request"});
  const RequestFacts facts{text_of(head.method_string()), without_query(text_of(head.target())),
                           field(head, http::field::host).value_or(""), field(head, http::field::origin),
                           field(head, "Sec-Fetch-Site")};
  const auto path = guard_request(facts, context_.token, context_.port);
  if (!path) return refuse(forbidden_answer(), parser_->content_length().value_or(0) > 0 || parser_->chunked());
  route(route_of(facts.method, *path), head_size);
}

void HttpSession::route(const RequestTarget& target, std::size_t head_size) {
  target_ = target;
  const auto& head = parser_->get();
  if (target.route == Route::socket) {
    // A browser always names the page's origin when it opens a WebSocket;
    // none is accepted without it, since no cross-origin check protects a socket.
    if (!field(head, http::field::origin)) return refuse(forbidden_answer());
    if (!beast::websocket::is_upgrade(head)) return refuse({400, "text/plain", "Bad Request"});
    std::string received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    handed_off_ = true;
    return std::make_shared<WebSocketSession>(std::move(stream_), context_)->start(std::move(received));
  }
  buffer_.consume(head_size);
  if (target.route == Route::events) {
    handed_off_ = true;
    return std::make_shared<EventStreamSession>(std::move(stream_), context_)->start();
  }
  if (target.route == Route::invoke && context_.is_save(target.name)) {
    counted_ = std::make_shared<CommandRunner::Arrival>(context_.runner);  // the exit waits for it
  }
  if (!parser_->is_done()) return begin_body();
  on_body();
}

// A body of announced length is read once the request memory promises its
// room (and its arguments'), in the order the heads came; one sent in chunks
// takes room as its bytes come, pausing while there is none.
void HttpSession::begin_body() {
  const auto length = parser_->content_length();
  if (length && !context_.memory.can_hold_request(*length)) {
    return refuse(error_answer(413, too_large_to_hold_text(context_.memory.limit())));
  }
  if (length) {
    turn_ = context_.memory.ask(context_.memory.request_room(*length));
    body_.reserve(static_cast<std::size_t>(*length));
  } else {
    share_ = std::make_shared<RequestMemory::Hold>(context_.memory.empty_share());
  }
  room_deadline_ = Clock::now() + context_.config.admission_wait;
  read_body();
}

bool HttpSession::take_room() {
  if (turn_) {
    auto share = context_.memory.collect(*turn_);
    if (!share) return false;
    share_ = std::make_shared<RequestMemory::Hold>(std::move(*share));
    turn_.reset();
  }
  if (!holding_) {
    holding_ = context_.slow_holders.hold([weak = weak_from_this()] {
      if (auto self = weak.lock()) net::post(self->stream_.get_executor(), [self] { self->give_way(); });
    });
  }
  // A promised body grows within its promise; one sent in chunks asks as it comes.
  return parser_->content_length().has_value() || share_->resize(body_.size() + ServerContext::kReadStep);
}

void HttpSession::wait_for_room() {
  waiting_room_ = true;
  context_.room_waiters.add([weak = weak_from_this()] {
    if (auto self = weak.lock()) net::post(self->stream_.get_executor(), [self] { self->on_room_tick({}); });
  });
  context_.slow_holders.make_room();
  room_timer_.expires_after(ServerContext::kRoomTick);
  room_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec != net::error::operation_aborted) self->on_room_tick(ec);
  });
}

void HttpSession::on_room_tick(beast::error_code) {
  guarded([&] {
    if (!waiting_room_ || closed_) return;
    waiting_room_ = false;
    room_timer_.cancel();
    if (take_room()) return read_body();
    if (Clock::now() < room_deadline_) return wait_for_room();
    refuse(error_answer(413, busy_text(context_.memory.limit())));
  });
}

void HttpSession::read_body() {
  if (parser_->is_done()) return on_body();
  if (!take_room()) return wait_for_room();
  chunk_.resize(ServerContext::kReadStep);
  auto& body = parser_->get().body();
  body.data = chunk_.data();
  body.size = chunk_.size();
  body.more = true;
  stream_.expires_after(kBodyStall);
  holding_.reading();
  reading_body_ = true;
  http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->guarded([&] { self->on_body_bytes(ec, n); });
  });
}

void HttpSession::on_body_bytes(beast::error_code ec, std::size_t) {
  reading_body_ = false;
  holding_.received();
  if (closed_) return;
  if (giving_way_) {
    return refuse(error_answer(408, "the request body came too slowly while other requests waited for room"));
  }
  if (ec == http::error::need_buffer) ec = {};
  if (ec == http::error::body_limit) {
    return refuse(error_answer(413, "request body too large: the limit is " + std::to_string(context_.max_body()) +
                                        " bytes"));
  }
  if (ec == beast::error::timeout) return refuse(error_answer(408, "the request body stopped coming"));
  if (ec) return close();
  body_.append(chunk_.data(), chunk_.size() - parser_->get().body().size);
  share_->resize(body_.size());
  read_body();
}

// Another request needs room and this body has kept it waiting longest for its bytes.
void HttpSession::give_way() {
  if (closed_ || !reading_body_) return;
  giving_way_ = true;
  stream_.cancel();  // the read ends at once, and the refusal follows
}

void HttpSession::on_body() {
  holding_ = {};
  stream_.expires_never();
  chunk_ = {};
  auto self = shared_from_this();
  const auto from_blocking = [self](auto make) {
    self->owe_answer();
    const bool posted = self->context_.blocking.post([self, make = std::move(make)] {
      Answer answer = make();
      net::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
        self->guarded([&] { self->answer(std::move(answer)); });
      });
    });
    if (!posted) self->answer(error_answer(503, "the program is closing"));
  };
  switch (target_.route) {
    case Route::invoke: return invoke();
    case Route::page_file: return answer(page_file_answer(target_.name));
    case Route::shell_info:
      return answer(shell_info_answer(context_.config.report_url, context_.window != nullptr));
    case Route::storage:
      if (parser_->get().method() != http::verb::post) return answer(storage_items_answer(context_.storage));
      return from_blocking([self] { return storage_change_answer(self->context_.storage, self->body_); });
    case Route::dialog:
      return from_blocking([self] { return dialog_answer(self->context_.window, self->target_.name, self->body_); });
    case Route::window:
      return from_blocking([self] { return window_answer(self->context_.window, self->target_.name, self->body_); });
    default:
      return answer(not_found_answer());
  }
}

void HttpSession::invoke() {
  if (!share_) share_ = std::make_shared<RequestMemory::Hold>(context_.memory.empty_share());
  auto room = reserve_arguments_room(share_, body_.size(), context_.memory.limit());
  if (!room) return answer(error_answer(413, busy_text(context_.memory.limit())));
  requester_ = std::make_shared<Requester>();
  watch_requester();
  owe_answer();
  auto self = shared_from_this();
  context_.runner.submit(
      target_.name, body_,
      [self](Reply reply) {
        net::post(self->stream_.get_executor(), [self, reply = std::move(reply)] {
          self->guarded([&] { self->answer(command_answer(reply)); });
        });
      },
      requester_, nullptr, std::move(*room));
  body_ = {};
}

// While a command runs: a client that closes (or ends its sending side) has
// left, and its run is asked to stop. A wake with nothing to read is waited
// out again while the command is still owed.
void HttpSession::watch_requester() {
  stream_.socket().async_wait(Socket::wait_read, [self = shared_from_this(), requester = requester_](beast::error_code ec) {
    if (ec) return;
    switch (peer_state(self->stream_.socket())) {
      case PeerState::left:
        return requester->leave();
      case PeerState::silent:
        if (self->requester_ == requester && !self->closed_) self->watch_requester();
        return;
      case PeerState::sent_more:
        return;
    }
  });
}

void HttpSession::answer(Answer answer) {
  if (closed_) return;
  response_ = {};
  response_.version(11);
  response_.result(static_cast<unsigned>(answer.status));
  response_.set(http::field::content_type, answer.content_type);
  response_.set("Referrer-Policy", "no-referrer");
  response_.set("X-Content-Type-Options", "nosniff");
  response_.set(http::field::cache_control, "no-store");
  for (const auto& [name, value] : answer.headers) response_.set(name, value);
  const bool keep = !close_after_ && (!parser_ || parser_->get().keep_alive());
  response_.keep_alive(keep);
  close_after_ = !keep;
  response_.body() = std::move(answer.body);
  response_.prepare_payload();
  stream_.expires_never();
  http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->settle_answer();
    self->guarded([&] { self->on_written(ec); });
  });
}

void HttpSession::on_written(beast::error_code ec) {
  response_ = {};
  share_.reset();
  counted_.reset();
  requester_.reset();
  body_ = {};
  if (ec) return close();
  if (close_after_ || context_.stopping) return unread_ ? drain() : close();
  parser_.reset();
  read_head();
}

// Bytes of a refused request may still come: read and dropped after the
// answer, so that closing does not reset the connection and lose the answer.
void HttpSession::refuse(Answer refusal, bool unread) {
  holding_ = {};
  if (turn_) context_.memory.withdraw(*turn_);
  turn_.reset();
  waiting_room_ = false;
  close_after_ = true;
  unread_ = unread;
  answer(std::move(refusal));
}

void HttpSession::drain() {
  beast::error_code ignored;
  stream_.socket().shutdown(Socket::shutdown_send, ignored);
  drain_until_ = Clock::now() + kMaxDrain;
  drain_more();
}

void HttpSession::drain_more() {
  const auto left = drain_until_ - Clock::now();
  if (left <= Clock::duration::zero()) return close();
  buffer_.consume(buffer_.size());
  stream_.expires_after(std::min<Clock::duration>(left, kDrainSilence));
  stream_.async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->close();
    self->drain_more();
  });
}

void HttpSession::owe_answer() {
  if (!due_) ++context_.answers_due;
  due_ = true;
}

void HttpSession::settle_answer() {
  if (due_) --context_.answers_due;
  due_ = false;
}

void HttpSession::close() {
  if (closed_ || handed_off_) return;
  closed_ = true;
  settle_answer();
  holding_ = {};
  if (turn_) context_.memory.withdraw(*turn_);
  turn_.reset();
  room_timer_.cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(Socket::shutdown_both, ignored);
  stream_.close();
}

}  // namespace kestrum
