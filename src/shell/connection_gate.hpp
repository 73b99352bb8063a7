#pragma once
// The front of the loopback server: reads the head of every request on one
// poll thread, so a slow or idle client holds no worker thread. A request
// whose target lacks the token is refused as soon as its request line is in;
// a head not complete within kHeadTimeout (or a connection idle past
// kIdleTimeout between requests) is closed. Complete heads are handed on,
// with the bytes read so far, to be served by a worker.
//
// At most kMaxWaiting connections wait. When more arrive, the oldest that has
// not yet shown the token goes first: a flood of silent connections from a
// process without the token only ever pushes out its own, and the page's
// connections (new ones send their head at once, kept-alive ones have shown
// the token) stay.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/request_memory.hpp"

namespace kestrum {

// A connection between requests: its socket, the bytes read from it that no
// request has consumed yet, and (when handed on) the target of the head they
// begin with, the share of the request memory its body holds until the
// request is answered, and what counts the request from its head on.
struct Connection {
  int fd = -1;
  std::string pending;
  std::string target;
  RequestMemory::Hold body;
  std::shared_ptr<void> counted{};
};

enum class HeadState { incomplete, complete, refused, too_large, body_too_large, malformed };

// What the bytes read so far of one request say: refused as soon as the
// request line is complete and its target does not start with "/<token>/";
// once the empty line ends the head, malformed when a Host or Content-Length
// header is given more than once, body_too_large when the Content-Length
// names more than `max_body_bytes`, else complete (with `target`, and
// `body_bytes`: the Content-Length, or `max_body_bytes` for a body sent in
// chunks, whose length no header says; `chunked` says which).
HeadState examine_head(std::string_view bytes, std::string_view token, std::size_t max_body_bytes,
                       std::string* target, std::size_t* body_bytes = nullptr, bool* chunked = nullptr);

class ConnectionGate {
 public:
  static constexpr std::chrono::seconds kHeadTimeout{5};
  static constexpr std::chrono::seconds kIdleTimeout{5};
  static constexpr std::size_t kMaxHeadBytes = 64 * 1024;
  static constexpr std::size_t kMaxWaiting = 1024;

  // How long a refused request's connection is read and dropped after its
  // answer, so that closing it with unread bytes does not reset it and lose
  // the answer: until it has been silent this long, or at most kMaxDrainTime
  // (a refused body may be hundreds of megabytes still coming).
  static constexpr std::chrono::seconds kDrainTime{1};
  static constexpr std::chrono::seconds kMaxDrainTime{10};

  // Counts a request from its complete head on (its target given); what it
  // returns goes on with the connection.
  using RequestCounter = std::function<std::shared_ptr<void>(std::string_view target)>;

  // `ready` takes each connection with a complete head; it owns the socket
  // then. A request whose Content-Length exceeds `max_body_bytes` is answered
  // 413 at once, without waiting for its body. A command whose body's length
  // is announced waits here, unread, until `memory` promises its room, in
  // the order the heads came; past `admission_wait`, 413. Other bodies are
  // taken from `memory` at once or refused 413.
  // `idle_timeout` is kIdleTimeout but in tests.
  ConnectionGate(std::string token, std::size_t max_body_bytes, RequestMemory& memory,
                 std::function<void(Connection)> ready, std::chrono::milliseconds idle_timeout = kIdleTimeout,
                 RequestCounter count = {},
                 std::chrono::milliseconds admission_wait = RequestMemory::kAdmissionWait);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // A new connection, just accepted.
  void admit(int fd);
  // A connection whose request was answered and that stays open.
  void resume(Connection connection);
  // Closes every waiting connection and every later one; idempotent.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    int fd;
    std::string bytes;
    Clock::time_point deadline;
    bool idle;    // between requests: no byte of the next one yet
    bool ended;   // the client has closed its side
    bool proven;  // a request of it carried the token
    bool draining = false;  // answered and refused: what comes is dropped until the deadline
    Clock::time_point drain_end{};  // the latest the deadline may move to
    // Waiting for the room of its body (until the deadline):
    std::shared_ptr<RequestMemory::Turn> turn{};
    std::string target{};
    std::shared_ptr<void> counted{};
  };

  void add(Waiting entry);
  void run();
  // Closes connections beyond kMaxWaiting, the oldest unproven ones first.
  void make_room();
  void wake();
  // Reads what the socket has; false when the connection is done with.
  bool receive(Waiting& entry);
  // Hands on, refuses or keeps the entry; true when it leaves the gate.
  bool settle(Waiting& entry);
  // Sends a refusal and keeps the connection to drain it.
  void refuse_and_drain(Waiting& entry, std::string_view answer);
  // Hands on a connection whose body has been promised its room; false while it waits.
  bool hand_on_admitted(Waiting& entry);
  // Hands on those whose turn came, refuses those past their time.
  void settle_admissions();

  const std::string token_;
  const std::size_t max_body_bytes_;
  RequestMemory& memory_;
  const std::function<void(Connection)> ready_;
  const std::chrono::milliseconds idle_timeout_;
  const RequestCounter count_;
  const std::chrono::milliseconds admission_wait_;
  mutable std::mutex mutex_;
  std::vector<Waiting> incoming_;  // added by other threads, taken by run()
  std::vector<Waiting> waiting_;   // run()'s own
  std::vector<Waiting> admitting_;  // run()'s own: waiting for room, unread, in arrival order
  std::size_t waiting_count_ = 0;
  bool stopping_ = false;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace kestrum
