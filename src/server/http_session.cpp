#include "server/http_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <iostream>
#include <sstream>

#include "server/event_stream_session.hpp"
#include "server/guard.hpp"
#include "server/websocket_session.hpp"

namespace kestrum {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto kMaxDrain = std::chrono::seconds(10);
constexpr auto kDrainSilence = std::chrono::seconds(1);
constexpr std::size_t kFirstRead = 4096;

std::string_view text_of(const beast::string_view& text) { return {text.data(), text.size()}; }

template <class Name>
std::optional<std::string_view> field(const http::request_header<>& head, Name name) {
  const auto it = head.find(name);
  if (it == head.end()) return std::nullopt;
  return text_of(it->value());
}

const Answer kBadRequest{400, "text/plain", "Bad Request"};

// The answer to a read that ended in a fault of the request's bytes; none
// for a fault of the connection (gone, or silent past its deadline), which
// closes it without a word.
std::optional<Answer> refusal_of(const beast::error_code& ec, std::size_t largest, bool head) {
  if (head && (ec == http::error::header_limit || ec == http::error::buffer_overflow)) {
    return error_answer(431, "request head too large");
  }
  if (ec == http::error::body_limit) return error_answer(413, too_large_text(largest));
  if (ec.category() == make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream) {
    return kBadRequest;
  }
  return std::nullopt;
}

bool repeats_a_guarded_header(const http::request_header<>& head) {
  for (const http::field name : {http::field::host, http::field::origin, http::field::content_length}) {
    if (head.count(name) > 1) return true;
  }
  return head.count("Sec-Fetch-Site") > 1;
}

// The status that refuses the request's transfer codings, or 0 when they
// are none or plain chunks: chunked must come last and once, and no other
// coding is understood.
int transfer_coding_refusal(const http::request_header<>& head) {
  std::vector<std::string_view> codings;
  for (auto [line, end] = head.equal_range(http::field::transfer_encoding); line != end; ++line) {
    for (const auto coding : http::token_list(line->value())) codings.push_back(text_of(coding));
  }
  if (codings.empty()) return 0;
  const auto is_chunked = [](std::string_view coding) { return beast::iequals(beast::string_view(coding.data(), coding.size()), "chunked"); };
  if (!is_chunked(codings.back()) || std::count_if(codings.begin(), codings.end(), is_chunked) > 1) return 400;
  return codings.size() > 1 ? 501 : 0;
}

}  // namespace

HttpSession::HttpSession(Socket socket, ServerContext& context)
    : context_(context), stream_(std::move(socket)), buffer_(Limits::kHeadBytes) {}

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
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->guarded([&] { self->wait_for_request(); }); });
}

void HttpSession::close_now() {
  if (phase_ == Phase::handed_off) return;
  beast::error_code ignored;
  stream_.socket().close(ignored);
}

// ---- the head ---------------------------------------------------------------------

void HttpSession::wait_for_request() {
  phase_ = Phase::idle;
  parser_.reset();
  method_.clear();
  target_ = {};
  keep_alive_ = true;
  drain_after_ = false;
  if (buffer_.size() > 0) return read_request_line();
  stream_.expires_after(context_.config.head_deadline);
  stream_.async_read_some(buffer_.prepare(kFirstRead), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->guarded([&] {
      if (ec) return self->close();  // gone, or silent past the deadline
      self->buffer_.commit(n);
      self->read_request_line();
    });
  });
}

// The deadline of a head runs from its first byte; what comes after does
// not move it.
void HttpSession::read_request_line() {
  phase_ = Phase::head;
  stream_.expires_after(context_.config.head_deadline);
  on_request_line();
}

void HttpSession::on_request_line() {
  const std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  const std::size_t end = bytes.find("\r\n");
  if (end == std::string_view::npos) {
    if (buffer_.size() >= buffer_.max_size()) return refuse(*refusal_of(http::error::header_limit, 0, true));
    const std::size_t room = std::min(kFirstRead, buffer_.max_size() - buffer_.size());
    return stream_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->guarded([&] {
        if (ec) return self->close();  // gone, or its head did not come in time: no answer
        self->buffer_.commit(n);
        self->on_request_line();
      });
    });
  }
  // "<method> <target> <version>": a target without the token is refused
  // before the rest of the head is read.
  const std::string_view line = bytes.substr(0, end);
  const std::size_t space = line.find(' ');
  const std::size_t second = space == std::string_view::npos ? space : line.find(' ', space + 1);
  if (second == std::string_view::npos) return refuse(kBadRequest);
  method_ = line.substr(0, space);
  auto target = read_target(method_, line.substr(space + 1, second - space - 1), context_.token);
  if (!target) return refuse(forbidden_answer());
  target_ = std::move(*target);
  parser_.emplace();
  parser_->header_limit(Limits::kHeadBytes);
  parser_->body_limit(context_.limits.largest_request);
  on_chunk_ = [](std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
    if (extensions.size() > Limits::kChunkLine) ec = http::error::bad_chunk_extension;
  };
  parser_->on_chunk_header(on_chunk_);
  http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->guarded([&] { self->on_head(ec); });
  });
}

void HttpSession::on_head(beast::error_code ec) {
  if (ec) {
    auto refusal = refusal_of(ec, context_.limits.largest_request, true);
    return refusal ? refuse(std::move(*refusal)) : close();
  }
  stream_.expires_never();
  if (!head_allowed()) return;
  const auto& head = parser_->get();
  const bool upgrade_or_stream = target_.route == Route::socket || target_.route == Route::events;
  if (upgrade_or_stream && method_ != "GET") target_ = {};  // no such resource without a body
  if (target_.route == Route::socket) {
    // A browser always names the page's origin when it opens a WebSocket;
    // none is accepted without it, since no cross-origin check protects a socket.
    if (!field(head, http::field::origin)) return refuse(forbidden_answer());
    if (!beast::websocket::is_upgrade(head)) return refuse(kBadRequest);
    // The socket reads its opening anew, with whatever came after it.
    phase_ = Phase::handed_off;
    std::ostringstream opening;
    opening << head;
    return std::make_shared<WebSocketSession>(std::move(stream_), context_)
        ->start(opening.str(), beast::buffers_to_string(buffer_.data()));
  }
  if (target_.route == Route::events) {
    phase_ = Phase::handed_off;
    return std::make_shared<EventStreamSession>(std::move(stream_), context_)->start();
  }
  if (target_.route == Route::invoke && context_.is_save(target_.name)) arrival_.emplace(context_.runner.arrivals());
  if (parser_->is_done()) return hand_on();
  begin_body();
}

bool HttpSession::head_allowed() {
  const auto& head = parser_->get();
  const bool body_follows = parser_->content_length().value_or(0) > 0 || parser_->chunked();
  if (repeats_a_guarded_header(head)) {
    refuse(error_answer(400, "a Host, Origin, Sec-Fetch-Site or Content-Length header is repeated"));
    return false;
  }
  if (const int status = transfer_coding_refusal(head)) {
    refuse(status == 501 ? Answer{501, "text/plain", "Not Implemented"} : kBadRequest);
    return false;
  }
  const RequestFacts facts{method_, field(head, http::field::host).value_or(""), field(head, http::field::origin),
                           field(head, "Sec-Fetch-Site")};
  if (!guard_allows(facts, context_.port)) {
    refuse(forbidden_answer(), body_follows);
    return false;
  }
  return true;
}

// ---- the body ---------------------------------------------------------------------

// A body of announced length is read once the budget promises its room and
// its arguments', in the order the heads came; one sent in chunks takes
// room as its bytes come, pausing while there is none.
void HttpSession::begin_body() {
  phase_ = Phase::body;
  hold_ = std::make_shared<RequestBudget::Hold>(context_.budget.empty());
  hold_->on_give_way([weak = weak_from_this()] {
    if (auto self = weak.lock()) net::post(self->stream_.get_executor(), [self] { self->guarded([&] { self->give_way(); }); });
  });
  if (const auto length = parser_->content_length()) return wait_for_room(Limits::request_room(*length));
  read_body();
}

// The session lives while it waits: its reservation holds it.
void HttpSession::wait_for_room(std::size_t bytes) {
  reservation_ = context_.budget.reserve(bytes, [self = shared_from_this()] {
    net::post(self->stream_.get_executor(), [self] { self->guarded([&] { self->on_room(); }); });
  });
  if (reservation_->state() == RequestBudget::Reservation::State::granted) on_room();
}

void HttpSession::on_room() {
  if (!reservation_ || reservation_->state() == RequestBudget::Reservation::State::waiting) return;
  const auto reservation = std::exchange(reservation_, nullptr);
  if (phase_ != Phase::body && phase_ != Phase::in_hand) return;
  auto granted = reservation->take();
  if (!granted) return refuse(error_answer(413, busy_text(context_.budget.bound())));
  hold_->merge(std::move(*granted));
  if (parser_->is_done()) return hand_on();
  read_body();
}

void HttpSession::read_body() {
  if (parser_->is_done()) return hand_on();
  if (!parser_->content_length()) {
    // Chunks: room for what the next read may bring is taken before it.
    const std::size_t wanted = parser_->get().body().size() + Limits::kReadStep + buffer_.capacity();
    if (!hold_->resize(wanted)) return wait_for_room(wanted - hold_->bytes());
  }
  // Only the peer's own pace counts against it: not the bytes the kernel
  // already holds for us.
  if (stream_.socket().available() == 0) hold_->waiting_for_peer();
  stream_.expires_after(kBodyStall);
  http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->guarded([&] { self->on_body_bytes(ec); });
  });
}

void HttpSession::on_body_bytes(beast::error_code ec) {
  hold_->peer_moved();
  if (phase_ == Phase::closed) return;
  if (phase_ == Phase::giving_way) {
    return refuse(error_answer(408, "the request body came too slowly while other requests waited for room"));
  }
  if (ec == beast::error::timeout) return refuse(error_answer(408, "the request body stopped coming"));
  if (ec) {
    auto refusal = refusal_of(ec, context_.limits.largest_request, false);
    return refusal ? refuse(std::move(*refusal)) : close();
  }
  if (parser_->content_length()) hold_->resize(parser_->get().body().size());  // within its promise
  read_body();
}

// Another request needs room and this body's sender has kept it waiting longest.
void HttpSession::give_way() {
  if (phase_ != Phase::body) return;
  phase_ = Phase::giving_way;
  stream_.socket().cancel();  // the read ends at once, and the refusal follows
}

// ---- the request, handed on --------------------------------------------------------

void HttpSession::hand_on() {
  phase_ = Phase::in_hand;
  stream_.expires_never();
  // A body sent in chunks has room for its arguments once it is whole.
  const std::size_t room = Limits::request_room(parser_->get().body().size());
  if (hold_ && !parser_->content_length() && !hold_->resize(room)) return wait_for_room(room - hold_->bytes());
  if (target_.route == Route::invoke) return invoke();
  auto self = shared_from_this();
  std::string body = std::move(parser_->get().body());
  switch (target_.route) {
    case Route::page_file:
      return answer(page_file_answer(target_.name));
    case Route::shell_info:
      return answer(shell_info_answer(context_.config.report_url, context_.window != nullptr,
                                      context_.limits.largest_request));
    case Route::storage:
      if (method_ != "POST") return answer_from_blocking([self] { return storage_items_answer(self->context_.storage); }, false);
      // Answered within the store's wait from now, however many changes wait
      // for a thread before it: the stop waits no longer for them.
      return answer_from_blocking([self, body = std::move(body), by = Clock::now() + PageStorage::kChangeWait] {
        return storage_change_answer(self->context_.storage, body, by);
      }, true);
    case Route::dialog:
      return answer_from_blocking(
          [self, body = std::move(body)] { return dialog_answer(self->context_.window, self->target_.name, body); },
          false);
    case Route::window:
      return answer_from_blocking(
          [self, body = std::move(body)] { return window_answer(self->context_.window, self->target_.name, body); },
          false);
    default:
      return answer(not_found_answer());
  }
}

void HttpSession::invoke() {
  if (!hold_) hold_ = std::make_shared<RequestBudget::Hold>(context_.budget.empty());
  requester_ = std::make_shared<Requester>();
  watch_requester();
  owed_ = Outstanding::Token(context_.answers_owed);
  auto self = shared_from_this();
  context_.runner.submit(
      target_.name, ArgumentText(std::move(parser_->get().body())),
      [self](Reply reply) {
        net::post(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
          self->guarded([&] { self->answer(command_answer(std::move(reply))); });
        });
      },
      requester_, nullptr, std::make_shared<RequestShare>(hold_, context_.budget));
  arrival_.reset();  // the runner holds it now
}

void HttpSession::answer_from_blocking(std::function<Answer()> make, bool store_change) {
  owed_ = Outstanding::Token(context_.answers_owed);
  auto change = store_change ? std::make_shared<Outstanding::Token>(context_.store_changes) : nullptr;
  const bool posted = context_.blocking.post([self = shared_from_this(), make = std::move(make), change] {
    Answer answer = make();
    if (change) change->release();
    net::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
      self->guarded([&] { self->answer(std::move(answer)); });
    });
  });
  if (!posted) answer(error_answer(503, "the program is closing"));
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
        if (self->requester_ == requester && self->phase_ == Phase::in_hand) self->watch_requester();
        return;
      case PeerState::sent_more:
        return;
    }
  });
}

// ---- the answer -------------------------------------------------------------------

void HttpSession::answer(Answer answer) {
  if (phase_ == Phase::closed) return;
  phase_ = Phase::answering;
  response_ = {};
  response_.version(11);
  response_.result(static_cast<unsigned>(answer.status));
  response_.set(http::field::content_type, answer.content_type);
  response_.set("Referrer-Policy", "no-referrer");
  response_.set("X-Content-Type-Options", "nosniff");
  response_.set(http::field::cache_control, "no-store");
  for (const auto& [name, value] : answer.headers) response_.set(name, value);
  keep_alive_ = keep_alive_ && parser_ && parser_->get().keep_alive();
  response_.keep_alive(keep_alive_);
  response_.body() = std::move(answer.body);
  response_.prepare_payload();
  if (method_ == "HEAD") response_.body().clear();  // its Content-Length stays the body's
  // The answer holds its room until its peer has taken it; a peer that
  // does not gives way when others need the room.
  if (!hold_) hold_ = std::make_shared<RequestBudget::Hold>(context_.budget.empty());
  hold_->force(response_.body().size());
  hold_->on_give_way([weak = weak_from_this()] {
    if (auto self = weak.lock()) net::post(self->stream_.get_executor(), [self] { self->guarded([&] { self->close(); }); });
  });
  hold_->waiting_for_peer();
  stream_.expires_never();
  http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->guarded([&] { self->on_written(ec); });
  });
}

void HttpSession::on_written(beast::error_code ec) {
  response_ = {};
  hold_.reset();
  owed_.release();
  requester_.reset();
  arrival_.reset();
  if (ec || phase_ == Phase::closed) return close();
  if (!keep_alive_ || context_.stopping) return drain_after_ ? drain() : close();
  wait_for_request();
}

void HttpSession::refuse(Answer refusal, bool unread) {
  keep_alive_ = false;
  drain_after_ = unread;
  reservation_.reset();
  answer(std::move(refusal));
}

// Bytes of a refused request may still come: read and dropped after the
// answer, so that closing does not reset the connection and lose the answer.
void HttpSession::drain() {
  phase_ = Phase::draining;
  beast::error_code ignored;
  stream_.socket().shutdown(Socket::shutdown_send, ignored);
  drain_more(Clock::now() + kMaxDrain);
}

void HttpSession::drain_more(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return close();
  buffer_.clear();
  stream_.expires_after(std::min<Clock::duration>(left, kDrainSilence));
  stream_.async_read_some(buffer_.prepare(kFirstRead), [self = shared_from_this(), until](beast::error_code ec, std::size_t) {
    if (ec) return self->close();
    self->drain_more(until);
  });
}

void HttpSession::close() {
  if (phase_ == Phase::closed || phase_ == Phase::handed_off) return;
  phase_ = Phase::closed;
  reservation_.reset();
  hold_.reset();
  owed_.release();
  arrival_.reset();
  beast::error_code ignored;
  stream_.socket().shutdown(Socket::shutdown_both, ignored);
  stream_.close();
}

}  // namespace kestrum
