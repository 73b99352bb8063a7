#pragma once
// One command socket (see invoke_message.hpp): reads each message as it
// comes, within the request budget, hands it to the runner, and writes its
// progress events and answer one at a time on the socket's strand. A page
// that reads slowly holds only its own socket: while the answers it has not
// taken pass their share of the bound, it is not read.
//
// A socket that must give way (evicted for a newer one, refused room, or
// its peer kept others waiting) reads no further message, answers what it
// read, then closes with 1013: the page sends what is unanswered again. An
// evicted one waits for its answers within kEvictionGrace only. The library
// closes a message past the largest request with 1009; a framing fault it
// lets through (see FrameCheck) is closed with 1002.
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "server/frame_check.hpp"
#include "server/server_context.hpp"
#include "server/socket_slots.hpp"

namespace kestrum {

class WebSocketSession final : public Session,
                               public SlotHolder,
                               public std::enable_shared_from_this<WebSocketSession> {
 public:
  // Long enough for the analyses it read to finish on a busy machine: a run
  // cut short is sent again and computed from the start, so a short grace
  // costs the evicted page time and the machine work; longer runs (an
  // optimisation) still stop, so the page may send again soon.
  static constexpr std::chrono::milliseconds kEvictionGrace{10000};

  WebSocketSession(boost::beast::tcp_stream stream, ServerContext& context);
  // `opening`: the opening request, read and checked; `after`: what followed it.
  void start(std::string opening, std::string after);
  void close_now() override;

  std::optional<Clock::time_point> message_since() const override;
  Clock::time_point last_active() const override;
  void evict() override;

  // A message to the page, `head` then `text` (an answer when `owed` is
  // given), from any thread.
  void send_from_any_thread(std::string head, std::string text, std::shared_ptr<RequestBudget::Hold> hold = nullptr,
                            std::shared_ptr<Outstanding::Token> owed = nullptr);

 private:
  enum class Phase {
    opening,    // the handshake
    open,       // reads and answers
    closing,    // reads no further message; closes once what it read is answered
    close_sent,
    failing,    // a framing fault: closes with 1002 once a write in progress ends
    closed,
  };
  struct Outgoing {
    std::string head;
    std::string text;
    std::shared_ptr<RequestBudget::Hold> hold;  // an answer's room, until written
    std::shared_ptr<Outstanding::Token> owed;   // an answer owed, until written
    std::size_t size() const { return head.size() + text.size(); }
  };
  void on_accept(boost::beast::error_code ec);
  // Reads the next part of a message, or the next message.
  void read_next();
  // Asks for `bytes` more room, and lives (its reservation holds it) until
  // it is granted and goes on, or refused and gives way.
  void wait_for_room(std::size_t bytes);
  void on_room();
  void resume();
  void on_read(boost::beast::error_code ec);
  void hand_on();
  void drop_message();
  void send(Outgoing outgoing);
  void write_next();
  void on_written(boost::beast::error_code ec);
  void stop_reading(std::uint16_t code, std::optional<std::chrono::milliseconds> grace);
  void close_when_answered();
  void refuse_framing();
  void finish();
  void touch();
  template <class F>
  void guarded(F&& step);

  ServerContext& context_;
  boost::beast::websocket::stream<CheckedStream> ws_;
  std::string received_;
  bool received_faulty_ = false;  // the frames that came with the opening
  Phase phase_ = Phase::opening;
  // The message being read, its share of the budget, and what keeps it
  // counted for the exit until the runner holds it.
  std::string message_;
  std::optional<boost::asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> into_message_;
  std::shared_ptr<RequestBudget::Hold> hold_;
  std::shared_ptr<RequestBudget::Reservation> reservation_;
  std::optional<Outstanding::Token> arrival_;
  bool reading_ = false;
  bool message_done_ = false;
  std::shared_ptr<Requester> requester_ = std::make_shared<Requester>();
  std::size_t in_hand_ = 0;  // requests handed on, not yet answered
  std::deque<Outgoing> outgoing_;
  std::size_t unread_bytes_ = 0;  // queued or being written
  bool writing_ = false;
  std::uint16_t close_code_ = 0;
  boost::asio::steady_timer timer_;
  std::atomic<Clock::rep> message_since_{0};  // 0: no message begun
  std::atomic<Clock::rep> last_active_;
};

}  // namespace kestrum
