#include "server/guard.hpp"

#include <string>

namespace kestrum {

bool is_own_host(std::string_view host, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

bool guard_allows(const RequestFacts& request, std::uint16_t port) {
  // Only what the page itself sends; preflights and other methods never pass,
  // so no cross-origin answer is ever granted.
  if (request.method != "GET" && request.method != "POST" && request.method != "HEAD") return false;
  if (!is_own_host(request.host, port)) return false;
  if (request.origin) {
    const std::string port_text = std::to_string(port);
    if (*request.origin != "http://127.0.0.1:" + port_text && *request.origin != "http://localhost:" + port_text) {
      return false;
    }
  }
  return !request.sec_fetch_site || *request.sec_fetch_site == "same-origin" || *request.sec_fetch_site == "none";
}

}  // namespace kestrum
