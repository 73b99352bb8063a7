#pragma once
// What the server asks of the native window, when there is one: file dialogs
// and window operations, all carried out on the GTK thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/json.hpp"

namespace kestrum {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" matches all
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // The chosen path, or none when cancelled. Blocks until the user answers.
  virtual std::optional<std::string> open_dialog(const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::string> save_dialog(const std::vector<FileFilter>& filters,
                                                 const std::optional<std::string>& default_path) = 0;

  // One window operation: "destroy", "close", "set-title" {title},
  // "is-fullscreen" (answers true or false), "set-fullscreen" {fullscreen},
  // "close-hook" {enabled}. Answers the JSON result (null for most); throws
  // std::invalid_argument for an unknown operation or bad arguments.
  virtual Json window_op(std::string_view op, const Json& args) = 0;
};

}  // namespace kestrum
