// `kestrum --serve 0` told to stop (SIGTERM) while page-store changes wait
// for the store's lock, held by another program: every change the server has
// read is answered before its connection closes (written once the lock comes,
// or refused once the store gives up waiting for it), and the program exits
// 0. (Under a held lock, 12 of 12 such changes were saved but never answered.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/shell_process.hpp"
#include "integration/shell_socket_client.hpp"
#include "integration/test_support.hpp"
#include "integration/transport_client.hpp"
#include "router/json.hpp"

namespace kestrum {
namespace quit_tests {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(TransportQuit, StoreChangesInHandAtTheStopAreAllAnsweredBeforeTheExit) {
  const struct {
    const char* what;
    bool release_lock;  // a moment after the stop; else the store gives up on it
  } rows[] = {{"the lock comes back after the stop", true}, {"the lock never comes back", false}};
  constexpr int kChanges = 12;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testing::TempDir home("quit-store-home");
    // Where the store lives with HOME set and XDG_CONFIG_HOME empty.
    const fs::path folder = home.path() / ".config" / "kestrum";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const int lock = ::open((folder / "page-storage.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const auto server = testing::serve_in_home(home);
    ASSERT_TRUE(server->wait_for_address()) << server->output();
    const int port = server->port();

    std::vector<int> connections;
    for (int i = 0; i < kChanges; ++i) {
      connections.push_back(testing::connect_loopback(port));
      const std::string change = Json{{"key", "k" + std::to_string(i)}, {"value", "v"}}.dump();
      ASSERT_TRUE(testing::send_bytes(connections.back(), testing::post_request(port, server->base() + "api/storage", change)));
    }
    // All are in the server's hands before the stop.
    EXPECT_TRUE(testing::eventually([&] {
      for (const int fd : connections) {
        if (testing::unread_by_server(fd, port) > 0) return false;
      }
      return true;
    }));
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    if (row.release_lock) {
      std::this_thread::sleep_for(300ms);
      ::flock(lock, LOCK_UN);
    }

    std::vector<testing::HttpAnswers> answers;
    for (const int fd : connections) {
      const std::string received = testing::receive_until(fd, [](const std::string&) { return false; });
      answers.push_back(testing::http_answers(received));
      ::close(fd);
    }
    EXPECT_EQ(server->wait_exit(), 0) << server->output();
    ::close(lock);

    const Json stored = Json::parse(testing::file_bytes(folder / "page-storage.json"), nullptr, false);
    for (int i = 0; i < kChanges; ++i) {
      SCOPED_TRACE("change " + std::to_string(i));
      const auto& split = answers[static_cast<std::size_t>(i)];
      const bool on_disk = stored.is_object() && stored.contains("k" + std::to_string(i));
      if (split.answers.size() != 1) {
        ADD_FAILURE() << split.answers.size() << " answers before the close, " << (on_disk ? "" : "not ")
                      << "written; then: " << split.rest.substr(0, 300);
        continue;
      }
      const testing::HttpAnswer& answer = split.answers[0];
      const bool written = answer.status == 200;
      if (written) {
        EXPECT_EQ(answer.body, R"({"ok":true})");
      } else {
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.error(), "page storage could not be written");
      }
      // Written exactly when the answer says so; never without the lock.
      EXPECT_EQ(on_disk, written);
      if (!row.release_lock) {
        EXPECT_FALSE(written);
      }
    }
  }
}

}  // namespace
}  // namespace quit_tests
}  // namespace kestrum
