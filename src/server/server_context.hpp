#pragma once
// What every session of the loopback server shares: the configuration and
// limits, the budget of request memory, the places requests are handed to,
// and the registries a session enters while it is open.
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "router/event_hub.hpp"
#include "run/command_runner.hpp"
#include "run/outstanding.hpp"
#include "server/budget.hpp"
#include "server/limits.hpp"
#include "server/server_config.hpp"
#include "server/window_host.hpp"
#include "store/page_storage.hpp"

namespace kestrum {

class SocketSlots;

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

// The budget's view of one request, given to the runner (see RequestRoom):
// its arguments replace its text in the share, and its run keeps waiters
// from being refused while it holds room.
class RequestShare final : public RequestRoom {
 public:
  RequestShare(std::shared_ptr<RequestBudget::Hold> hold, RequestBudget& budget)
      : hold_(std::move(hold)), budget_(budget) {}
  void arguments_read(std::size_t bytes) override;
  void running(bool now) override { hold_->running(now); }
  bool room_for_answer() const override { return !budget_.over(); }
  std::string busy_text() const override { return kestrum::busy_text(budget_.bound()); }

 private:
  std::shared_ptr<RequestBudget::Hold> hold_;
  RequestBudget& budget_;
};

// What a wait for a readable connection found. The reactor may wake a wait
// for readiness it has already seen (bytes that an earlier read took), so
// `silent` is a wake to wait again after.
enum class PeerState { left, sent_more, silent };
PeerState peer_state(boost::asio::ip::tcp::socket& socket);

struct ServerContext {
  ServerContext(const ServerConfig& config, const std::string& token, WindowHost* window, RequestBudget& budget,
                CommandRunner& runner, EventHub& events, PageStorage& storage, WorkQueue& blocking,
                SocketSlots& sockets)
      : config(config), limits(Limits::for_bound(config.held_body_bytes)), token(token), window(window),
        budget(budget), runner(runner), events(events), storage(storage), blocking(blocking), sockets(sockets) {}

  const ServerConfig& config;
  const Limits limits;
  const std::string& token;
  std::uint16_t port = 0;
  WindowHost* window;
  RequestBudget& budget;
  CommandRunner& runner;
  EventHub& events;
  PageStorage& storage;
  WorkQueue& blocking;  // page store reads and changes, dialogs and window calls
  SocketSlots& sockets;
  SessionRegistry sessions;
  // Requests handed on whose answers are not yet written (or dropped).
  Outstanding answers_owed;
  // Page store changes under way: each is answered, written or refused,
  // before the program exits.
  Outstanding store_changes;
  std::atomic<bool> stopping{false};

  // Whether the command saves a file (it completes even at quit).
  bool is_save(std::string_view command) const;
};

}  // namespace kestrum
