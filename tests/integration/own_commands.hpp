#pragma once
// The command lookup of a server a test runs in its own process: the test's
// own commands, then (when asked) the program's.
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "router/command.hpp"
#include "run/command_runner.hpp"
#include "server/loopback_server.hpp"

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

// A started server in the test's own process, its page store in `home`;
// `adjust` changes its configuration first.
inline std::unique_ptr<LoopbackServer> started_server(const std::filesystem::path& home,
                                                      const std::vector<Command>& commands,
                                                      bool then_the_programs = false,
                                                      const std::function<void(ServerConfig&)>& adjust = {}) {
  ServerConfig config;
  config.storage_file = home / "page-storage.json";
  config.lookup = own_commands(commands, then_the_programs);
  if (adjust) adjust(config);
  auto server = std::make_unique<LoopbackServer>(std::move(config));
  server->start();
  return server;
}

}  // namespace kestrum::testing
