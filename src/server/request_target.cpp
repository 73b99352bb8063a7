/*
 * Turns a method and the still encoded path after the token into a route and the name that goes
 * with it. route_of decodes the path once, tries the prefixes that carry a name, then the fixed
 * endpoints, and takes any other GET or HEAD as a page file. It only classifies: whether the named
 * command or file exists is not looked up here.
 */
#include "server/request_target.hpp"

#include <algorithm>

namespace kestrum {
namespace {

bool after_prefix(std::string_view path, std::string_view prefix, std::string_view& rest) {
  if (path.substr(0, prefix.size()) != prefix) return false;
  rest = path.substr(prefix.size());
  return true;
}

bool is_window_op(std::string_view op) {
  // The empty test is needed because all_of is true for an empty range.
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
    // Both digits must lie inside the path: "%41" gives 4 * 16 + 1 = 65, 'A', while "%4" at the
    // end or "%4x" keeps its '%' and the scan goes on with the next character.
    const int high = path[i] == '%' && i + 2 < path.size() ? hex_value(path[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(path[i + 2]) : -1;
    if (low < 0) {
      out += path[i];
      continue;
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string_view without_query(std::string_view target) { return target.substr(0, target.find('?')); }

RequestTarget route_of(std::string_view method, std::string_view encoded) {
  // Decoding comes before matching, so an escaped slash in a command name counts as a slash and is
  // refused below. path and rest point into this string, which is why the names are copied out.
  const std::string decoded = decoded_path(encoded);
  const std::string_view path = decoded;
  const bool get = method == "GET" || method == "HEAD";
  const bool post = method == "POST";
  std::string_view rest;
  if (after_prefix(path, "api/invoke/", rest)) {
    if (post && rest.find('/') == std::string_view::npos) return {Route::invoke, std::string(rest)};
    // Ends here so that a wrong method or name under this prefix is not taken for a page file
    // further down.
    return {};
  }
  if (after_prefix(path, "api/dialog/", rest)) {
    if (post && (rest == "open" || rest == "save")) return {Route::dialog, std::string(rest)};
    return {};
  }
  if (after_prefix(path, "api/window/", rest)) {
    if (post && is_window_op(rest)) return {Route::window, std::string(rest)};
    return {};
  }
  if (path == "api/storage" && (get || post)) return {Route::storage, {}};
  if (path == "api/socket" && get) return {Route::socket, {}};
  if (path == "api/events" && get) return {Route::events, {}};
  if (path == "api/shell-info" && get) return {Route::shell_info, {}};
  if (get) return {Route::page_file, path.empty() ? std::string("index.html") : std::string(path)};
  return {};
}

}  // namespace kestrum
