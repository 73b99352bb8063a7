/*
 * Streams one subscription's events to an HTTP client as chunks of an open-ended response. start()
 * sends the head and a first comment; after each text written, wait_for_events() sends what is
 * queued or sleeps on the timer, which a new event cancels to wake it. A watch on the socket runs
 * beside this, and finish() ends the session. Pending operations hold a shared pointer, so one
 * must own the session before start().
 */
#include "server/event_stream_session.hpp"

#include <boost/asio/post.hpp>

namespace kestrum {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

}  // namespace

EventStreamSession::EventStreamSession(beast::tcp_stream stream, ServerContext& context)
    : context_(context), stream_(std::move(stream)), timer_(stream_.get_executor()) {}

void EventStreamSession::start() {
  context_.sessions.add(shared_from_this());
  events_ = context_.events.subscribe();
  // Held weakly, since the session owns events_ and a strong pointer would form a cycle. The
  // posted cancel runs after the current handler, so an event arriving between take() and
  // async_wait() still finds a wait to cancel.
  events_->on_ready([weak = weak_from_this()] {
    if (auto self = weak.lock()) net::post(self->stream_.get_executor(), [self] { self->timer_.cancel(); });
  });
  head_.version(11);
  head_.result(http::status::ok);
  head_.set(http::field::content_type, "text/event-stream");
  head_.set(http::field::cache_control, "no-store");
  head_.set("Referrer-Policy", "no-referrer");
  head_.set("X-Content-Type-Options", "nosniff");
  head_.chunked(true);
  serializer_.emplace(head_);
  writing_ = true;
  http::async_write_header(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->writing_ = false;
    if (ec) return self->finish();
    self->write_text(": connected\n\n");
  });
  watch_client();
}

void EventStreamSession::close_now() {
  beast::error_code ignored;
  stream_.socket().close(ignored);
}

void EventStreamSession::write_text(std::string text) {
  text_ = std::move(text);
  writing_ = true;
  // The chunk refers to text_ without copying it, so text_ must stay unchanged until the handler
  // runs.
  net::async_write(stream_, http::make_chunk(net::buffer(text_)),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_written(ec); });
}

void EventStreamSession::on_written(beast::error_code ec) {
  writing_ = false;
  if (ec || finished_) return finish();
  wait_for_events();
}

void EventStreamSession::wait_for_events() {
  std::string text = events_->take();
  if (!text.empty()) return write_text(std::move(text));
  // Checked only once take() comes back empty, so events already queued go out before the last
  // chunk.
  if (events_->closed()) {
    writing_ = true;
    return net::async_write(stream_, http::make_chunk_last(),
                            [self = shared_from_this()](beast::error_code, std::size_t) {
                              self->writing_ = false;
                              self->finish();
                            });
  }
  timer_.expires_after(kKeepAliveComment);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->on_wake(!ec); });
}

void EventStreamSession::on_wake(bool timed_out) {
  // A write under way needs no wake: on_written() goes on to take whatever came meanwhile.
  if (finished_ || writing_) return;
  if (timed_out) {
    std::string text = events_->take();
    return write_text(text.empty() ? ": keep-alive\n\n" : std::move(text));
  }
  wait_for_events();
}

// The page's event source sends nothing: a read that ends means it has gone.
void EventStreamSession::watch_client() {
  stream_.socket().async_wait(net::ip::tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    // Something sent after all is left for the close to notice.
    if (ec == net::error::operation_aborted || self->finished_) return;
    const PeerState peer = ec ? PeerState::left : peer_state(self->stream_.socket());
    if (peer == PeerState::left) return self->finish();
    if (peer == PeerState::silent) self->watch_client();
  });
}

void EventStreamSession::finish() {
  if (finished_) return;
  finished_ = true;
  events_->on_ready({});
  context_.events.unsubscribe(events_);
  timer_.cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  // With a write pending, the shutdown above makes it end; closing here is for when none is.
  if (!writing_) stream_.close();
}

}  // namespace kestrum
