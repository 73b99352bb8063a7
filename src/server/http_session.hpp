#pragma once
// One HTTP connection: reads each request head (refusing a target without the
// token as soon as its request line is in), checks it, reads its body within
// the request memory, hands it to where it runs, and writes the answer, all
// asynchronously on the connection's strand. A WebSocket upgrade or an event
// stream continues in a session of its own.
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/request_target.hpp"
#include "server/routes.hpp"
#include "server/server_context.hpp"

namespace kestrum {

class HttpSession final : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // A request head must be complete within this (and a connection with
  // nothing in flight is closed after it); a body whose bytes stop this long
  // is given up.
  static constexpr std::chrono::seconds kHeadDeadline{30};
  static constexpr std::chrono::seconds kBodyStall{60};
  static constexpr std::size_t kMaxHeadBytes = 64 * 1024;

  HttpSession(Socket socket, ServerContext& context);
  void start();
  void close_now() override;

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  using Clock = std::chrono::steady_clock;

  void read_head();
  void on_head_bytes(boost::beast::error_code ec, std::size_t bytes);
  // Answers or goes on once the buffer holds a request line or a whole head;
  // false while more is needed.
  bool examine_buffer();
  void on_head(std::size_t head_size);
  void route(const RequestTarget& target, std::size_t head_size);
  void begin_body();
  void wait_for_room();
  void on_room_tick(boost::beast::error_code ec);
  bool take_room();
  void read_body();
  void on_body_bytes(boost::beast::error_code ec, std::size_t bytes);
  void give_way();
  void on_body();
  void invoke();
  void answer(Answer answer);
  void on_written(boost::beast::error_code ec);
  // Refuses the request; `unread` when bytes of it may still come.
  void refuse(Answer answer, bool unread = true);
  void watch_requester();
  void drain();
  void drain_more();
  void close();
  // Counts the request's answer as owed until it is written or dropped (see LoopbackServer::stop).
  void owe_answer();
  void settle_answer();
  template <class F>
  void guarded(F&& step);

  ServerContext& context_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  RequestTarget target_;
  // The request in hand: its body, its share of the request memory, its
  // place in the order for room, and what keeps a save counted until answered.
  std::string body_;
  std::string chunk_;
  std::shared_ptr<RequestMemory::Hold> share_;
  std::shared_ptr<RequestMemory::Turn> turn_;
  SlowHolders::Ticket holding_;
  std::shared_ptr<void> counted_;
  std::shared_ptr<Requester> requester_;
  boost::asio::steady_timer room_timer_;
  Clock::time_point room_deadline_{};
  bool waiting_room_ = false;
  bool close_after_ = false;
  bool unread_ = false;
  bool handed_off_ = false;
  bool closed_ = false;
  bool reading_body_ = false;
  bool giving_way_ = false;
  bool due_ = false;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  Clock::time_point drain_until_{};
};

}  // namespace kestrum
