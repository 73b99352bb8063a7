#pragma once
// The page's command channel: one WebSocket connection that carries every
// invoke of the page as one message each way. A browser sets up a fetch with
// several hops between its processes; a message on an open socket skips
// them, so small invokes answer many times faster.
//
// A request message is "<id> <command name>\n<argument JSON>"; its answer is
// "<id> 200\n<answer JSON>" or "<id> 400\n<error text>". Answers may come in
// any order (task commands run beside the command thread). A request's
// progress events come before its answer, each as "<id> event <name>\n<payload
// JSON>".
//
// A socket the server must give up for a newer one is evicted: it reads no
// further message, sends the answers of those it read (within a grace), then
// closes with 1013 (try again later). Requests without answer then were not
// read or not finished, and the page sends them again. So does a socket
// whose next message the request memory has no room for (after every answer).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "router/command.hpp"
#include "shell/receive_pace.hpp"
#include "shell/request_memory.hpp"

namespace kestrum {

// True when `fd` is ready for `events` (poll's) within `timeout_ms` (-1: no
// limit), or has failed or hung up.
bool wait_for(int fd, short events, int timeout_ms);

// The value of header `name` (any case) in a request head, trimmed.
std::optional<std::string_view> head_header(std::string_view head, std::string_view name);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string websocket_accept(std::string_view key);

// The 101 answer to a valid opening request head (`head` up to and without
// its empty line), or none when it does not ask for a WebSocket.
std::optional<std::string> websocket_handshake(std::string_view head);

// `too_large`: a data frame whose message would pass the limit, refused on its head.
enum class FrameRead { incomplete, message, control, closed, refused, too_large };

// Takes whole frames from the front of `bytes`: a finished data message is
// moved to `message` (fragments joined), a ping's payload to `control`.
// Client frames must be masked, carry no extension bits and a length of at
// most 63 bits, else they are refused; a message must not exceed
// `max_message` bytes.
class FrameReader {
 public:
  // A frame larger than this that ends the bytes read becomes its payload
  // where it lies; smaller ones are copied out.
  static constexpr std::size_t kLargeFrame = 64 * 1024;
  explicit FrameReader(std::size_t max_message) : max_message_(max_message) {}
  FrameRead next(std::string& bytes, std::string& message, std::string& control);
  // The bytes the reader holds or is about to: the fragments of the message
  // being read, and `bytes`, or all of the frame at its front once its head
  // has come (so its room can be found before its payload is read).
  std::size_t bytes_in_hand(const std::string& bytes) const;
  // The whole size of the frame at the front of `bytes` once its head has
  // come, else 0.
  std::size_t front_frame_size(const std::string& bytes) const;
  // The bytes of the fragments of the message being read.
  std::size_t fragments_size() const { return partial_.size(); }

 private:
  std::size_t max_message_;
  std::string partial_;  // fragments of a message not yet finished
  bool in_message_ = false;
};

// A frame sent by the server (never masked).
std::string frame_header(unsigned char opcode, std::size_t length);

// One accepted socket: reads messages on the calling thread; what is sent,
// from any thread, is queued and written by the socket's own writer thread,
// so a page that reads slowly holds nobody's thread but its socket's.
class InvokeSocket {
 public:
  static constexpr int kIoTimeoutMs = 5'000;

  // `arrival`, when given, is called as a message begins to arrive; what it
  // returns is kept until the message is handed on (see CommandRunner::Arrival).
  using ArrivalCounter = std::function<std::shared_ptr<void>()>;
  // A message once begun must keep coming at `pace`, else the socket closes.
  // A message whose frame has announced its length is read once `memory`
  // promises its room (and its arguments'), in turn with every other body;
  // one not promised within `admission_wait` ends the reading as the bound
  // having no room does. Its pace is judged from when it is promised.
  InvokeSocket(int fd, std::size_t max_message, RequestMemory& memory, ArrivalCounter arrival = {},
               ReceivePace pace = ReceivePace(),
               std::chrono::milliseconds admission_wait = RequestMemory::kAdmissionWait);
  ~InvokeSocket();
  InvokeSocket(const InvokeSocket&) = delete;
  InvokeSocket& operator=(const InvokeSocket&) = delete;

  // Reads until the client closes, refuses a frame, the socket fails, it is
  // evicted or the request memory has no room for what comes in time; `on_message`
  // gets each message with the share of the request memory it holds until
  // it is answered. `pending` holds bytes already read. An exception (from
  // `on_message` too) closes the socket with 1011 and is logged.
  using MessageHandler = std::function<void(std::string message, RequestMemory::Hold held)>;
  void run(std::string pending, const MessageHandler& on_message);
  // Queues one text message; false when the socket is done with.
  bool send_text(std::string text);
  int fd() const { return fd_; }

  // Asks the reading thread to stop at the next message boundary (any thread).
  void evict();
  bool evicted() const { return evicted_.load(); }
  // Whether reading stopped because the request memory had no room in time.
  bool out_of_memory() const { return out_of_memory_; }
  // Whether reading stopped at a message too large to be held, unread.
  bool too_large() const { return too_large_; }
  // Close codes sent once what was read is answered: the page sends what is
  // unanswered again, or (too big) refuses the first of it.
  static constexpr std::uint16_t kTryAgainLater = 1013;
  static constexpr std::uint16_t kMessageTooBig = 1009;
  // Queues the close frame with `code`, after which the sending side ends;
  // answers that come later are dropped.
  void close_after_answers(std::uint16_t code);

  // Requests read whose answer has not been queued yet.
  void answer_pending();
  void answer_sent();
  std::size_t answers_pending() const;
  // Waits until every read request is answered, or `limit` passes; true when answered.
  bool wait_answers(std::chrono::milliseconds limit);
  // Waits until everything queued is written (or the socket failed), or
  // `until` passes; true when nothing is left.
  bool wait_written(std::chrono::steady_clock::time_point until);

  // When the socket last received bytes or sent a frame (steady clock ticks).
  std::chrono::steady_clock::rep last_active() const { return last_active_.load(); }

 private:
  static constexpr std::size_t kCopyLimit = 64 * 1024;
  static constexpr std::size_t kFirstFrameRoom = 1 << 20;  // doubles from there
  struct Outgoing {
    std::string head;  // the frame's header (and a small payload)
    std::string payload;
    bool ends_sending = false;  // a close frame: the sending side ends after it
  };
  void read_messages(std::string pending, const MessageHandler& on_message);
  bool send_frame(unsigned char opcode, std::string payload, bool ends_sending = false);
  void write_queued();  // the writer thread
  bool send_all(std::string_view bytes);
  // Waits for bytes on the socket or an eviction; false on neither in time.
  bool wait_readable(int timeout_ms) const;
  void touch();

  int fd_;
  int wake_fd_;  // an eventfd written by evict()
  FrameReader reader_;
  ArrivalCounter arrival_;
  ReceivePace pace_;
  std::chrono::milliseconds admission_wait_;
  RequestMemory& memory_;
  RequestMemory::Hold buffered_;  // the share of what is read and not yet a message
  bool out_of_memory_ = false;
  bool too_large_ = false;
  std::mutex write_mutex_;
  std::condition_variable write_ready_;
  std::condition_variable written_;
  std::deque<Outgoing> outgoing_;
  bool writing_ = false;  // the writer has a frame in hand
  bool sealed_ = false;   // broken, or its close frame queued: nothing more is queued
  bool writer_ends_ = false;
  std::thread writer_;
  std::atomic<bool> evicted_{false};
  std::atomic<std::chrono::steady_clock::rep> last_active_;
  mutable std::mutex answers_mutex_;
  std::condition_variable answers_done_;
  std::size_t answers_pending_ = 0;
};

// "<id> <name>\n<body>" split; none when the message is not in that form.
struct InvokeMessage {
  std::string_view id;
  std::string_view name;
  std::string_view body;
};
std::optional<InvokeMessage> split_invoke_message(std::string_view message);

// The events of one request sent on its socket, ahead of its answer: both
// are queued in the order the request's thread gives them.
class SocketEvents final : public EventSink {
 public:
  SocketEvents(std::shared_ptr<InvokeSocket> socket, std::string id) : socket_(std::move(socket)), id_(std::move(id)) {}
  void emit(std::string_view event, const Json& payload) override;

 private:
  std::shared_ptr<InvokeSocket> socket_;
  std::string id_;
};

// "<id> event <name>\n<payload JSON>"; an unwritable payload becomes null.
std::string socket_event_message(std::string_view id, std::string_view event, const Json& payload);

}  // namespace kestrum
