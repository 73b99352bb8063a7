#pragma once
// Running the platform's programs (curl, xdg-open) as child processes: looked
// up on the search path, given an argument vector (never a shell), standard
// input from /dev/null and no descriptor of ours beyond 0, 1 and 2.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace kestrum {

struct ProgramResult {
  int exit_status = -1;     // the exit code; 128 + signal when killed
  std::string output;       // standard output
  std::string errors;       // standard error (its first kErrorLimit bytes)
  bool output_cut = false;  // more than the limit came: the child was killed
  bool stopped = false;     // the watcher asked to stop: the child was killed
};

// Standard error kept at most; the rest is read and dropped.
inline constexpr std::size_t kErrorLimit = 16 * 1024;

// Asked a few times a second while the child runs; false ends the child.
using ChildWatch = std::function<bool()>;

// The errno of a program that could not be started.
struct StartFailure {
  int error_number = 0;
};

// Runs `program` with `args`, reads its standard output (at most
// `output_limit` bytes; beyond that the child is killed and the result
// marked) and, apart, its standard error, and waits for it to end. With
// `file_size_limit`, no file the child writes may grow past that many bytes:
// a write beyond it ends the child with SIGXFSZ. With `watch`, the child is
// killed as soon as the watch answers false.
std::variant<ProgramResult, StartFailure> run_program(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      std::size_t output_limit,
                                                      std::optional<std::uint64_t> file_size_limit = std::nullopt,
                                                      const ChildWatch& watch = {});

// Starts `program` in a session of its own with all three standard streams on
// /dev/null and returns at once; a detached thread reaps it when it ends.
std::variant<pid_t, StartFailure> launch_detached(const std::string& program,
                                                  const std::vector<std::string>& args);

}  // namespace kestrum
