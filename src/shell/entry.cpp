/*
 * Sorts the command line into a start mode; a port that parse_port turns down becomes a mode of
 * its own, with no exception thrown.
 */
#include "shell/entry.hpp"

#include <charconv>

namespace kestrum {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five characters cap the value at 99999, so it cannot overflow; "000080" is refused for its
  // length.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first non-digit: "80a" yields 80 but leaves `end` short of the text's
  // end.
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

EntryChoice choose_entry(std::span<const std::string> args) {
  EntryChoice choice;
  if (args.size() < 2) return choice;
  const std::string& first = args[1];
  if (first == "--compute-demo-data") {
    choice.mode = EntryChoice::Mode::demo_export;
    if (args.size() > 2) choice.demo_dir = args[2];
    return choice;
  }
  if (first == "--serve") {
    choice.mode = EntryChoice::Mode::serve;
    if (args.size() > 2) {
      const auto port = parse_port(args[2]);
      // Tests whether parsing succeeded, not the value, so "0" passes.
      if (!port) {
        choice.mode = EntryChoice::Mode::invalid_port;
        choice.bad_port = args[2];
        return choice;
      }
      choice.port = *port;
    }
    return choice;
  }
  return choice;  // anything else, a design-file path too, opens the window
}

}  // namespace kestrum
