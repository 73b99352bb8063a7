/*
 * Turns a method and a raw target into a route and its name. The query is cut off and the token
 * checked on the text as it was sent; only what follows the token is decoded, and the routes are
 * matched on that.
 */
#include "server/target.hpp"

#include <algorithm>

#include "server/token.hpp"

namespace kestrum {
namespace {

// `rest` is set only on a match.
bool after_prefix(std::string_view path, std::string_view prefix, std::string_view& rest) {
  if (path.substr(0, prefix.size()) != prefix) return false;
  rest = path.substr(prefix.size());
  return true;
}

bool is_window_op(std::string_view op) {
  return !op.empty() && std::all_of(op.begin(), op.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string decoded_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie within the path: "%2F" gives 2 * 16 + 15 = 47, a slash, while a final
    // "%2" is kept as it is.
    const int high = path[i] == '%' && i + 2 < path.size() ? hex_value(path[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(path[i + 2]) : -1;
    // Only the percent sign is copied here, so what follows is still read for itself: "%%41"
    // becomes "%A".
    if (low < 0) {
      out += path[i];
      continue;
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

bool has_token_prefix(std::string_view target, std::string_view token) {
  // The token and its two slashes: 43 characters make 45, with the second slash at index 44. The
  // size is tested first, which keeps the indexing in range.
  const std::size_t prefix_size = token.size() + 2;
  return target.size() >= prefix_size && target[0] == '/' && target[prefix_size - 1] == '/' &&
         constant_time_equal(target.substr(1, token.size()), token);
}

std::optional<RequestTarget> read_target(std::string_view method, std::string_view target, std::string_view token) {
  // Cut before decoding, so an escaped question mark stays part of the path.
  const std::string_view encoded = target.substr(0, target.find('?'));
  if (!has_token_prefix(encoded, token)) return std::nullopt;
  const std::string decoded = decoded_path(encoded.substr(token.size() + 2));
  const std::string_view path = decoded;
  const bool get = method == "GET" || method == "HEAD";
  const bool post = method == "POST";
  std::string_view rest;
  if (after_prefix(path, "api/invoke/", rest)) {
    // The name is already decoded, so an escaped slash rules it out as a plain one does.
    if (post && rest.find('/') == std::string_view::npos) return RequestTarget{Route::invoke, std::string(rest)};
    return RequestTarget{};
  }
  if (after_prefix(path, "api/dialog/", rest)) {
    if (post && (rest == "open" || rest == "save")) return RequestTarget{Route::dialog, std::string(rest)};
    return RequestTarget{};
  }
  if (after_prefix(path, "api/window/", rest)) {
    if (post && is_window_op(rest)) return RequestTarget{Route::window, std::string(rest)};
    return RequestTarget{};
  }
  if (path == "api/storage" && (get || post)) return RequestTarget{Route::storage, {}};
  if (path == "api/socket" && get) return RequestTarget{Route::socket, {}};
  if (path == "api/events" && get) return RequestTarget{Route::events, {}};
  if (path == "api/shell-info" && get) return RequestTarget{Route::shell_info, {}};
  // Any other GET or HEAD is taken for a page file, even under "api/" when no prefix above
  // matched.
  if (get) return RequestTarget{Route::page_file, path.empty() ? std::string("index.html") : std::string(path)};
  return RequestTarget{};
}

}  // namespace kestrum
