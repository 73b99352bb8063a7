#include "server/websocket_session.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <iostream>

#include "server/invoke_message.hpp"

namespace kestrum {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using websocket::close_code;

// Each handshake, the opening and the closing, within this: a page on a
// loaded machine may take seconds to send what it began or to read our
// close, and closing the connection on it before would reset it, losing the
// close frame that tells the page to send its requests again.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

// The events of one request sent on its socket, ahead of its answer.
class SocketEvents final : public EventSink {
 public:
  SocketEvents(std::shared_ptr<WebSocketSession> socket, std::string id)
      : socket_(std::move(socket)), id_(std::move(id)) {}
  void emit(std::string_view event, const Json& payload) override {
    socket_->send_from_any_thread({}, socket_event_message(id_, event, payload));
  }

 private:
  std::shared_ptr<WebSocketSession> socket_;
  std::string id_;
};

}  // namespace

WebSocketSession::WebSocketSession(beast::tcp_stream stream, ServerContext& context)
    : context_(context),
      ws_(CheckedStream(std::move(stream))),
      into_message_(std::in_place, message_),
      timer_(ws_.get_executor()),
      last_active_(Clock::now().time_since_epoch().count()) {}

template <class F>
void WebSocketSession::guarded(F&& step) {
  try {
    step();
  } catch (const std::exception& e) {  // this socket ends (1011); the server serves on
    std::cerr << "kestrum: command socket closed after an internal error: " << e.what() << std::endl;
    try {
      in_hand_ = 0;
      if (phase_ != Phase::open) return finish();
      stop_reading(close_code::internal_error, std::nullopt);
    } catch (...) {
      finish();
      close_now();
    }
  }
}

void WebSocketSession::start(std::string opening, std::string after) {
  // The library reads what came after the opening from its own buffer.
  received_faulty_ = !ws_.next_layer().check(after);
  received_ = std::move(opening) + after;
  context_.sessions.add(shared_from_this());
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
  ws_.read_message_max(context_.limits.largest_request);
  ws_.auto_fragment(false);
  ws_.async_accept(net::buffer(received_), [self = shared_from_this()](beast::error_code ec) {
    self->guarded([&] { self->on_accept(ec); });
  });
}

void WebSocketSession::close_now() {
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

std::optional<SlotHolder::Clock::time_point> WebSocketSession::message_since() const {
  const auto since = message_since_.load();
  if (since == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(since));
}

SlotHolder::Clock::time_point WebSocketSession::last_active() const {
  return Clock::time_point(Clock::duration(last_active_.load()));
}

void WebSocketSession::touch() { last_active_ = Clock::now().time_since_epoch().count(); }

void WebSocketSession::evict() {
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    self->guarded([&] { self->stop_reading(close_code::try_again_later, kEvictionGrace); });
  });
}

void WebSocketSession::on_accept(beast::error_code ec) {
  received_ = {};
  if (ec) return finish();
  phase_ = Phase::open;
  if (received_faulty_) return refuse_framing();
  touch();
  // The socket is counted (and one gives way) before its first message is read.
  context_.sockets.open(shared_from_this());
  read_next();
}

void WebSocketSession::read_next() {
  if (reading_ || reservation_ || (phase_ != Phase::open && phase_ != Phase::closing)) return;
  if (phase_ == Phase::open) {
    // A page that does not take its answers is not read until it does.
    if (unread_bytes_ > context_.limits.unread_answers) return;
    if (!hold_) hold_ = std::make_shared<RequestBudget::Hold>(context_.budget.empty());
    // Room for what the next read may bring is taken before it.
    const std::size_t wanted = message_.size() + Limits::kReadStep;
    if (!hold_->resize(wanted)) return wait_for_room(wanted - hold_->bytes());
    if (message_since_ != 0 && beast::get_lowest_layer(ws_).socket().available() == 0) hold_->waiting_for_peer();
  }
  reading_ = true;
  ws_.async_read_some(*into_message_, Limits::kReadStep, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->guarded([&] { self->on_read(ec); });
  });
}

// No room in the bound for what comes next: it waits, unread, for its turn.
// Refused (nothing moved while it waited), what it read is answered and it
// closes with 1013: the page sends the rest again.
void WebSocketSession::wait_for_room(std::size_t bytes) {
  reservation_ = context_.budget.reserve(bytes, [self = shared_from_this()] {
    net::post(self->ws_.get_executor(), [self] { self->guarded([&] { self->on_room(); }); });
  });
  if (reservation_->state() == RequestBudget::Reservation::State::granted) on_room();
}

void WebSocketSession::on_room() {
  if (!reservation_ || reservation_->state() == RequestBudget::Reservation::State::waiting) return;
  const auto reservation = std::exchange(reservation_, nullptr);
  if (phase_ != Phase::open) return;
  auto granted = reservation->take();
  if (!granted) return stop_reading(close_code::try_again_later, std::nullopt);
  hold_->merge(std::move(*granted));
  resume();
}

void WebSocketSession::resume() {
  if (message_done_) return hand_on();
  read_next();
}

void WebSocketSession::on_read(beast::error_code ec) {
  reading_ = false;
  if (hold_) hold_->peer_moved();
  if (ec == boost::system::errc::protocol_error) return refuse_framing();
  // Closed by the page, gone, or a message too large (the library has
  // answered that with its close code).
  if (ec) return finish();
  touch();
  if (phase_ != Phase::open) {  // giving way: what still comes is dropped
    drop_message();
    return read_next();
  }
  if (message_since_ == 0) {
    message_since_ = Clock::now().time_since_epoch().count();
    arrival_.emplace(context_.runner.arrivals());
    hold_->on_give_way([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        net::post(self->ws_.get_executor(), [self] {
          self->guarded([&] { self->stop_reading(close_code::try_again_later, std::nullopt); });
        });
      }
    });
    // A message in one frame announces its length: its whole room (its text
    // and the arguments read from it) is asked for before the rest is read,
    // so that messages half read never hold the bound between them.
    const auto start = ws_.next_layer().take_message_start();
    if (start && start->whole) {
      const std::size_t room = Limits::request_room(start->length);
      if (room > hold_->bytes()) {
        message_done_ = ws_.is_message_done();
        return wait_for_room(room);
      }
    }
  }
  if (!ws_.is_message_done()) return read_next();
  message_done_ = true;
  hand_on();
}

// A whole message goes to the runner once the bound has room for the
// arguments read from it too.
void WebSocketSession::hand_on() {
  const auto parts = split_invoke_message(message_);  // none: not from the page, dropped
  if (!parts) {
    drop_message();
    return read_next();
  }
  const std::size_t room = message_.size() + 2 * parts->body.size();
  if (!hold_->resize(room)) return wait_for_room(room - hold_->bytes());
  const std::string id = as_utf8(parts->id);
  const std::string name(parts->name);
  const std::size_t from = static_cast<std::size_t>(parts->body.data() - message_.data());
  auto owed = std::make_shared<Outstanding::Token>(context_.answers_owed);
  auto self = shared_from_this();
  ++in_hand_;
  // Submitted here, on the socket's strand, so the commands of one page run
  // in the order it sent them.
  context_.runner.submit(
      name, ArgumentText(std::exchange(message_, {}), from),
      [self, id, owed, hold = hold_](Reply reply) {
        if (!reply.ok) reply.text = as_utf8(reply.text);
        self->send_from_any_thread(socket_answer_head(id, reply.ok), std::move(reply.text), hold, owed);
      },
      requester_, std::make_shared<SocketEvents>(self, id), std::make_shared<RequestShare>(hold_, context_.budget));
  drop_message();
  read_next();
}

void WebSocketSession::drop_message() {
  message_done_ = false;
  if (!reading_) {  // else a read is filling the text: it is dropped when the read ends
    message_ = {};
    into_message_.emplace(message_);
  }
  hold_.reset();
  reservation_.reset();
  arrival_.reset();
  message_since_ = 0;
}

void WebSocketSession::send_from_any_thread(std::string head, std::string text,
                                            std::shared_ptr<RequestBudget::Hold> hold,
                                            std::shared_ptr<Outstanding::Token> owed) {
  net::post(ws_.get_executor(), [self = shared_from_this(), outgoing = Outgoing{std::move(head), std::move(text),
                                                                               std::move(hold), std::move(owed)}]() mutable {
    self->guarded([&] {
      if (outgoing.owed && self->in_hand_ > 0) --self->in_hand_;
      self->send(std::move(outgoing));
    });
  });
}

void WebSocketSession::send(Outgoing outgoing) {
  if (phase_ != Phase::open && phase_ != Phase::closing) return close_when_answered();
  if (outgoing.hold) {
    // The answer takes its request's room until the page has taken it; a
    // page that never does gives way when others need the room.
    outgoing.hold->force(outgoing.size());
    outgoing.hold->on_give_way([weak = weak_from_this()] {
      if (auto self = weak.lock()) net::post(self->ws_.get_executor(), [self] { self->finish(); });
    });
  }
  unread_bytes_ += outgoing.size();
  outgoing_.push_back(std::move(outgoing));
  if (!writing_) write_next();
}

void WebSocketSession::write_next() {
  if (outgoing_.empty()) {
    read_next();  // when it waited for the page to take its answers
    return close_when_answered();
  }
  writing_ = true;
  if (outgoing_.front().hold) outgoing_.front().hold->waiting_for_peer();
  ws_.text(true);
  const std::array<net::const_buffer, 2> message{net::buffer(outgoing_.front().head),
                                                 net::buffer(outgoing_.front().text)};
  ws_.async_write(message, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->guarded([&] { self->on_written(ec); });
  });
}

void WebSocketSession::on_written(beast::error_code ec) {
  writing_ = false;
  if (outgoing_.front().hold) outgoing_.front().hold->peer_moved();
  unread_bytes_ -= outgoing_.front().size();
  outgoing_.pop_front();
  if (phase_ == Phase::failing) return refuse_framing();
  if (ec) return finish();
  touch();
  write_next();
}

void WebSocketSession::stop_reading(std::uint16_t code, std::optional<std::chrono::milliseconds> grace) {
  if (phase_ != Phase::open) return;
  phase_ = Phase::closing;
  close_code_ = code;
  drop_message();
  context_.sockets.close(this);
  if (grace) {
    timer_.expires_after(*grace);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->guarded([&] {
        // Not answered by then: the page sends them again; their runs stop.
        self->requester_->leave();
        self->in_hand_ = 0;
        self->close_when_answered();
      });
    });
  }
  close_when_answered();
  read_next();  // the page's own close is still read
}

void WebSocketSession::close_when_answered() {
  if (phase_ != Phase::closing || writing_ || !outgoing_.empty() || in_hand_ > 0) return;
  phase_ = Phase::close_sent;
  ws_.async_close(websocket::close_reason(close_code_), [self = shared_from_this()](beast::error_code) {
    self->guarded([&] { self->finish(); });
  });
}

// The library's stream is failed: the close frame goes out by hand, once a
// write in progress has ended.
void WebSocketSession::refuse_framing() {
  if (phase_ == Phase::close_sent || phase_ == Phase::closed) return finish();
  phase_ = Phase::failing;
  if (writing_) return;
  static constexpr unsigned char kProtocolError[] = {0x88, 0x02, 0x03, 0xEA};  // 1002
  net::async_write(beast::get_lowest_layer(ws_), net::buffer(kProtocolError),
                   [self = shared_from_this()](beast::error_code, std::size_t) { self->finish(); });
}

void WebSocketSession::finish() {
  if (phase_ == Phase::closed) return;
  phase_ = Phase::closed;
  requester_->leave();
  timer_.cancel();
  drop_message();
  // A write in progress still uses the message at the front.
  outgoing_.erase(outgoing_.begin() + (writing_ && !outgoing_.empty() ? 1 : 0), outgoing_.end());
  context_.sockets.close(this);
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
}

}  // namespace kestrum
