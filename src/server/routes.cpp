/*
 * Builds the complete answer, status, content type and body, for each kind of endpoint. The
 * dialog, window and storage functions first parse the body text into an argument object, then
 * call the window or the store and turn the outcome into JSON. Refusals share the {"error": text}
 * shape of error_answer, apart from the plain-text 403 and 404. No state is kept here; the window
 * and storage are passed in by the caller, and a null window is answered with 409.
 */
#include "server/routes.hpp"

#include <stdexcept>

#include "kestrum/version.hpp"
#include "router/request_body.hpp"
#include "server/embedded_page.hpp"
#include "store/storage_request.hpp"

namespace kestrum {
namespace {

std::string_view content_type_of(std::string_view path) {
  const auto dot = path.rfind('.');
  // Only what follows the last dot counts: "app.min.js" is looked up as "js". The comparison is
  // case-sensitive, so "PNG" falls through to the generic type, as does a path without a dot.
  const std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},  {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"svg", "image/svg+xml"},              {"png", "image/png"},
      {"json", "application/json"},          {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},               {"woff", "font/woff"},
      {"ttf", "font/ttf"},                   {"webp", "image/webp"},
      {"jpg", "image/jpeg"},                 {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                  {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},  {"md", "text/plain; charset=utf-8"},
  };
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return "application/octet-stream";
}

Answer json_answer(const Json& value) {
  // The replace handler puts a substitute character where a string is not valid UTF-8; the default
  // handler would throw instead.
  return {200, "application/json", value.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

// Reads leniently: a missing or mistyped "filters" gives an empty list, entries that are not
// objects are skipped, and so are extensions that are not strings. An object without a usable name
// or extensions still yields a filter, with those fields left at their defaults.
std::vector<FileFilter> read_filters(const Json& body) {
  std::vector<FileFilter> filters;
  const auto it = body.find("filters");
  if (it == body.end() || !it->is_array()) return filters;
  for (const Json& entry : *it) {
    if (!entry.is_object()) continue;
    FileFilter filter;
    if (auto name = entry.find("name"); name != entry.end() && name->is_string()) {
      filter.name = name->get<std::string>();
    }
    if (auto exts = entry.find("extensions"); exts != entry.end() && exts->is_array()) {
      for (const Json& ext : *exts) {
        if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
      }
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// The argument object of a shell endpoint, or the 400 that refuses it.
std::optional<Json> endpoint_arguments(std::string_view text, std::string_view what, Answer& refusal) {
  // refusal is written only when the result is empty, so callers must test the result before using
  // either.
  BodyFault fault = BodyFault::none;
  auto body = parse_arguments(text, &fault);
  if (!body) {
    refusal = error_answer(400, "invalid args for " + std::string(what) + ": " + std::string(body_fault_text(fault)));
  }
  return body;
}

Json path_answer(const std::optional<std::string>& path) {
  Json out = Json::object();
  // The key is present in both cases, with null standing for no path, so the page can read it
  // without checking that it exists.
  out["path"] = path ? Json(*path) : Json(nullptr);
  return out;
}

}  // namespace

Answer error_answer(int status, std::string_view text) {
  Json body = Json::object();
  body["error"] = std::string(text);  // may hold bytes of a request path that are not UTF-8
  return {status, "application/json", body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

Answer forbidden_answer() { return {403, "text/plain", "Forbidden"}; }
Answer not_found_answer() { return {404, "text/plain", "Not Found"}; }

Answer command_answer(Reply reply) {
  // A successful reply's text goes out unchanged and so must already be JSON; a failed one is
  // plain text that error_answer wraps and escapes.
  if (reply.ok) return {200, "application/json", std::move(reply.text)};
  return error_answer(400, reply.text);
}

Answer page_file_answer(std::string_view path) {
  const EmbeddedFile* file = find_embedded_file(path);
  if (file == nullptr) return not_found_answer();
  // The policy goes out with every embedded file and limits scripts to the server's own origin,
  // which also keeps inline scripts in the page from running.
  return {200, std::string(content_type_of(path)), std::string(file->bytes),
          {{"Content-Security-Policy", "script-src 'self'"}}};
}

Answer shell_info_answer(const std::optional<std::string>& report_url, bool windowed, std::size_t largest_request) {
  Json info = Json::object();
  info["version"] = std::string(kVersion);
  info["windowed"] = windowed;
  info["reportUrl"] = report_url ? Json(*report_url) : Json(nullptr);
  info["commandSocket"] = true;
  info["largestRequest"] = largest_request;
  // The long runs: the task pool refuses them as busy when too many wait.
  Json long_commands = Json::array();
  // Taken from the command table, so a command whose runs value changes to or from Runs::task
  // enters or leaves the list by itself.
  for (const Command& command : command_table()) {
    if (command.runs == Runs::task) long_commands.push_back(command.name);
  }
  info["longCommands"] = std::move(long_commands);
  return json_answer(info);
}

Answer dialog_answer(WindowHost* window, std::string_view kind, std::string_view text) {
  // Tested before the body is parsed, so without a window even a malformed body gets 409 rather
  // than 400.
  if (window == nullptr) return error_answer(409, "no window");
  Answer refusal;
  const auto body = endpoint_arguments(text, "dialog", refusal);
  if (!body) return refusal;
  const auto filters = read_filters(*body);
  // Any kind other than "open" is treated as a save; route_of lets only "open" and "save" through
  // to the dialog route.
  if (kind == "open") return json_answer(path_answer(window->open_dialog(filters)));
  std::optional<std::string> default_path;
  // A defaultPath that is not a string counts as absent and is not refused.
  if (auto it = body->find("defaultPath"); it != body->end() && it->is_string()) {
    default_path = it->get<std::string>();
  }
  return json_answer(path_answer(window->save_dialog(filters, default_path)));
}

Answer window_answer(WindowHost* window, std::string_view op, std::string_view text) {
  if (window == nullptr) return error_answer(409, "no window");
  Answer refusal;
  const auto body = endpoint_arguments(text, "window", refusal);
  if (!body) return refusal;
  try {
    return json_answer(window->window_op(op, *body));
  } catch (const std::invalid_argument& e) {
    return error_answer(400, e.what());
  }
}

Answer storage_items_answer(PageStorage& storage) { return {200, "application/json", *storage.items_text()}; }

Answer storage_change_answer(PageStorage& storage, std::string_view text, std::chrono::steady_clock::time_point by) {
  BodyFault fault = BodyFault::none;
  const auto body = parse_arguments(text, &fault);
  // Only nesting that is too deep is refused here. After any other fault body is empty, and
  // change_storage is handed a null pointer and decides the status and text itself.
  if (fault == BodyFault::too_deep) {
    return error_answer(400, "invalid args for storage: " + std::string(body_fault_text(fault)));
  }
  const StorageAnswer answer = change_storage(storage, body ? &*body : nullptr, by);
  return {answer.status, "application/json", answer.body};
}

}  // namespace kestrum
