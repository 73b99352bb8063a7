#pragma once
// Accepts the connections of 127.0.0.1:<port>, each on a strand of its own
// and close-on-exec from the start (no child process ever holds one), and
// starts an HttpSession for it.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>

#include "server/server_context.hpp"

namespace kestrum {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds and listens at once; throws std::runtime_error with the reason.
  Listener(boost::asio::io_context& io, ServerContext& context, std::uint16_t port);
  std::uint16_t port() const { return port_; }
  void start();
  void stop();  // from any thread

 private:
  void accept();
  void on_readable(boost::system::error_code ec);

  boost::asio::io_context& io_;
  ServerContext& context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::uint16_t port_ = 0;
};

}  // namespace kestrum
