#pragma once
// What every session of the loopback server shares: the configuration, the
// bound on request memory, the places requests are handed to, and the
// registries a session enters while it is open.
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "run/command_runner.hpp"
#include "router/event_hub.hpp"
#include "store/page_storage.hpp"
#include "server/request_memory.hpp"
#include "server/server_config.hpp"
#include "server/window_host.hpp"

namespace kestrum {

// An open connection, closed by the server at its stop once no I/O thread runs.
class Session {
 public:
  virtual ~Session() = default;
  virtual void close_now() = 0;
};

class SessionRegistry {
 public:
  void add(const std::shared_ptr<Session>& session);
  void close_all();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Session>> sessions_;
};

// Sessions waiting for room in the request memory: each is woken (by a post
// to its own strand) whenever room may have come back.
class RoomWaiters {
 public:
  void add(std::function<void()> wake);
  void wake_all();

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> waiting_;
};

// Requests and socket messages read in part. When another needs room, the
// one that has waited longest for its bytes gives way, once it has waited
// `grace` in all: a slow sender is served while nobody needs what it holds,
// and a fast one (whose reads find their bytes) is never taken for slow.
class SlowHolders {
 public:
  using Clock = std::chrono::steady_clock;
  // `now` is the steady clock but in tests.
  explicit SlowHolders(std::chrono::milliseconds grace, std::function<Clock::time_point()> now = Clock::now)
      : grace_(grace), now_(std::move(now)) {}

  // One holder, from its first read until it is done with (or moved from).
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();
    explicit operator bool() const { return holders_ != nullptr; }
    void reading();   // a read for its bytes begins
    void received();  // and has ended

   private:
    friend class SlowHolders;
    Ticket(SlowHolders* holders, std::uint64_t id) : holders_(holders), id_(id) {}
    SlowHolders* holders_ = nullptr;
    std::uint64_t id_ = 0;
  };
  // `give_way` is called at most once, on any thread.
  Ticket hold(std::function<void()> give_way);
  // Asks the holder that has waited longest for its bytes, at least `grace`,
  // to give way; false when none may.
  bool make_room();

 private:
  struct Holder {
    Clock::duration waited{};
    std::optional<Clock::time_point> reading_since;
    std::function<void()> give_way;
  };
  Clock::duration waited(const Holder& holder, Clock::time_point now) const;

  const std::chrono::milliseconds grace_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::uint64_t, Holder> holders_;
  std::uint64_t next_ = 0;
};

// The arguments read from a body are counted beside it, in the request's
// share, until the request is answered: room for them, at most twice the body
// (see RequestMemory::request_room), is taken before they are read, so that
// reading them never takes the memory past the bound; none when the bound has
// no room now. Once read, the share is set to what they take.
std::optional<ArgumentsRoom> reserve_arguments_room(const std::shared_ptr<RequestMemory::Hold>& share,
                                                    std::size_t body_bytes, std::size_t limit);

// What a wait for a readable connection found. The reactor may wake a wait
// for readiness it has already seen (bytes that an earlier read took), so
// `silent` is a wake to wait again after.
enum class PeerState { left, sent_more, silent };
PeerState peer_state(boost::asio::ip::tcp::socket& socket);

class SocketSlots;

struct ServerContext {
  // A body or socket message is read (and its room asked for) this much at a
  // time; while the bound has no room, a session looks again this often.
  static constexpr std::size_t kReadStep = 64 * 1024;
  static constexpr std::chrono::milliseconds kRoomTick{250};

  ServerContext(const ServerConfig& config, const std::string& token, WindowHost* window, RequestMemory& memory,
                CommandRunner& runner, EventHub& events, PageStorage& storage, WorkQueue& blocking,
                SocketSlots& sockets)
      : config(config), token(token), window(window), memory(memory), runner(runner), events(events),
        storage(storage), blocking(blocking), sockets(sockets) {}

  const ServerConfig& config;
  const std::string& token;
  std::uint16_t port = 0;
  WindowHost* window;
  RequestMemory& memory;
  CommandRunner& runner;
  EventHub& events;
  PageStorage& storage;
  WorkQueue& blocking;  // page store changes, dialogs and window calls
  SocketSlots& sockets;
  SessionRegistry sessions;
  RoomWaiters room_waiters;
  SlowHolders slow_holders{config.slow_holder_grace};
  // Requests handed on whose answers are not yet written (or dropped).
  std::atomic<int> answers_due{0};
  std::atomic<bool> stopping{false};

  // The largest body a request may have: at most what they may all hold.
  std::size_t max_body() const;
  // Whether the command saves a file (it completes even at quit).
  bool is_save(std::string_view command) const;
};

}  // namespace kestrum
