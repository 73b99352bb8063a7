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
  // What the bodies of all requests read and not yet answered may take
  // together (see RequestMemory): twice the largest body, so one request at
  // the limit leaves the page room. A smaller bound lowers the largest body
  // to it.
  std::size_t held_body_bytes = std::size_t{1} << 30;
  // How long a body waits for room in the bound (unread, or paused halfway
  // when its length was not announced) before it is refused: 413 over HTTP;
  // a socket closes with 1013 once what it read is answered.
  std::chrono::milliseconds admission_wait = std::chrono::seconds(60);
  // How long a request or socket message may hold what it has read while its
  // bytes keep it waiting, before it gives way to another that needs room or
  // a socket slot (the one waiting longest for its bytes goes first).
  std::chrono::milliseconds slow_holder_grace = std::chrono::seconds(5);
  // The program ends right after stop(): once the saves begun before it are
  // written (at most LoopbackServer::kSaveGrace), remove the temporary file of
  // any save still running and refuse later saves.
  bool settle_saves_on_stop = false;
};

}  // namespace kestrum
