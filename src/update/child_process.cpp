/*
 * Starts external programs with posix_spawnp and turns the way they end into a single status
 * number. Both entry points build the argument vector and the child's descriptor and signal setup
 * with the same helpers, then spawn, and a successful start leads to one wait_for call that reaps
 * the child. run_program drains the child's two pipes in a poll loop first and waits on the
 * calling thread, while launch_detached leaves the wait to a thread of its own.
 */
#include "update/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace kestrum {
namespace {

// posix_spawn's attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

// Standard input from /dev/null, the given descriptors (or /dev/null) on 1
// and 2, everything above 2 closed, default signal handling.
void prepare_child(SpawnSetup& setup, int output_fd, int error_fd, short extra_flags) {
  posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  if (output_fd >= 0) {
    posix_spawn_file_actions_adddup2(setup.actions(), output_fd, 1);
    posix_spawn_file_actions_adddup2(setup.actions(), error_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(setup.actions(), 1, 2);
  }
  // File actions run in the order they were added, so this must stay last: closing from 3 up
  // before the dup2 calls would remove the pipe ends they copy.
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  sigset_t all;
  sigfillset(&all);
  // Ignored signals and the blocked mask survive exec, so without these two settings the program
  // would inherit whatever this process ignores or blocks.
  posix_spawnattr_setsigdefault(setup.attributes(), &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(setup.attributes(), &none);
  // The signal sets stored above take effect only when their flags are named here.
  posix_spawnattr_setflags(setup.attributes(),
                           static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags));
}

// The returned pointers point into `storage`, so the caller must keep it alive and unchanged until
// the spawn has returned. The program's name becomes argv[0], and the null pointer ends the list
// as exec requires.
std::vector<char*> argument_vector(const std::string& program, std::vector<std::string>& storage,
                                   const std::vector<std::string>& args) {
  storage.clear();
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (std::string& text : storage) argv.push_back(text.data());
  argv.push_back(nullptr);
  return argv;
}

// Blocks until the child ends and reaps it, retrying when a signal interrupts the wait. A child
// ended by SIGKILL (9) gives 128 + 9 = 137; -1 means the wait itself failed.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Caps the size of the files a started child may write, and keeps it from
// leaving a core file when the cap ends it. posix_spawn has no attribute for
// limits; it returns once the child has replaced itself by the program, and
// the program cannot have written a byte of a download before it has
// connected and been answered, so the cap is in place before it matters.
void limit_file_size(pid_t pid, std::uint64_t bytes) {
  // Soft and hard limit get the same value, so an unprivileged child cannot raise the cap again.
  const rlimit size{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  ::prlimit(pid, RLIMIT_FSIZE, &size, nullptr);
  const rlimit no_core{0, 0};
  ::prlimit(pid, RLIMIT_CORE, &no_core, nullptr);
}

// A pipe whose ends close with it.
class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_write_end();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile; the copies
  // dup2 makes on 1 and 2 do not carry the flag.
  bool open() { return ::pipe2(fds_, O_CLOEXEC) == 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_write_end() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    // Marking the end closed lets the destructor call this again without closing a descriptor
    // number that has since been reused.
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// How often a watched child's watcher is asked.
constexpr int kWatchIntervalMs = 100;

}  // namespace

std::variant<ProgramResult, StartFailure> run_program(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      std::size_t output_limit,
                                                      std::optional<std::uint64_t> file_size_limit,
                                                      const ChildWatch& watch) {
  Pipe output;
  Pipe errors;
  if (!output.open() || !errors.open()) return StartFailure{errno};
  std::vector<std::string> storage;
  std::vector<char*> argv = argument_vector(program, storage, args);
  pid_t pid = -1;
  int spawn_error = 0;
  {
    SpawnSetup setup;
    prepare_child(setup, output.write_end(), errors.write_end(), 0);
    spawn_error = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  }
  // The parent must drop its own write ends: while it holds one, the reads below never see end of
  // file and the loop would not finish.
  output.close_write_end();
  errors.close_write_end();
  if (spawn_error != 0) return StartFailure{spawn_error};
  if (file_size_limit) limit_file_size(pid, *file_size_limit);

  ProgramResult result;
  char buffer[65536];
  bool output_open = true;
  bool errors_open = true;
  // The child has not been reaped yet, so the pid still belongs to it. wait_for after the loop
  // collects the killed child.
  const auto stop_child = [&] {
    ::kill(pid, SIGKILL);
    output_open = errors_open = false;
  };
  while (output_open || errors_open) {
    // poll skips an entry with a negative descriptor and reports no events for it, so a finished
    // stream does not keep waking the loop.
    pollfd polled[2] = {{output_open ? output.read_end() : -1, POLLIN, 0},
                        {errors_open ? errors.read_end() : -1, POLLIN, 0}};
    const int ready = ::poll(polled, 2, watch ? kWatchIntervalMs : -1);
    if (ready < 0 && errno != EINTR) break;
    // Asked after each wake-up, including timeouts and interrupted polls, so a silent child can be
    // stopped too.
    if (watch && !watch()) {
      result.stopped = true;
      stop_child();
      break;
    }
    if (ready <= 0) continue;
    if (polled[1].revents != 0) {
      const ssize_t n = ::read(errors.read_end(), buffer, sizeof buffer);
      if (n > 0) {
        // With 16000 bytes held and 1000 read, 384 are kept, and later pieces add 0. Reading goes
        // on regardless, because a full pipe would block the child.
        const std::size_t keep = std::min(static_cast<std::size_t>(n), kErrorLimit - result.errors.size());
        result.errors.append(buffer, keep);
      } else if (n == 0 || errno != EINTR) {
        errors_open = false;
      }
    }
    if (polled[0].revents != 0) {
      const ssize_t n = ::read(output.read_end(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        output_open = false;
        continue;
      }
      const std::size_t room = output_limit - result.output.size();
      // With a limit of 100 and 90 bytes held, a piece of 20 adds 10 and marks the cut, while a
      // piece of exactly 10 fits and leaves the result unmarked.
      if (static_cast<std::size_t>(n) > room) {
        result.output.append(buffer, room);
        result.output_cut = true;
        stop_child();
        break;
      }
      result.output.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Closed streams do not mean that the child has ended, so this may still block; each way out of
  // the loop passes here, which leaves no zombie.
  result.exit_status = wait_for(pid);
  return result;
}

std::variant<pid_t, StartFailure> launch_detached(const std::string& program,
                                                  const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  std::vector<char*> argv = argument_vector(program, storage, args);
  pid_t pid = -1;
  int spawn_error = 0;
  {
    SpawnSetup setup;
    prepare_child(setup, -1, -1, POSIX_SPAWN_SETSID);
    spawn_error = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  }
  if (spawn_error != 0) return StartFailure{spawn_error};
  // The pid is captured by value because the thread outlives this call. The exit status is
  // dropped; the wait serves only to reap the child.
  std::thread([pid] { wait_for(pid); }).detach();
  return pid;
}

}  // namespace kestrum
