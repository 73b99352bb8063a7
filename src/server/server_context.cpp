#include "server/server_context.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <utility>

#include "server/loopback_server.hpp"

namespace kestrum {

void SessionRegistry::add(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [](const std::weak_ptr<Session>& s) { return s.expired(); });
  sessions_.push_back(session);
}

void SessionRegistry::close_all() {
  std::vector<std::weak_ptr<Session>> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions.swap(sessions_);
  }
  for (const auto& weak : sessions) {
    if (const auto session = weak.lock()) session->close_now();
  }
}

void RoomWaiters::add(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(wake));
}

void RoomWaiters::wake_all() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(waiting_);
  }
  for (const auto& wake : waiting) wake();
}

SlowHolders::Ticket::Ticket(Ticket&& other) noexcept
    : holders_(std::exchange(other.holders_, nullptr)), id_(other.id_) {}

SlowHolders::Ticket& SlowHolders::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    this->~Ticket();
    holders_ = std::exchange(other.holders_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

SlowHolders::Ticket::~Ticket() {
  if (holders_ == nullptr) return;
  std::lock_guard lock(holders_->mutex_);
  holders_->holders_.erase(id_);
  holders_ = nullptr;
}

void SlowHolders::Ticket::reading() {
  if (holders_ == nullptr) return;
  std::lock_guard lock(holders_->mutex_);
  const auto it = holders_->holders_.find(id_);
  if (it != holders_->holders_.end() && !it->second.reading_since) it->second.reading_since = holders_->now_();
}

void SlowHolders::Ticket::received() {
  if (holders_ == nullptr) return;
  std::lock_guard lock(holders_->mutex_);
  const auto it = holders_->holders_.find(id_);
  if (it == holders_->holders_.end() || !it->second.reading_since) return;
  it->second.waited += holders_->now_() - *it->second.reading_since;
  it->second.reading_since.reset();
}

SlowHolders::Ticket SlowHolders::hold(std::function<void()> give_way) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_++;
  holders_.emplace(id, Holder{{}, std::nullopt, std::move(give_way)});
  return Ticket(this, id);
}

SlowHolders::Clock::duration SlowHolders::waited(const Holder& holder, Clock::time_point now) const {
  return holder.waited + (holder.reading_since ? now - *holder.reading_since : Clock::duration::zero());
}

bool SlowHolders::make_room() {
  std::function<void()> give_way;
  {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    const auto longest = std::max_element(holders_.begin(), holders_.end(), [&](const auto& a, const auto& b) {
      return waited(a.second, now) < waited(b.second, now);
    });
    if (longest == holders_.end() || waited(longest->second, now) < grace_) return false;
    give_way = std::move(longest->second.give_way);
    holders_.erase(longest);
  }
  give_way();
  return true;
}

std::optional<ArgumentsRoom> reserve_arguments_room(const std::shared_ptr<RequestMemory::Hold>& share,
                                                    std::size_t body_bytes, std::size_t limit) {
  const std::size_t reserved = 2 * body_bytes;
  if (!share->resize(share->bytes() + reserved)) return std::nullopt;
  return [share, reserved, limit](std::size_t bytes) -> std::optional<std::string> {
    const bool room = share->resize(share->bytes() - std::min(reserved, share->bytes()) + bytes);
    share->end_promise();
    if (room) return std::nullopt;
    return busy_text(limit);
  };
}

PeerState peer_state(boost::asio::ip::tcp::socket& socket) {
  char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return PeerState::sent_more;
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return PeerState::left;
  return PeerState::silent;
}

std::size_t ServerContext::max_body() const { return std::min(LoopbackServer::kMaxBodyBytes, memory.limit()); }

bool ServerContext::is_save(std::string_view command) const {
  const Command* found = config.lookup(command);
  return found != nullptr && found->always_completes;
}

}  // namespace kestrum
