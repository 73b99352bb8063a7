#pragma once
// Starts `kestrum --serve <port>` as a child with its own HOME and reads the
// address it prints. Tests talk to it on 127.0.0.1 only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace kestrum::testing {

// The program the servers start: the built one, unless a test points it at a
// copy of its own.
inline const char* program_to_start = KESTRUM_EXE;

struct ServeResult {
  pid_t pid = -1;
  int port = 0;
  std::string token;
  std::string output;  // what was read from stdout and stderr before the line
};

class ServeProcess {
 public:
  // `env` entries ("NAME=value") replace or add to the test's environment.
  explicit ServeProcess(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& over : env) {
        if (entry.substr(0, entry.find('=') + 1) == over.substr(0, over.find('=') + 1)) replaced = true;
      }
      if (!replaced) environment.push_back(entry);
    }
    for (const auto& over : env) environment.push_back(over);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    std::vector<std::string> argv_text = {program_to_start};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program_to_start, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];
  }

  ~ServeProcess() {
    stop();
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  // Reads until the "Serving Kestrum at" line or the end of output.
  bool wait_for_address() {
    static const std::regex line(R"(Serving Kestrum at http://127\.0\.0\.1:(\d+)/([A-Za-z0-9_-]+)/\n)");
    char buffer[4096];
    for (;;) {
      std::smatch m;
      if (std::regex_search(output_, m, line)) {
        port_ = std::stoi(m[1]);
        token_ = m[2];
        return true;
      }
      const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Everything printed until the process ends, and its exit status.
  int wait_exit() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out_fd_, buffer, sizeof buffer)) > 0) output_.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return -1;
  }

  // SIGTERM and the exit status (the server exits 0 on it).
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    return wait_exit();
  }

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& output() const { return output_; }
  std::string base() const { return "/" + token_ + "/"; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  std::string token_;
  std::string output_;
};

// A fresh folder under the system temp folder, removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    path_ = std::filesystem::temp_directory_path() /
            ("kestrum-" + tag + "-" + std::to_string(::getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `kestrum --serve 0` with `home` as its home folder and no XDG config
// folder, so its page storage lives and dies with the test.
inline std::unique_ptr<ServeProcess> serve_in_home(const TempDir& home) {
  return std::make_unique<ServeProcess>(
      std::vector<std::string>{"--serve", "0"},
      std::vector<std::string>{"HOME=" + home.path().string(), "XDG_CONFIG_HOME="});
}

}  // namespace kestrum::testing
