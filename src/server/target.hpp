#pragma once
// What a request's target asks for: the one place that reads the server's
// routes out of "/<token>/<path>[?<query>]", parsed once per request.
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

enum class Route {
  page_file,   // GET <file>; "" is index.html
  invoke,      // POST api/invoke/<name>
  socket,      // GET api/socket (WebSocket upgrade)
  events,      // GET api/events
  shell_info,  // GET api/shell-info
  dialog,      // POST api/dialog/open|save
  window,      // POST api/window/<op>
  storage,     // GET or POST api/storage
  none,        // nothing here: 404
};

struct RequestTarget {
  Route route = Route::none;
  std::string name;  // command, dialog kind, window operation or page file
};

// The route of `target` for `method`; none when the target does not begin
// with "/<token>/" (refused with 403). The path's %-escapes are decoded.
std::optional<RequestTarget> read_target(std::string_view method, std::string_view target, std::string_view token);

// Whether `target` begins with "/<token>/" (compared in constant time).
bool has_token_prefix(std::string_view target, std::string_view token);

// `path` with its %-escapes decoded; a malformed one stays as it is.
std::string decoded_path(std::string_view path);

}  // namespace kestrum
