#include "shell/app.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "demo/demo_export.hpp"
#include "shell/entry.hpp"
#include "shell/loopback_server.hpp"
#include "shell/setup.hpp"
#include "shell/window.hpp"

namespace kestrum {
namespace {

ServerConfig server_config(std::uint16_t port) {
  ServerConfig config;
  config.port = port;
  config.report_url = checked_report_url(std::getenv("KESTRUM_REPORT_URL"));
  config.storage_file = default_storage_file();
  config.settle_saves_on_stop = true;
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

// `--serve [port]`: the server alone until SIGINT or SIGTERM.
int serve_only(std::uint16_t port) {
  // Block the stop signals before any thread exists, so every thread inherits
  // the mask and only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  run_setup_hook();
  LoopbackServer server(server_config(port));
  try {
    server.start();
  } catch (const std::exception& e) {
    std::cerr << "error while running the application: " << e.what() << std::endl;
    return 1;
  }
  std::cout << "Serving Kestrum at " << server.base_url() << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  server.stop();  // stops every run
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
      return serve_only(choice.port);
    case EntryChoice::Mode::window:
      break;
  }
  return run_window(server_config(0), run_setup_hook);
}

}  // namespace kestrum
