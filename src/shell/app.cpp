#include "shell/app.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "demo/demo_export.hpp"
#include "shell/entry.hpp"
#include "server/loopback_server.hpp"
#include "shell/setup.hpp"
#include "shell/window.hpp"

namespace kestrum {
namespace {

// A whole positive number from the environment, or none.
std::optional<std::size_t> positive_setting(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  std::size_t value = 0;
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size() || value == 0) return std::nullopt;
  return value;
}

// None, with the reason on standard error, when the user has no private
// folder for the page store.
std::optional<ServerConfig> server_config(std::uint16_t port) {
  ServerConfig config;
  config.port = port;
  config.report_url = checked_report_url(std::getenv("KESTRUM_REPORT_URL"));
  auto storage_file = default_storage_file();
  if (auto* refusal = std::get_if<std::string>(&storage_file)) {
    std::cerr << "kestrum: " << *refusal << "; set HOME to a folder of yours" << std::endl;
    return std::nullopt;
  }
  config.storage_file = std::get<std::filesystem::path>(storage_file);
  config.settle_saves_on_stop = true;
  // How long a slow sender may hold what it read while others need room,
  // shortened by tests and probes.
  if (const auto grace = positive_setting("KESTRUM_SLOW_HOLDER_GRACE_MS")) {
    config.slow_holder_grace = std::chrono::milliseconds(*grace);
  }
  // The bound on what requests hold, how long waiters wait while nothing
  // moves, and how long a head may take, scaled down by tests and probes.
  if (const auto bytes = positive_setting("KESTRUM_HELD_BODY_BYTES")) config.held_body_bytes = *bytes;
  if (const auto wait = positive_setting("KESTRUM_BUSY_AFTER_MS")) config.busy_after = std::chrono::milliseconds(*wait);
  if (const auto deadline = positive_setting("KESTRUM_HEAD_DEADLINE_MS")) {
    config.head_deadline = std::chrono::milliseconds(*deadline);
  }
  const char* log = std::getenv("KESTRUM_LOG_COMMANDS");
  config.log_commands = log != nullptr && std::string_view(log) == "1";
  return config;
}

void run_setup_hook() {
  if (const auto dir = executable_dir()) setup_app(*dir);
}

// A write past RLIMIT_FSIZE must fail with EFBIG ("File too large") and leave
// the target as it was, not end the process; a write to a closed connection
// fails with EPIPE.
void ignore_write_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

// Written by the stop signals' handler, read by the main thread.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

// `--serve [port]`: the server alone until SIGINT, SIGTERM or SIGHUP.
int serve_only(ServerConfig config) {
  // Block the stop signals before the server's threads exist, so they
  // inherit the mask and the main thread takes them. Libraries may have
  // started threads of their own before main (the web engine's does), so the
  // signals are caught, never left to end the process before the saves it
  // read are written.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    std::cerr << "error while running the application: " << std::strerror(errno) << std::endl;
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);

  run_setup_hook();
  LoopbackServer server(std::move(config));
  try {
    server.start();
  } catch (const std::exception& e) {
    std::cerr << "error while running the application: " << e.what() << std::endl;
    return 1;
  }
  std::cout << "Serving Kestrum at " << server.base_url() << std::endl;

  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  char byte = 0;
  while (::read(stop_pipe[0], &byte, 1) != 1) {
  }
  server.stop();  // stops every run; the saves it has read are still written
  std::fflush(nullptr);
  std::_Exit(0);  // running tasks are not waited for
}

}  // namespace

int run_app(int argc, char** argv) {
  ignore_write_signals();
  const std::vector<std::string> args(argv, argv + argc);
  const EntryChoice choice = choose_entry(args);
  switch (choice.mode) {
    case EntryChoice::Mode::demo_export:
      return run_demo_export(choice.demo_dir);
    case EntryChoice::Mode::invalid_port:
      std::cerr << "invalid port: " << choice.bad_port << std::endl;
      return 2;
    case EntryChoice::Mode::serve:
    case EntryChoice::Mode::window:
      break;
  }
  auto config = server_config(choice.mode == EntryChoice::Mode::serve ? choice.port : 0);
  if (!config) return 1;
  if (choice.mode == EntryChoice::Mode::serve) return serve_only(std::move(*config));
  return run_window(std::move(*config), run_setup_hook);
}

}  // namespace kestrum
