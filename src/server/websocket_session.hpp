#pragma once
// One command socket (see invoke_message.hpp): reads each message as it comes,
// within the request memory, hands it to the runner and queues its progress
// events and answer, written one at a time on the socket's strand. A page
// that reads slowly holds only its own socket.
//
// A socket that must give way (evicted for a newer one, or its message
// waited too long for room or for its bytes while others needed them) reads
// no further message, answers what it read, then closes with 1013: the page
// sends what is unanswered again. An evicted one waits for its answers
// within kEvictionGrace only.
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "server/frame_watch.hpp"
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
  // `received`: the opening request and whatever followed it.
  void start(std::string received);
  void close_now() override;

  std::optional<Clock::time_point> message_since() const override;
  Clock::time_point last_active() const override;
  void evict() override;

  // Queues a text message from any thread; `answers` says it answers a request.
  void send_from_any_thread(std::string text, bool answers);

 private:
  void on_accept(boost::beast::error_code ec);
  void read_next();
  void wait_for_room();
  void on_room_tick();
  void on_read(boost::beast::error_code ec);
  void hand_on();
  void send(std::string text, bool answers);
  void write_next();
  void on_written(boost::beast::error_code ec);
  // Reads no further message and closes with `code` once answered (or after `grace`).
  void stop_reading(std::uint16_t code, std::optional<std::chrono::milliseconds> grace);
  void drop_message();
  void close_when_answered();
  void finish();
  void touch();
  template <class F>
  void guarded(F&& step);

  ServerContext& context_;
  boost::beast::websocket::stream<WatchedStream> ws_;
  std::string received_;
  boost::beast::flat_buffer message_;
  std::shared_ptr<RequestMemory::Hold> share_;
  SlowHolders::Ticket holding_;
  std::shared_ptr<void> arriving_;
  std::shared_ptr<Requester> requester_ = std::make_shared<Requester>();
  boost::asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> room_deadline_;
  bool message_done_ = false;
  bool waiting_room_ = false;
  bool reading_ = false;
  struct Outgoing {
    std::string text;
    bool answers;  // a request's answer, counted as due until written
  };
  std::deque<Outgoing> outgoing_;
  bool writing_ = false;
  std::size_t answers_pending_ = 0;
  std::optional<std::uint16_t> close_code_;
  bool close_sent_ = false;
  bool finished_ = false;
  bool open_ = false;
  std::atomic<Clock::rep> message_since_{0};  // 0: no message begun
  std::atomic<Clock::rep> last_active_;
};

}  // namespace kestrum
