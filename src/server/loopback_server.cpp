#include "server/loopback_server.hpp"

#include <boost/asio/io_context.hpp>

#include <iostream>
#include <stdexcept>

#include "files/file_commands.hpp"
#include "server/listener.hpp"
#include "server/server_context.hpp"
#include "server/socket_slots.hpp"
#include "server/token.hpp"

namespace kestrum {

std::optional<std::string> checked_report_url(const char* configured) {
  if (configured == nullptr) return std::nullopt;
  const std::string url = configured;
  if (url.rfind("https://", 0) == 0 && url.size() > 8) return url;
  if (url.rfind("http://", 0) != 0) return std::nullopt;
  // Plain http only to this machine: the host part ends at ':', '/', '?' or '#'.
  const std::string rest = url.substr(7);
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.rfind(host, 0) == 0 &&
        (rest.size() == host.size() || std::string_view(":/?#").find(rest[host.size()]) != std::string_view::npos)) {
      return url;
    }
  }
  return std::nullopt;
}

LoopbackServer::LoopbackServer(ServerConfig config)
    : config_(std::move(config)),
      memory_(config_.held_body_bytes),
      token_(make_token()),
      sockets_(std::make_unique<SocketSlots>(kMaxSockets)),
      io_(std::make_unique<boost::asio::io_context>(static_cast<int>(kIoThreads))),
      storage_(config_.storage_file),
      blocking_(std::make_unique<WorkQueue>(kBlockingThreads)),
      runner_(std::make_unique<CommandRunner>(events_, config_.lookup)) {
  make_accepted_sockets_cloexec();
  runner_->log_commands(config_.log_commands);
}

LoopbackServer::~LoopbackServer() {
  stop();
  if (io_) release_sessions();
}

std::string LoopbackServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + token_ + "/";
}

void LoopbackServer::start() {
  context_ = std::make_unique<ServerContext>(config_, token_, window_, memory_, *runner_, events_, storage_,
                                             *blocking_, *sockets_);
  listener_ = std::make_shared<Listener>(*io_, *context_, config_.port);
  port_ = listener_->port();
  context_->port = port_;
  // Room given back wakes the sessions waiting for it (only posts: this runs
  // under the request memory's lock).
  memory_.on_granted([context = context_.get()] { context->room_waiters.wake_all(); });
  listener_->start();
  started_ = true;
  for (std::size_t i = 0; i < kIoThreads; ++i) io_threads_.emplace_back([this] { run_io(); });
}

void LoopbackServer::run_io() {
  for (;;) {
    try {
      io_->run();
      return;
    } catch (const std::exception& e) {  // last resort: the thread serves on
      std::cerr << "kestrum: server thread caught an internal error: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "kestrum: server thread caught an unknown internal error" << std::endl;
    }
  }
}

void LoopbackServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  events_.close();
  // Saves read before the stop are written and answered; everything else is
  // answered without running.
  const auto deadline = std::chrono::steady_clock::now() + kSaveGrace;
  runner_->finish_for_exit(deadline);
  runner_->shut_down();
  if (config_.settle_saves_on_stop) {
    settle_saves_for_exit(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
  }
  if (started_) {
    context_->stopping = true;
    listener_->stop();
    // The answers owed leave before the connections close, within the grace.
    const auto until = std::min(std::chrono::steady_clock::now() + kAnswerGrace, deadline);
    while (context_->answers_due > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    io_->stop();
    for (auto& thread : io_threads_) thread.join();
    io_threads_.clear();
    memory_.on_granted({});
    context_->sessions.close_all();
    sockets_->clear();
    // An answer still to come holds its session, and a session its
    // io_context: the threads that give answers end first. Window calls wait
    // for the GTK thread, which may be the one stopping: with a window, the
    // blocking calls are waited for once it has gone (the destructor).
    runner_->join();
    if (window_ == nullptr) release_sessions();
  }
  blocking_->shut_down();
}

void LoopbackServer::release_sessions() {
  blocking_->join();
  // The handlers still queued hold sessions, and a session holds what it
  // counts in the runner and the store: they go now, while all of those are
  // still here.
  listener_.reset();
  io_.reset();
}

}  // namespace kestrum
