#include "server/websocket_session.hpp"

#include <boost/asio/post.hpp>

#include <iostream>

#include "server/invoke_message.hpp"

namespace kestrum {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using websocket::close_code;

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kClosingTimeout = std::chrono::seconds(2);

// The events of one request sent on its socket, ahead of its answer.
class SocketEvents final : public EventSink {
 public:
  SocketEvents(std::shared_ptr<WebSocketSession> socket, std::string id)
      : socket_(std::move(socket)), id_(std::move(id)) {}
  void emit(std::string_view event, const Json& payload) override {
    socket_->send_from_any_thread(socket_event_message(id_, event, payload), false);
  }

 private:
  std::shared_ptr<WebSocketSession> socket_;
  std::string id_;
};

}  // namespace

WebSocketSession::WebSocketSession(beast::tcp_stream stream, ServerContext& context)
    : context_(context),
      ws_(std::move(stream), std::min(context.max_body(), context.memory.largest_request_body())),
      timer_(ws_.get_executor()),
      last_active_(Clock::now().time_since_epoch().count()) {}

template <class F>
void WebSocketSession::guarded(F&& step) {
  try {
    step();
  } catch (const std::exception& e) {  // this socket ends (1011); the server serves on
    std::cerr << "kestrum: command socket closed after an internal error: " << e.what() << std::endl;
    try {
      answers_pending_ = 0;
      stop_reading(close_code::internal_error, std::nullopt);
    } catch (...) {
      finish();
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    }
  }
}

void WebSocketSession::start(std::string received) {
  received_ = std::move(received);
  context_.sessions.add(shared_from_this());
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
  // Frames past the largest message are refused by the watch, unread, once
  // what came before is answered.
  ws_.read_message_max(0);
  ws_.next_layer().on_refused([weak = weak_from_this()](FrameScanner::Verdict verdict) {
    auto self = weak.lock();
    if (!self) return;
    const std::uint16_t code =
        verdict == FrameScanner::Verdict::bad_length ? close_code::protocol_error : close_code::too_big;
    net::post(self->ws_.get_executor(), [self, code] { self->guarded([&] { self->stop_reading(code, std::nullopt); }); });
  }, weak_from_this());
  ws_.auto_fragment(false);
  ws_.async_accept(net::buffer(received_), [self = shared_from_this()](beast::error_code ec) {
    self->guarded([&] { self->on_accept(ec); });
  });
}

void WebSocketSession::close_now() {
  ws_.next_layer().drop_stalled();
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
  // A page that does not answer our close within this is let go.
  ws_.set_option(websocket::stream_base::timeout{kClosingTimeout, websocket::stream_base::none(), false});
  open_ = true;
  touch();
  // The socket is counted (and one gives way) before its first message is read.
  context_.sockets.open(shared_from_this());
  read_next();
}

void WebSocketSession::read_next() {
  if (finished_ || reading_ || waiting_room_) return;
  if (!close_code_) {
    if (!share_) share_ = std::make_shared<RequestMemory::Hold>(context_.memory.empty_share());
    if (!share_->resize(message_.size() + ServerContext::kReadStep)) return wait_for_room();
    room_deadline_.reset();
    holding_.reading();
  }
  reading_ = true;
  ws_.async_read_some(message_, ServerContext::kReadStep, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->guarded([&] { self->on_read(ec); });
  });
}

// No room in the bound for what comes next: it waits, unread, until there is;
// past ServerConfig::admission_wait, what it read is answered and it closes
// with 1013 (the page sends the rest again).
void WebSocketSession::wait_for_room() {
  const auto now = std::chrono::steady_clock::now();
  if (!room_deadline_) room_deadline_ = now + context_.config.admission_wait;
  if (now >= *room_deadline_) return stop_reading(close_code::try_again_later, std::nullopt);
  waiting_room_ = true;
  context_.room_waiters.add([weak = weak_from_this()] {
    if (auto self = weak.lock()) net::post(self->ws_.get_executor(), [self] { self->on_room_tick(); });
  });
  context_.slow_holders.make_room();
  timer_.expires_after(ServerContext::kRoomTick);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec != net::error::operation_aborted) self->on_room_tick();
  });
}

void WebSocketSession::on_room_tick() {
  guarded([&] {
    if (!waiting_room_ || finished_) return;
    waiting_room_ = false;
    timer_.cancel();
    if (message_done_) return hand_on();
    read_next();
  });
}

void WebSocketSession::on_read(beast::error_code ec) {
  reading_ = false;
  holding_.received();
  if (ec) {
    // Closed by the page, gone, or a frame it may not send (the library
    // has answered that with its close code).
    return finish();
  }
  if (finished_) return;
  touch();
  if (close_code_ || !share_) {  // giving way: what still comes is dropped
    message_.clear();
    return read_next();
  }
  if (message_since_ == 0) {
    message_since_ = Clock::now().time_since_epoch().count();
    arriving_ = std::make_shared<CommandRunner::Arrival>(context_.runner);
    holding_ = context_.slow_holders.hold([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        net::post(self->ws_.get_executor(), [self] {
          self->guarded([&] { self->stop_reading(close_code::try_again_later, std::nullopt); });
        });
      }
    });
  }
  share_->resize(message_.size());
  if (!ws_.is_message_done()) return read_next();
  message_done_ = true;
  hand_on();
}

// A whole message goes to the runner once the bound has room for the
// arguments read from it too.
void WebSocketSession::hand_on() {
  const std::string_view text(static_cast<const char*>(message_.data().data()), message_.size());
  const auto parts = split_invoke_message(text);  // none: not from the page, dropped
  if (parts) {
    auto room = reserve_arguments_room(share_, parts->body.size(), context_.memory.limit());
    if (!room) return wait_for_room();
    std::string id = as_utf8(parts->id);
    auto self = shared_from_this();
    // Read here, on the socket's strand, so the commands of one page run in
    // the order it sent them.
    context_.runner.submit(
        parts->name, parts->body,
        [self, id, share = share_](Reply reply) {
          if (!reply.ok) reply.text = as_utf8(reply.text);
          self->send_from_any_thread(socket_answer_message(id, reply.ok, reply.text), true);
        },
        requester_, std::make_shared<SocketEvents>(self, id), std::move(*room));
    // Counted once handed on; its answer, even one given at once, comes by a later post.
    ++answers_pending_;
    ++context_.answers_due;
  }
  room_deadline_.reset();
  drop_message();
  read_next();
}

void WebSocketSession::drop_message() {
  message_done_ = false;
  if (!reading_) {  // else a read is filling the buffer: it is emptied when the read ends
    message_.clear();
    message_.shrink_to_fit();
  }
  share_.reset();
  holding_ = {};
  arriving_.reset();
  message_since_ = 0;
}

void WebSocketSession::send_from_any_thread(std::string text, bool answers) {
  net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text), answers]() mutable {
    self->guarded([&] {
      if (answers && self->answers_pending_ > 0) --self->answers_pending_;
      self->send(std::move(text), answers);
    });
  });
}

void WebSocketSession::send(std::string text, bool answers) {
  if (finished_ || close_sent_ || !open_) {
    if (answers) --context_.answers_due;
    return close_when_answered();
  }
  outgoing_.push_back({std::move(text), answers});
  if (!writing_) write_next();
}

void WebSocketSession::write_next() {
  if (outgoing_.empty()) return close_when_answered();
  writing_ = true;
  ws_.text(true);
  ws_.async_write(net::buffer(outgoing_.front().text), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->guarded([&] { self->on_written(ec); });
  });
}

void WebSocketSession::on_written(beast::error_code ec) {
  writing_ = false;
  if (outgoing_.front().answers) --context_.answers_due;
  outgoing_.pop_front();
  if (ec) return finish();
  touch();
  write_next();
}

void WebSocketSession::stop_reading(std::uint16_t code, std::optional<std::chrono::milliseconds> grace) {
  if (close_code_ || finished_) return;
  close_code_ = code;
  waiting_room_ = false;
  room_deadline_.reset();
  timer_.cancel();
  drop_message();
  context_.sockets.close(this);
  if (grace) {
    timer_.expires_after(*grace);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->guarded([&] {
        // Not answered by then: the page sends them again; their runs stop.
        self->requester_->leave();
        self->answers_pending_ = 0;
        self->close_when_answered();
      });
    });
  }
  if (!open_) return;
  close_when_answered();
  read_next();  // the page's own close is still read
}

void WebSocketSession::close_when_answered() {
  if (!close_code_ || close_sent_ || writing_ || !outgoing_.empty() || answers_pending_ > 0 || finished_) return;
  close_sent_ = true;
  ws_.next_layer().release_after_next_write();
  ws_.async_close(websocket::close_reason(*close_code_), [self = shared_from_this()](beast::error_code) {
    self->guarded([&] { self->finish(); });
  });
}

void WebSocketSession::finish() {
  if (finished_) return;
  finished_ = true;
  requester_->leave();
  timer_.cancel();
  drop_message();
  // A write in progress still uses the message at the front.
  const auto dropped = outgoing_.begin() + (writing_ && !outgoing_.empty() ? 1 : 0);
  for (auto it = dropped; it != outgoing_.end(); ++it) context_.answers_due -= it->answers ? 1 : 0;
  outgoing_.erase(dropped, outgoing_.end());
  context_.sockets.close(this);
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
}

}  // namespace kestrum
