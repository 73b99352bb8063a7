#pragma once
// The command lookup of a server a test runs in its own process: the test's
// own commands, then (when asked) the program's.
#include <string_view>
#include <vector>

#include "router/command.hpp"
#include "shell/command_runner.hpp"

namespace kestrum::testing {

// `commands` must outlive the server.
inline CommandLookup own_commands(const std::vector<Command>& commands, bool then_the_programs = false) {
  return [&commands, then_the_programs](std::string_view name) -> const Command* {
    for (const Command& c : commands) {
      if (c.name == name) return &c;
    }
    return then_the_programs ? find_command(name) : nullptr;
  };
}

}  // namespace kestrum::testing
