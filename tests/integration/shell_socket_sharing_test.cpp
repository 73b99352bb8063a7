// Command sockets shared by several pages: a request's progress comes on its
// socket ahead of its answer, and when more pages open sockets than the
// server keeps, the least used one gives way after answering what it read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "integration/own_commands.hpp"
#include "integration/shell_process.hpp"
#include "integration/shell_socket_client.hpp"
#include "server/loopback_server.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::masked_text_frame;
using testing::open_socket;
using testing::own_origin;
using testing::receive_until;
using testing::send_bytes;
using testing::server_frames;

const std::string kEvictedClose("\x88\x02\x03\xF5", 4);  // close frame, 1013

// Holds the command thread until the test lets it go (or a hang guard passes).
std::atomic<bool>& held() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Long runs begun; each holds its thread until the test lets the long runs
// go (or a hang guard passes).
std::atomic<int>& long_runs_begun() {
  static std::atomic<int> count{0};
  return count;
}
std::atomic<bool>& long_runs_held() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::vector<Command> sharing_commands() {
  std::vector<Command> commands;
  // 40 progress events, then the answer; on the task pool and on the command thread.
  const auto progress = [](const RequestArgs&, CommandContext& context) {
    for (int step = 1; step <= 40; ++step) {
      Json payload = Json::object();
      payload["step"] = step;
      context.events.emit("opt-progress", payload);
    }
    return resolve("done");
  };
  commands.push_back({"progress_task", Runs::task, progress});
  commands.push_back({"progress_plain", Runs::main_thread, progress});
  commands.push_back({"quick", Runs::main_thread, [](const RequestArgs&, CommandContext&) { return resolve("quick"); }});
  commands.push_back({"quick_task", Runs::task, [](const RequestArgs&, CommandContext&) { return resolve("quick"); }});
  commands.push_back({"hold", Runs::main_thread, [](const RequestArgs&, CommandContext&) {
                        for (const auto give_up = std::chrono::steady_clock::now() + 2min;
                             held() && std::chrono::steady_clock::now() < give_up;) {
                          std::this_thread::sleep_for(1ms);
                        }
                        return resolve("held");
                      }});
  commands.push_back({"long_task", Runs::task, [](const RequestArgs&, CommandContext&) {
                        ++long_runs_begun();
                        for (const auto give_up = std::chrono::steady_clock::now() + 2min;
                             long_runs_held() && std::chrono::steady_clock::now() < give_up;) {
                          std::this_thread::sleep_for(1ms);
                        }
                        return resolve("long");
                      }});
  return commands;
}

class SocketSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig config;
    config.storage_file = home_.path() / "page-storage.json";
    config.lookup = testing::own_commands(commands_);
    server_ = std::make_unique<LoopbackServer>(std::move(config));
    server_->start();
  }
  void TearDown() override {
    held() = false;
    long_runs_held() = false;
    for (const int fd : sockets_) ::close(fd);
    server_->stop();
  }

  int open_command_socket() {
    const auto [fd, answer] = open_socket(server_->port(), "/" + server_->token() + "/api/socket",
                                          own_origin(server_->port()));
    EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
    sockets_.push_back(fd);
    return fd;
  }
  // Sends one request and reads until its answer (or a close) has come.
  static std::vector<std::string> request(int fd, const std::string& id, const std::string& name) {
    send_bytes(fd, masked_text_frame(id + " " + name + "\n{}"));
    return server_frames(receive_until(fd, [&](const std::string& r) {
      for (const std::string& frame : server_frames(r)) {
        if (frame.rfind(id + " 200", 0) == 0 || frame.rfind("\x88", 0) == 0) return true;
      }
      return false;
    }));
  }

  const std::vector<Command> commands_ = sharing_commands();
  testing::TempDir home_{"sharing"};
  std::unique_ptr<LoopbackServer> server_;
  std::vector<int> sockets_;
};

TEST_F(SocketSharing, EveryProgressEventComesOnTheSocketBeforeTheAnswer) {
  const auto stream = server_->events().subscribe();
  const int fd = open_command_socket();
  for (const std::string name : {"progress_task", "progress_plain"}) {
    const auto frames = request(fd, "5", name);
    ASSERT_EQ(frames.size(), 41u) << name;
    for (int step = 1; step <= 40; ++step) {
      EXPECT_EQ(frames[step - 1], "5 event opt-progress\n{\"step\":" + std::to_string(step) + "}") << name;
    }
    EXPECT_EQ(frames.back(), "5 200\n\"done\"") << name;
  }
  // The events of a socket's request go to that socket alone.
  EXPECT_EQ(stream->take(), "");
  server_->events().unsubscribe(stream);
}

// The socket idle longest gives way, whether or not it waits for an answer.
// Here seven pages wait on the command thread and the eighth was just
// answered: counting only sockets with nothing in hand as idle, the server
// evicted the one page that had just been served.
TEST_F(SocketSharing, TheSocketIdleLongestGivesWayWhateverItHasInHand) {
  std::vector<int> fds;
  for (std::size_t i = 0; i < LoopbackServer::kMaxSockets; ++i) fds.push_back(open_command_socket());
  held() = true;
  // Read in this order: each before the next is sent.
  const auto read = [&](std::size_t waiting) {
    for (const auto give_up = std::chrono::steady_clock::now() + 2min;
         server_->runner().held() < waiting && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(1ms);
    }
  };
  send_bytes(fds[0], masked_text_frame("1 hold\n{}"));
  read(1);
  for (std::size_t i = 1; i + 1 < fds.size(); ++i) {
    send_bytes(fds[i], masked_text_frame("2 quick\n{}"));
    read(i + 1);
  }
  EXPECT_EQ(request(fds.back(), "3", "quick_task"), std::vector<std::string>{"3 200\n\"quick\""});

  const int newest = open_command_socket();
  // The newest socket is counted (and one gives way) before it reads its
  // first request: once that is answered, the eviction has been decided.
  EXPECT_EQ(request(newest, "6", "quick_task"), std::vector<std::string>{"6 200\n\"quick\""});
  EXPECT_EQ(request(fds.back(), "4", "quick_task"), std::vector<std::string>{"4 200\n\"quick\""});
  held() = false;
  // The evicted page gets the answer of what it read, then the close; the
  // others are answered and serve on.
  const std::string evicted =
      receive_until(fds[0], [](const std::string& r) { return r.find(kEvictedClose) != std::string::npos; });
  EXPECT_EQ(server_frames(evicted), (std::vector<std::string>{"1 200\n\"held\"", kEvictedClose.substr(0, 1) + "\x03\xF5"}));
  for (std::size_t i = 1; i + 1 < fds.size(); ++i) {
    EXPECT_EQ(server_frames(receive_until(fds[i], [](const std::string& r) { return !r.empty(); })),
              std::vector<std::string>{"2 200\n\"quick\""});
  }
  EXPECT_EQ(request(newest, "5", "quick"), std::vector<std::string>{"5 200\n\"quick\""});
}

// With every socket waiting for an answer, the least used still gives way:
// it sends the answer of what it read before it closes.
TEST_F(SocketSharing, AnEvictedSocketAnswersWhatItReadBeforeItCloses) {
  long_runs_begun() = 0;
  long_runs_held() = true;
  std::vector<int> fds;
  for (std::size_t i = 0; i < LoopbackServer::kMaxSockets; ++i) fds.push_back(open_command_socket());
  for (std::size_t i = 0; i < fds.size(); ++i) {
    send_bytes(fds[i], masked_text_frame("7 long_task\n{}"));
    // Read in this order: each begun before the next is sent.
    for (const auto give_up = std::chrono::steady_clock::now() + 2min;
         long_runs_begun() <= static_cast<int>(i) && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(long_runs_begun(), static_cast<int>(i) + 1);
  }
  // Once the newest socket has an answer, one has been chosen to give way
  // (see above): only then do the runs end, each socket still waiting for
  // its answer when the choice was made.
  EXPECT_EQ(request(open_command_socket(), "8", "quick"), std::vector<std::string>{"8 200\n\"quick\""});
  long_runs_held() = false;
  const std::string received =
      receive_until(fds[0], [](const std::string& r) { return r.find(kEvictedClose) != std::string::npos; });
  EXPECT_EQ(server_frames(received), (std::vector<std::string>{"7 200\n\"long\"", kEvictedClose.substr(0, 1) + "\x03\xF5"}));
}

}  // namespace
}  // namespace kestrum
