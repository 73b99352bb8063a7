#pragma once
// What a request's path under "/<token>/" asks for: the one place that reads
// the server's routes out of a target.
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

// `path` is what follows "/<token>/", without the query, its %-escapes
// still in (they are decoded here).
RequestTarget route_of(std::string_view method, std::string_view path);

// `path` with its %-escapes decoded; a malformed one stays as it is.
std::string decoded_path(std::string_view path);

// The target without its query ("?...").
std::string_view without_query(std::string_view target);

}  // namespace kestrum
