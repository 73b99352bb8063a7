#pragma once
// The answers of the endpoints other than commands, from their typed inputs:
// page files, shell info, dialogs, window calls and the page store. The
// sessions decide on which thread each runs (see HttpSession).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/command.hpp"
#include "store/page_storage.hpp"
#include "server/window_host.hpp"

namespace kestrum {

struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers{};
};

Answer error_answer(int status, std::string_view text);  // {"error": text}
Answer forbidden_answer();                                 // 403 "Forbidden"
Answer not_found_answer();                                 // 404 "Not Found"
Answer command_answer(Reply reply);                        // 200 result, or 400 {"error"}
Answer page_file_answer(std::string_view path);
// {"version", "windowed", "reportUrl", "commandSocket", "largestRequest":
// bytes, "longCommands": the commands that may be refused as busy}.
Answer shell_info_answer(const std::optional<std::string>& report_url, bool windowed, std::size_t largest_request);
// 409 without a window.
Answer dialog_answer(WindowHost* window, std::string_view kind, std::string_view body);
Answer window_answer(WindowHost* window, std::string_view op, std::string_view body);
Answer storage_items_answer(PageStorage& storage);
// Refused (500) when its turn has not come by `by` (see PageStorage::set).
Answer storage_change_answer(PageStorage& storage, std::string_view body, std::chrono::steady_clock::time_point by);

}  // namespace kestrum
