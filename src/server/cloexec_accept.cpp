// Asio accepts connections with plain accept(2), which leaves the descriptor
// inheritable. This program's own accept() takes its place for the whole
// process and asks the kernel for close-on-exec atomically, so no child
// process ever holds a connection of the page.
#include <sys/socket.h>

#include "server/loopback_server.hpp"

extern "C" int accept(int fd, struct sockaddr* address, socklen_t* length) {
  return ::accept4(fd, address, length, SOCK_CLOEXEC);
}

namespace kestrum {

// Referenced by the server so that this file is always linked in.
void make_accepted_sockets_cloexec() {}

}  // namespace kestrum
