#pragma once
// The checks every request passes before anything else is done with it: the
// secret path prefix, the Host the page was loaded from, and the browser's
// cross-site markers. Pure functions, so they are tested without a socket.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum {

struct RequestFacts {
  std::string_view method;
  std::string_view path;  // without the query
  std::string_view host;  // the Host header ("" when missing)
  std::optional<std::string_view> origin;          // sent Origin header
  std::optional<std::string_view> sec_fetch_site;  // sent Sec-Fetch-Site header
};

// The path after "/<token>/" when the request may go on; none means 403.
std::optional<std::string_view> guard_request(const RequestFacts& request, std::string_view token,
                                              std::uint16_t port);

// Whether `path` begins with "/<token>/" (compared in constant time).
bool has_token_prefix(std::string_view path, std::string_view token);

// "127.0.0.1:<port>" or "localhost:<port>".
bool is_own_host(std::string_view host, std::uint16_t port);

}  // namespace kestrum
