#include "server/loopback_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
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
      token_(make_token()),
      sockets_(std::make_unique<SocketSlots>(kMaxSockets)),
      io_(std::make_unique<boost::asio::io_context>(static_cast<int>(kIoThreads))),
      storage_(config_.storage_file),
      blocking_(std::make_unique<WorkQueue>(kBlockingThreads)),
      runner_(std::make_unique<CommandRunner>(events_, config_.lookup)) {
  budget_ = std::make_unique<RequestBudget>(
      config_.held_body_bytes, RequestBudget::Timing{config_.slow_holder_grace, config_.busy_after}, io_->get_executor());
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
  context_ = std::make_unique<ServerContext>(config_, token_, window_, *budget_, *runner_, events_, storage_,
                                             *blocking_, *sockets_);
  listener_ = std::make_shared<Listener>(*io_, *context_, config_.port);
  port_ = listener_->port();
  context_->port = port_;
  listener_->start();
  io_work_ = std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      io_->get_executor());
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
    // A change of the page store waits for its file lock at most
    // PageStorage::kChangeWait; then the answers owed leave before the
    // connections close.
    const auto now = std::chrono::steady_clock::now();
    context_->store_changes.wait_for_none(std::min(now + PageStorage::kChangeWait + kAnswerGrace, deadline));
    context_->answers_owed.wait_for_none(std::min(std::chrono::steady_clock::now() + kAnswerGrace, deadline));
    io_work_.reset();
    io_->stop();
    for (auto& thread : io_threads_) thread.join();
    io_threads_.clear();
    context_->sessions.close_all();
    sockets_->clear();
  }
  budget_->stop();  // its timer goes before the io_context
  if (started_) {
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
