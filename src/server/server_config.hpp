#pragma once
// How a LoopbackServer is set up.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "run/command_runner.hpp"

namespace kestrum {

struct ServerConfig {
  std::uint16_t port = 0;  // 0: any free port
  std::optional<std::string> report_url;
  std::filesystem::path storage_file;
  CommandLookup lookup = find_command;
  bool log_commands = false;  // names of the commands run, to stderr
  // What all requests hold together (see Limits, RequestBudget); the
  // largest request follows from it.
  std::size_t held_body_bytes = std::size_t{1} << 30;
  // How long requests waiting for room wait while nothing moves before they
  // are refused as busy: 413 over HTTP; a socket closes with 1013 once what
  // it read is answered.
  std::chrono::milliseconds busy_after = std::chrono::seconds(5);
  // How long a request or socket message may hold room while its peer keeps
  // it waiting, before it gives way to another that needs room (the one its
  // peer kept waiting longest goes first).
  std::chrono::milliseconds slow_holder_grace = std::chrono::seconds(5);
  // A request head must be whole this long after its first byte; a
  // connection with nothing in flight is closed after as long.
  std::chrono::milliseconds head_deadline = std::chrono::seconds(30);
  // The program ends right after stop(): once the saves begun before it are
  // written (at most LoopbackServer::kSaveGrace), remove the temporary file of
  // any save still running and refuse later saves.
  bool settle_saves_on_stop = false;
};

}  // namespace kestrum
