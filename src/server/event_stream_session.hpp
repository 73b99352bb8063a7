#pragma once
// One Server-Sent-Events stream of the page: a comment at connect, the hub's
// events as they come, a comment every 15 s while there are none. Written on
// the connection's strand; a slow reader only loses its own oldest events.
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <optional>
#include <string>

#include "server/server_context.hpp"

namespace kestrum {

class EventStreamSession final : public Session, public std::enable_shared_from_this<EventStreamSession> {
 public:
  static constexpr std::chrono::seconds kKeepAliveComment{15};

  EventStreamSession(boost::beast::tcp_stream stream, ServerContext& context);
  void start();
  void close_now() override;

 private:
  void write_text(std::string text);
  void on_written(boost::beast::error_code ec);
  void wait_for_events();
  void on_wake(bool timed_out);
  void watch_client();
  void finish();

  ServerContext& context_;
  boost::beast::tcp_stream stream_;
  std::shared_ptr<EventStream> events_;
  boost::beast::http::response<boost::beast::http::empty_body> head_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::empty_body>> serializer_;
  boost::asio::steady_timer timer_;
  std::string text_;
  bool writing_ = false;
  bool finished_ = false;
};

}  // namespace kestrum
