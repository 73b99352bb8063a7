// The loopback server run in this process with a few test commands of its own:
// arrival order on the command thread, tasks beside it, and event streams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "integration/shell_process.hpp"
#include "integration/shell_socket_client.hpp"
#include "shell/loopback_server.hpp"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the test commands did, in the order they did it (only the command
// thread writes it while requests are in flight).
std::vector<std::string>& ran_order() {
  static std::vector<std::string> order;
  return order;
}

std::atomic<bool>& task_running() {
  static std::atomic<bool> running{false};
  return running;
}

// Test commands: "slow" and "quick" run on the command thread; "wait_for_stop"
// is a task that holds its worker until its run is stopped; "emit_progress"
// is a task that sends 1,000 opt-progress events.
std::vector<Command> test_commands() {
  std::vector<Command> commands;
  commands.push_back({"slow", Runs::main_thread, [](const RequestArgs&, CommandContext&) {
                        ran_order().push_back("slow start");
                        task_running() = true;  // reused as "the slow command is running"
                        std::this_thread::sleep_for(300ms);
                        ran_order().push_back("slow end");
                        return resolve("slow");
                      }});
  commands.push_back({"quick", Runs::main_thread, [](const RequestArgs& args, CommandContext&) {
                        ran_order().push_back(args.object().value("tag", ""));
                        return resolve(args.object().value("tag", ""));
                      }});
  commands.push_back({"wait_for_stop", Runs::task,
                      [](const RequestArgs&, CommandContext& context) {
                        task_running() = true;
                        const auto deadline = Clock::now() + 20s;
                        while (!context.run.stop_requested() && Clock::now() < deadline) {
                          std::this_thread::sleep_for(1ms);
                        }
                        return resolve(context.run.stop_requested());
                      },
                      StopGroup::optimisation});
  commands.push_back({"emit_progress", Runs::task, [](const RequestArgs&, CommandContext& context) {
                        for (int i = 0; i < 1000; ++i) {
                          Json payload = Json::object();
                          payload["iter"] = i;
                          payload["bestMerit"] = i == 500 ? std::nan("") : 1.5;
                          context.events.emit("opt-progress", payload);
                        }
                        return resolve(nullptr);
                      }});
  commands.push_back({"faulty", Runs::main_thread, [](const RequestArgs&, CommandContext&) -> Reply {
                        throw std::runtime_error("body fault");
                      }});
  return commands;
}

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig config;
    config.storage_file = home_.path() / "page-storage.json";
    config.lookup = [this](std::string_view name) -> const Command* {
      for (const Command& c : commands_) {
        if (c.name == name) return &c;
      }
      return find_command(name);
    };
    server_ = std::make_unique<LoopbackServer>(std::move(config));
    server_->start();
  }
  void TearDown() override { server_->stop(); }

  std::unique_ptr<httplib::Client> client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    c->set_read_timeout(30, 0);
    c->set_tcp_nodelay(true);  // headers and body leave at once: no Nagle delay
    return c;
  }
  std::string path(const std::string& rest) const { return "/" + server_->token() + "/" + rest; }

  const std::vector<Command> commands_ = test_commands();
  testing::TempDir home_{"inprocess"};
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(InProcess, SynchronousCommandsAnswerInArrivalOrder) {
  ran_order().clear();
  task_running() = false;
  auto send = [&](const std::string& name, const std::string& tag) {
    auto res = client()->Post(path("api/invoke/" + name).c_str(), R"({"tag":")" + tag + R"("})", "application/json");
    EXPECT_TRUE(res && res->status == 200);
  };
  std::thread first(send, "slow", "");
  const auto deadline = Clock::now() + 10s;
  while (!task_running() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::thread second(send, "quick", "a");
  std::this_thread::sleep_for(100ms);
  std::thread third(send, "quick", "b");
  first.join();
  second.join();
  third.join();
  // Each ran only after the one before it had finished.
  EXPECT_EQ(ran_order(), (std::vector<std::string>{"slow start", "slow end", "a", "b"}));
}

TEST_F(InProcess, StopIsAnsweredAtOnceWhileATaskBlocks) {
  task_running() = false;
  std::string task_answer;
  std::thread task([&] {
    auto res = client()->Post(path("api/invoke/wait_for_stop").c_str(), "{}", "application/json");
    task_answer = res ? res->body : "failed";
  });
  const auto deadline = Clock::now() + 10s;
  while (!task_running() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(task_running());
  // The machine may be busy with other work: the best of three round trips
  // on a kept-alive connection shows what the server itself takes.
  auto stopper = client();
  auto fastest = Clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    auto stop = stopper->Post(path("api/invoke/stop_optimization").c_str(), "", "application/json");
    fastest = std::min(fastest, Clock::now() - start);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->body, "null");
  }
  EXPECT_LT(fastest, 100ms);
  task.join();
  EXPECT_EQ(task_answer, "true");
}

TEST_F(InProcess, ThousandEventsReachTwoStreamsInOrder) {
  struct Reader {
    std::string text;
    int data_lines = 0;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Reader>> readers;
  for (int r = 0; r < 2; ++r) {
    auto reader = std::make_unique<Reader>();
    Reader* self = reader.get();
    const std::string events = path("api/events");
    const int port = server_->port();
    self->thread = std::thread([self, events, port] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(20, 0);
      c.Get(events.c_str(), [&](const char* data, std::size_t size) {
        self->text.append(data, size);
        self->data_lines = 0;
        for (std::size_t at = self->text.find("data: "); at != std::string::npos;
             at = self->text.find("data: ", at + 1)) {
          ++self->data_lines;
        }
        return self->data_lines < 1000;
      });
    });
    readers.push_back(std::move(reader));
  }
  const auto deadline = Clock::now() + 5s;
  while (server_->events().stream_count() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server_->events().stream_count(), 2u);

  auto done = client()->Post(path("api/invoke/emit_progress").c_str(), "{}", "application/json");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "null");
  for (auto& reader : readers) {
    reader->thread.join();
    EXPECT_EQ(reader->text.rfind(": connected\n\n", 0), 0u);
    std::size_t at = 0;
    for (int i = 0; i < 1000; ++i) {
      const std::string merit = i == 500 ? "null" : "1.5";
      const std::string frame = "event: opt-progress\ndata: {\"iter\":" + std::to_string(i) +
                                ",\"bestMerit\":" + merit + "}\n\n";
      const std::size_t found = reader->text.find(frame, at);
      ASSERT_NE(found, std::string::npos) << "event " << i;
      at = found + frame.size();
    }
  }
}

TEST_F(InProcess, AFaultingBodyRejectsAndTheServerGoesOn) {
  auto c = client();
  auto res = c->Post(path("api/invoke/faulty").c_str(), "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"error":"body fault"})");
  auto after = c->Post(path("api/invoke/quick").c_str(), R"({"tag":"still here"})", "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, R"("still here")");
}

using testing::masked_text_frame;
using testing::open_socket;
using testing::receive_until;

TEST_F(InProcess, CommandSocketAnswersThePageAndRefusesOtherOrigins) {
  const int port = server_->port();
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    std::string path, origin, answer;
  };
  const Case refused[] = {
      {path("api/socket"), "", "HTTP/1.1 403"},
      {path("api/socket"), "Origin: http://127.0.0.1:1\r\n", "HTTP/1.1 403"},
      {"/not-the-token/api/socket", own, "HTTP/1.1 403"},
  };
  for (const Case& c : refused) {
    const auto [fd, answer] = open_socket(port, c.path, c.origin);
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << c.origin << answer;
    ::close(fd);
  }

  const auto [fd, answer] = open_socket(port, path("api/socket"), own);
  ASSERT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
  // Two requests at once; each answer names its request.
  const std::string both = masked_text_frame("7 quick\n{\"tag\":\"a\"}") + masked_text_frame("8 no_such\n{}");
  ::send(fd, both.data(), both.size(), MSG_NOSIGNAL);
  const std::string expected_a = "7 200\n\"a\"";
  const std::string expected_error = "8 400\ncommand 'no_such' not found";
  const std::string replies = receive_until(fd, [&](const std::string& r) {
    return r.find(expected_a) != std::string::npos && r.find(expected_error) != std::string::npos;
  });
  EXPECT_NE(replies.find(std::string("\x81") + static_cast<char>(expected_a.size()) + expected_a), std::string::npos);
  EXPECT_NE(replies.find(std::string("\x81") + static_cast<char>(expected_error.size()) + expected_error), std::string::npos);

  // Requests sent together run in the order sent: the page's refresh puts
  // the answers it draws first at the front.
  std::string burst;
  for (int id = 10; id < 20; ++id) burst += masked_text_frame(std::to_string(id) + " quick\n{\"tag\":\"t\"}");
  ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
  const std::string ordered = receive_until(fd, [](const std::string& r) { return r.find("19 200") != std::string::npos; });
  std::size_t at = 0;
  for (int id = 10; id < 20; ++id) {
    const std::size_t found = ordered.find(std::to_string(id) + " 200", at);
    ASSERT_NE(found, std::string::npos) << "answer " << id << " out of order in " << ordered;
    at = found;
  }
  ::close(fd);
}

TEST_F(InProcess, EventsWithoutTokenAre403) {
  auto res = client()->Get("/api/events");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

}  // namespace
}  // namespace kestrum
