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
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <thread>

#include "integration/own_commands.hpp"
#include "integration/shell_process.hpp"
#include "integration/shell_socket_client.hpp"
#include "server/loopback_server.hpp"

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

// Raised by the test before it sends "hold_files", lowered to let it go.
std::atomic<bool>& files_held() {
  static std::atomic<bool> held{false};
  return held;
}

// Raised by "hold_files" once it holds the file thread.
std::atomic<bool>& files_holding() {
  static std::atomic<bool> holding{false};
  return holding;
}

// Test commands: "slow" and "hold" (until the test lets them go), "quick", and
// "hold_until_left" (until its requester has gone) run on the command thread,
// "hold_files" (until the test lets it go) on the file thread;
// "wait_for_stop" is a task that holds its worker until its run is stopped;
// "emit_progress" is a task that sends 1,000 opt-progress events;
// "quick_task" answers at once from the task pool.
std::vector<Command> test_commands() {
  std::vector<Command> commands;
  commands.push_back({"slow", Runs::main_thread, [](const RequestArgs&, CommandContext&) {
                        ran_order().push_back("slow start");
                        task_running() = true;  // reused as "the slow command is running"; lowered to let it end
                        for (const auto give_up = Clock::now() + 2min; task_running() && Clock::now() < give_up;) {
                          std::this_thread::sleep_for(1ms);
                        }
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
                        const auto deadline = Clock::now() + 2min;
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
  commands.push_back({"quick_task", Runs::task, [](const RequestArgs&, CommandContext&) { return resolve("quick"); }});
  commands.push_back({"hold", Runs::main_thread, [](const RequestArgs&, CommandContext&) {
                        task_running() = true;
                        for (const auto give_up = Clock::now() + 2min; task_running() && Clock::now() < give_up;) {
                          std::this_thread::sleep_for(1ms);
                        }
                        return resolve("held");
                      }});
  commands.push_back({"hold_files", Runs::file_thread, [](const RequestArgs&, CommandContext&) {
                        files_holding() = true;
                        for (const auto give_up = Clock::now() + 2min; files_held() && Clock::now() < give_up;) {
                          std::this_thread::sleep_for(1ms);
                        }
                        return resolve("files held");
                      }});
  commands.push_back({"hold_until_left", Runs::main_thread, [](const RequestArgs&, CommandContext& context) {
                        for (const auto give_up = Clock::now() + 2min;
                             !context.run.stop_requested() && Clock::now() < give_up;) {
                          std::this_thread::sleep_for(1ms);
                        }
                        return resolve("left");
                      }});
  commands.push_back({"faulty", Runs::main_thread, [](const RequestArgs&, CommandContext&) -> Reply {
                        throw std::runtime_error("body fault");
                      }});
  return commands;
}

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override { server_ = testing::started_server(home_.path(), commands_, true); }
  void TearDown() override { server_->stop(); }

  std::unique_ptr<httplib::Client> client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    c->set_read_timeout(120, 0);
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
  const auto deadline = Clock::now() + 2min;
  while (!task_running() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::thread second(send, "quick", "a");
  // "b" leaves only once "a" waits on the command thread behind the slow one:
  // a pause would not order them on a loaded machine. The slow one ends only
  // once both wait.
  while (server_->runner().held() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::thread third(send, "quick", "b");
  while (server_->runner().held() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  task_running() = false;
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
  const auto deadline = Clock::now() + 2min;
  while (!task_running() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(task_running());
  // Answered while the task still holds its thread, which only the stop
  // lets go: the task answers that it saw it.
  auto stop = client()->Post(path("api/invoke/stop_optimization").c_str(), "", "application/json");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->body, "null");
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
        // Whole events only: the last may come in two reads.
        self->data_lines = 0;
        for (std::size_t at = self->text.find("}\n\n"); at != std::string::npos;
             at = self->text.find("}\n\n", at + 1)) {
          ++self->data_lines;
        }
        return self->data_lines < 1000;
      });
    });
    readers.push_back(std::move(reader));
  }
  const auto deadline = Clock::now() + 2min;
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

// The program stops while the command thread is busy and requests wait
// behind it: the saves among them are still written, in their order, and
// answered, on the socket and over HTTP; the rest are answered without
// running. (A save queued so was never written, and nobody answered.)
TEST_F(InProcess, SavesReadBeforeTheStopAreWrittenAndAnswered) {
  const auto [fd, answer] = open_socket(server_->port(), path("api/socket"), testing::own_origin(server_->port()));
  ASSERT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
  const std::filesystem::path design = home_.path() / "design.kst";
  const std::filesystem::path image = home_.path() / "image.png";
  const std::filesystem::path table = home_.path() / "table.csv";
  task_running() = false;
  files_held() = true;
  files_holding() = false;
  const std::string held = masked_text_frame("1 hold\n{}") + masked_text_frame("6 hold_files\n{}");
  ::send(fd, held.data(), held.size(), MSG_NOSIGNAL);
  // Both threads held before anything else is sent: the socket's second
  // frame may be read after a request on another connection, which would
  // then find the file thread free.
  for (const auto give_up = Clock::now() + 2min; !(task_running() && files_holding()) && Clock::now() < give_up;) {
    std::this_thread::sleep_for(1ms);
  }
  const std::string queued =
      masked_text_frame("2 write_file\n" + Json{{"path", design.string()}, {"content", "first"}}.dump()) +
      masked_text_frame("3 quick\n{\"tag\":\"q\"}") +
      masked_text_frame("4 write_bytes\n" + Json{{"path", image.string()}, {"data", {137, 80, 78, 71}}}.dump()) +
      masked_text_frame("5 write_file\n" + Json{{"path", design.string()}, {"content", "second"}}.dump());
  ::send(fd, queued.data(), queued.size(), MSG_NOSIGNAL);
  std::string http_answer;
  std::thread http([&] {
    auto res = client()->Post(path("api/invoke/write_file").c_str(),
                              Json{{"path", table.string()}, {"content", "a,b\n"}}.dump(), "application/json");
    http_answer = res ? std::to_string(res->status) + " " + res->body : "no answer";
  });
  // All read and waiting behind the holds of the command and file threads.
  for (const auto give_up = Clock::now() + 2min; server_->runner().held() < 7 && Clock::now() < give_up;) {
    std::this_thread::sleep_for(1ms);
  }
  if (server_->runner().held() != 7u) {
    // Let the holds go so that the answers tell which request was missing.
    const std::size_t held_then = server_->runner().held();
    task_running() = false;
    files_held() = false;
    http.join();
    const std::string socket_answers = receive_until(
        fd, [](const std::string& r) { return testing::server_frames(r).size() >= 6; }, 10);
    ::close(fd);
    std::string frames;
    for (const std::string& frame : testing::server_frames(socket_answers)) frames += "\n  " + frame;
    FAIL() << held_then << " of 7 requests held; the HTTP request was answered " << http_answer
           << "; the socket's answers:" << frames;
  }

  std::thread stopping([&] { server_->stop(); });
  // Once the stop has begun, new requests are answered without running.
  for (const auto give_up = Clock::now() + 2min; Clock::now() < give_up;) {
    auto res = client()->Post(path("api/invoke/quick_task").c_str(), "{}", "application/json");
    if (res && res->body.find("was not run: the program is closing") != std::string::npos) break;
    std::this_thread::sleep_for(1ms);
  }
  task_running() = false;  // the holds end
  files_held() = false;
  stopping.join();
  http.join();
  const std::string replies = receive_until(fd, [](const std::string& r) {
    return r.find("5 200") != std::string::npos && r.find("1 200") != std::string::npos;
  });
  ::close(fd);
  // The two threads answer in their own orders.
  std::vector<std::string> frames = testing::server_frames(replies);
  std::sort(frames.begin(), frames.end());
  EXPECT_EQ(frames, (std::vector<std::string>{"1 200\n\"held\"", "2 200\n" + Json(design.string()).dump(),
                                              "3 400\ncommand 'quick' was not run: the program is closing",
                                              "4 200\nnull", "5 200\n" + Json(design.string()).dump(),
                                              "6 200\n\"files held\""}));
  EXPECT_EQ(http_answer, "200 " + Json(table.string()).dump());
  const auto slurp = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(slurp(design), "second");
  EXPECT_EQ(slurp(image), "\x89PNG");
  EXPECT_EQ(slurp(table), "a,b\n");
}

// A page that closes with requests waiting: its saves are still written, the
// rest are not run for nobody (a client that sent a page's refresh and left
// had every analysis of it computed).
TEST_F(InProcess, RequestsOfAPageThatLeftAreNotRunButItsSaves) {
  const auto [fd, answer] = open_socket(server_->port(), path("api/socket"), testing::own_origin(server_->port()));
  ASSERT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
  ran_order().clear();
  const std::filesystem::path design = home_.path() / "left.kst";
  const std::string frames = masked_text_frame("1 hold_until_left\n{}") + masked_text_frame("2 quick\n{\"tag\":\"unread\"}") +
                             masked_text_frame("3 write_file\n" + Json{{"path", design.string()}, {"content", "kept"}}.dump()) +
                             masked_text_frame("4 quick\n{\"tag\":\"unread too\"}");
  ::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL);
  // The save runs on the file thread at once; the rest wait behind the hold.
  const auto saved = [&] { return std::filesystem::exists(design); };
  for (const auto give_up = Clock::now() + 2min; (server_->runner().held() < 3 || !saved()) && Clock::now() < give_up;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(saved());
  ::close(fd);  // the hold ends once the server sees the page gone
  for (const auto give_up = Clock::now() + 2min; server_->runner().held() > 0 && Clock::now() < give_up;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(ran_order().empty()) << ::testing::PrintToString(ran_order());
  std::ifstream in(design);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

TEST_F(InProcess, EventsWithoutTokenAre403) {
  auto res = client()->Get("/api/events");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

}  // namespace
}  // namespace kestrum
