#pragma once
// The checks of a request's head besides its token (see read_target): the
// Host the page was loaded from, and the browser's cross-site markers. Pure
// functions, so they are tested without a socket.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum {

struct RequestFacts {
  std::string_view method;
  std::string_view host;  // the Host header ("" when missing)
  std::optional<std::string_view> origin;          // sent Origin header
  std::optional<std::string_view> sec_fetch_site;  // sent Sec-Fetch-Site header
};

// Whether the request may go on; false means 403. A header it reads given
// twice is refused before (see HttpSession).
bool guard_allows(const RequestFacts& request, std::uint16_t port);

// "127.0.0.1:<port>" or "localhost:<port>".
bool is_own_host(std::string_view host, std::uint16_t port);

}  // namespace kestrum
