/*
 * Takes loopback connections and gives each a session on its own strand. The constructor binds and
 * listens, so the port is known before start sets off the loop: wait until readable, accept one
 * connection, wait again. The loop, its retry timer and the closing in stop share the acceptor's
 * strand and need no lock. Handlers keep the listener alive through shared_from_this, so a
 * shared_ptr must own it before start or stop.
 */
#include "server/listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include <cerrno>
#include <iostream>
#include <stdexcept>

#include "server/http_session.hpp"

namespace kestrum {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

}  // namespace

Listener::Listener(net::io_context& io, ServerContext& context, std::uint16_t port)
    : io_(io), context_(context), acceptor_(net::make_strand(io)), retry_(acceptor_.get_executor()) {
  boost::system::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  acceptor_.open(endpoint.protocol(), ec);
  // Children never inherit the listener.
  if (!ec && ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC) != 0) ec.assign(errno, boost::system::system_category());
  // Must come before bind to count: a restart can then take the port while old connections linger
  // in TIME_WAIT.
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  // A connection can vanish between the wait and accept4; the call then fails with EAGAIN instead
  // of blocking the thread.
  if (!ec) acceptor_.non_blocking(true, ec);
  if (ec) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  // For port 0 the system picks a free one, so the real number is read back.
  port_ = acceptor_.local_endpoint().port();
}

void Listener::start() {
  net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
}

void Listener::stop() {
  net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->retry_.cancel();
    self->acceptor_.close(ignored);
  });
}

// Asio accepts with plain accept(2), which leaves the connection
// inheritable: the listener waits for a connection and takes it itself with
// accept4, close-on-exec at once.
void Listener::accept() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    self->on_readable(ec);
  });
}

void Listener::on_readable(boost::system::error_code ec) {
  if (!acceptor_.is_open() || ec == net::error::operation_aborted) return;
  const int fd = ec ? -1 : ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
    // Out of descriptors, say: try again shortly rather than spin.
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([self = shared_from_this()](boost::system::error_code wait) {
      if (!wait) self->accept();
    });
    // The timer carries the loop on; falling through to accept would start a second wait beside
    // it.
    return;
  }
  if (fd >= 0) {
    try {
      tcp::socket socket(net::make_strand(io_));
      boost::system::error_code assigned;
      socket.assign(tcp::v4(), fd, assigned);
      // Until assign succeeds, the descriptor is still ours to close.
      if (assigned) {
        ::close(fd);
        return accept();
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto session = std::make_shared<HttpSession>(std::move(socket), context_);
      context_.sessions.add(session);
      session->start();
    } catch (const std::exception& e) {  // that connection is dropped; the listener goes on
      std::cerr << "kestrum: connection not served: " << e.what() << std::endl;
    }
  }
  // Also reached after a passing failure such as EAGAIN, which just waits again.
  accept();
}

}  // namespace kestrum
