#pragma once
// One HTTP connection, request after request, asynchronously on the
// connection's strand: a head (refused with 403 as soon as its request line
// lacks the token), its checks, its body within the request budget, the
// request handed to where it runs, and its answer written. A WebSocket
// upgrade or an event stream continues in a session of its own.
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/routes.hpp"
#include "server/server_context.hpp"
#include "server/target.hpp"

namespace kestrum {

class HttpSession final : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // A body whose bytes stop this long is given up.
  static constexpr std::chrono::seconds kBodyStall{60};

  HttpSession(Socket socket, ServerContext& context);
  void start();
  void close_now() override;

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  using Clock = std::chrono::steady_clock;
  enum class Phase {
    idle,        // between requests: closed when nothing comes within the head deadline
    head,        // its head: whole within the deadline from its first byte
    body,        // its body, within its room
    giving_way,  // its body kept others waiting: refused once the read in progress ends
    in_hand,     // read whole, handed on: its answer is owed
    answering,   // its answer is being written
    draining,    // refused with bytes unread: they are read and dropped before the close
    handed_off,  // a command socket or an event stream took the connection
    closed,
  };

  void wait_for_request();
  void read_request_line();
  void on_request_line();
  void on_head(boost::beast::error_code ec);
  // Whether the head's framing and guards let it go on; refuses it otherwise.
  bool head_allowed();
  void begin_body();
  void wait_for_room(std::size_t bytes);
  void on_room();
  void read_body();
  void on_body_bytes(boost::beast::error_code ec);
  void give_way();
  void hand_on();
  void invoke();
  // Answers from the blocking pool (page store, dialogs, window calls).
  void answer_from_blocking(std::function<Answer()> make, bool store_change);
  void watch_requester();
  void answer(Answer answer);
  void on_written(boost::beast::error_code ec);
  // Answers and closes; `unread` when bytes of the request may still come.
  void refuse(Answer answer, bool unread = true);
  void drain();
  void drain_more(Clock::time_point until);
  void close();
  template <class F>
  void guarded(F&& step);

  ServerContext& context_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  Phase phase_ = Phase::idle;
  // The request in hand: its target, its parser, its share of the budget
  // (held until its answer is written), and what keeps it counted.
  std::string method_;
  RequestTarget target_;
  std::optional<Parser> parser_;
  std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)> on_chunk_;
  std::shared_ptr<RequestBudget::Hold> hold_;
  std::shared_ptr<RequestBudget::Reservation> reservation_;
  std::optional<Outstanding::Token> arrival_;  // a save: the exit waits for it
  Outstanding::Token owed_;
  std::shared_ptr<Requester> requester_;
  bool keep_alive_ = true;
  bool drain_after_ = false;
  boost::beast::http::response<boost::beast::http::string_body> response_;
};

}  // namespace kestrum
