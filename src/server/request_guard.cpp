/*
 * Decides from a request's method, path and headers whether it may go on, and strips the token
 * prefix from its path. The tests form a chain in which the first failure returns nullopt, and
 * nothing is kept between calls.
 */
#include "server/request_guard.hpp"

#include <string>

#include "server/token.hpp"

namespace kestrum {

bool is_own_host(std::string_view host, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

bool has_token_prefix(std::string_view path, std::string_view token) {
  // The 2 counts the slashes around the token: a 4-character token needs 6 characters of path. The
  // size test comes first so that neither index leaves the view.
  const std::size_t prefix_size = token.size() + 2;
  return path.size() >= prefix_size && path[0] == '/' && path[prefix_size - 1] == '/' &&
         constant_time_equal(path.substr(1, token.size()), token);
}

std::optional<std::string_view> guard_request(const RequestFacts& request, std::string_view token,
                                              std::uint16_t port) {
  // Only what the page itself sends; preflights and other methods never pass,
  // so no cross-origin answer is ever granted.
  if (request.method != "GET" && request.method != "POST" && request.method != "HEAD") {
    return std::nullopt;
  }
  if (!has_token_prefix(request.path, token)) return std::nullopt;
  if (!is_own_host(request.host, port)) return std::nullopt;
  // A missing Origin or Sec-Fetch-Site passes; one that was sent must match.
  if (request.origin) {
    const std::string_view origin = *request.origin;
    const std::string port_text = std::to_string(port);
    if (origin != "http://127.0.0.1:" + port_text && origin != "http://localhost:" + port_text) {
      return std::nullopt;
    }
  }
  if (request.sec_fetch_site && *request.sec_fetch_site != "same-origin" &&
      *request.sec_fetch_site != "none") {
    return std::nullopt;
  }
  // A view into request.path, so it is valid no longer than that text.
  return request.path.substr(token.size() + 2);
}

}  // namespace kestrum
