#pragma once
// What the command line asks for. Only the first argument after the program's
// path is looked at, compared byte for byte.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kestrum {

struct EntryChoice {
  enum class Mode { demo_export, serve, window, invalid_port };
  Mode mode = Mode::window;
  std::optional<std::string> demo_dir;  // demo_export: the output folder, if given
  std::uint16_t port = 0;               // serve: 0 picks a free port
  std::string bad_port;                 // invalid_port: the text refused
};

// `args` is the whole command line, the program's path first.
EntryChoice choose_entry(std::span<const std::string> args);

// Parses a TCP port: decimal digits only, 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace kestrum
