/*
 * Tracks open sessions without owning them, gives back request room the arguments leave unused,
 * and looks at a peer's socket without taking anything from it.
 */
#include "server/server_context.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace kestrum {

void SessionRegistry::add(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mutex_);
  // Ended sessions go at each add, so the list does not keep growing.
  std::erase_if(sessions_, [](const std::weak_ptr<Session>& s) { return s.expired(); });
  sessions_.push_back(session);
}

void SessionRegistry::close_all() {
  std::vector<std::weak_ptr<Session>> sessions;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock and closed outside it, so no close_now runs while the registry is
    // locked.
    sessions.swap(sessions_);
  }
  for (const auto& weak : sessions) {
    if (const auto session = weak.lock()) session->close_now();
  }
}

void RequestShare::arguments_read(std::size_t bytes) {
  // The room promised for them was kept since the request came: what they
  // do not use goes back.
  hold_->resize(bytes);
  hold_->end_promise();
}

PeerState peer_state(boost::asio::ip::tcp::socket& socket) {
  char byte = 0;
  // The byte is only peeked at, so the next read still gets it; an interrupted call counts as
  // silent.
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return PeerState::sent_more;
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return PeerState::left;
  return PeerState::silent;
}

bool ServerContext::is_save(std::string_view command) const {
  // An unknown command is not a save.
  const Command* found = config.lookup(command);
  return found != nullptr && found->always_completes;
}

}  // namespace kestrum
