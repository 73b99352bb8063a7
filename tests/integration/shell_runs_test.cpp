// Long runs in the loopback server, run in this process with test commands
// that behave as an optimiser does (read their run's stop at the head of each
// iteration, report progress after each): a stop reaches every run, a run
// whose requester has gone ends, a new request waits for a thread of a full
// pool rather than stop a run (within a bound, past which it is refused as
// busy), and a page's repeat of a request still in hand shares its run. Also
// the last resort of a socket's handlers and what a socket answer may carry.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "integration/shell_process.hpp"
#include "integration/shell_socket_client.hpp"
#include "integration/test_support.hpp"
#include "lumic/unicode_upper.hpp"
#include "server/loopback_server.hpp"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::eventually;
using testing::masked_text_frame;
using testing::open_socket;
using testing::own_origin;
using testing::receive_answers;
using testing::receive_until;
using testing::send_bytes;
using testing::server_frames;

std::atomic<int> runs_started{0};
std::atomic<int> runs_stopped{0};

// 100 ms iterations until stopped; answers whether a stop ended it. Only a
// hang guard of five minutes ends it otherwise: a loaded machine may take a
// minute over what a test does while its runs go on.
Reply iterate(CommandContext& context) {
  ++runs_started;
  for (int iteration = 0; iteration < 3000; ++iteration) {
    if (context.run.stop_requested()) {
      ++runs_stopped;
      return resolve(true);
    }
    std::this_thread::sleep_for(100ms);
    Json progress = Json::object();
    progress["iter"] = iteration;
    context.events.emit("opt-progress", progress);
  }
  return resolve(false);
}

// A long analysis that waits until the test lets it go (or its run is
// stopped); answers the order in which it started.
std::atomic<int> analyses_started{0};
std::mutex analyses_mutex;
std::condition_variable analyses_go;
bool analyses_released = false;

void release_analyses() {
  {
    std::lock_guard lock(analyses_mutex);
    analyses_released = true;
  }
  analyses_go.notify_all();
}

Reply held_analysis(CommandContext& context) {
  const int serial = ++analyses_started;
  std::unique_lock lock(analyses_mutex);
  for (int i = 0; i < 600 && !analyses_released && !context.run.stop_requested(); ++i) {
    analyses_go.wait_for(lock, 100ms);
  }
  return resolve(serial);
}

std::vector<Command> run_commands() {
  std::vector<Command> commands;
  commands.push_back({"iterate", Runs::task,
                      [](const RequestArgs&, CommandContext& context) { return iterate(context); },
                      StopGroup::optimisation});
  commands.push_back({"task_quick", Runs::task, [](const RequestArgs&, CommandContext&) { return resolve("quick"); }});
  commands.push_back({.name = "held_analysis",
                      .runs = Runs::task,
                      .handler = [](const RequestArgs&, CommandContext& context) { return held_analysis(context); },
                      .repeat_shares_answer = true});
  return commands;
}

class LongRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    runs_started = 0;
    runs_stopped = 0;
    ServerConfig config;
    config.storage_file = home_.path() / "page-storage.json";
    config.lookup = [this](std::string_view name) -> const Command* {
      if (name == "lookup_fault") throw std::runtime_error("lookup fault");
      for (const Command& c : commands_) {
        if (c.name == name) return &c;
      }
      return find_command(name);
    };
    server_ = std::make_unique<LoopbackServer>(std::move(config));
    server_->start();
  }
  void TearDown() override {
    release_analyses();
    post("stop_optimization");
    server_->stop();
  }

  std::string path(const std::string& rest) const { return "/" + server_->token() + "/" + rest; }

  // The body of a 200 answer, else "failed".
  std::string post(const std::string& name) {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(300, 0);
    auto res = client.Post(path("api/invoke/" + name).c_str(), "{}", "application/json");
    return res && res->status == 200 ? res->body : "failed";
  }
  std::future<std::string> post_async(const std::string& name) {
    return std::async(std::launch::async, [this, name] { return post(name); });
  }
  int open_command_socket() {
    const auto [fd, answer] = open_socket(server_->port(), path("api/socket"), own_origin(server_->port()));
    EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
    return fd;
  }

  const std::vector<Command> commands_ = run_commands();
  testing::TempDir home_{"runs"};
  std::unique_ptr<LoopbackServer> server_;
};

// A stop reaches the runs of its time: the run already computing ends, the one
// requested right after goes on.
TEST_F(LongRuns, AStopReachesTheRunningRunWhenAnotherStartsRightAfter) {
  auto first = post_async("iterate");
  ASSERT_TRUE(eventually([] { return runs_started == 1; }));
  EXPECT_EQ(post("stop_optimization"), "null");
  auto second = post_async("iterate");
  ASSERT_TRUE(eventually([] { return runs_started == 2; }));
  ASSERT_EQ(first.wait_for(2min), std::future_status::ready);
  EXPECT_EQ(first.get(), "true");
  // The second began after the stop and runs on until the next one.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(post("stop_optimization"), "null");
  ASSERT_EQ(second.wait_for(2min), std::future_status::ready);
  EXPECT_EQ(second.get(), "true");
}

TEST_F(LongRuns, OneStopEndsEveryRun) {
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(post_async("iterate"));
  ASSERT_TRUE(eventually([] { return runs_started == 3; }));
  EXPECT_EQ(post("stop_optimization"), "null");
  for (auto& run : runs) {
    ASSERT_EQ(run.wait_for(2min), std::future_status::ready);
    EXPECT_EQ(run.get(), "true");
  }
}

// Nobody reads the answers of a closed socket or a dropped HTTP request:
// their runs end instead of holding the pool for minutes.
TEST_F(LongRuns, RunsWhoseRequesterHasGoneStop) {
  const int socket = open_command_socket();
  for (int id = 1; id <= 3; ++id) send_bytes(socket, masked_text_frame(std::to_string(id) + " iterate\n{}"));
  ASSERT_TRUE(eventually([] { return runs_started == 3; }));
  ::close(socket);
  EXPECT_TRUE(eventually([] { return runs_stopped == 3; })) << runs_stopped;

  const int http = testing::connect_loopback(server_->port());
  const std::string request = "POST " + path("api/invoke/iterate") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(server_->port()) + "\r\nContent-Length: 2\r\n\r\n{}";
  send_bytes(http, request);
  ASSERT_TRUE(eventually([] { return runs_started == 4; }));
  ::close(http);
  EXPECT_TRUE(eventually([] { return runs_stopped == 4; })) << runs_stopped;
  EXPECT_TRUE(eventually([this] { return server_->runner().running_tasks() == 0; }));
}

// With every task thread held by a run of a page that is still there, a new
// request waits for a thread: no run is stopped for it, and it runs as soon
// as one ends.
TEST_F(LongRuns, ANewRequestWaitsForAThreadWithoutStoppingAnyRun) {
  const int pool = static_cast<int>(CommandRunner::kTaskThreads);
  const int socket = open_command_socket();
  for (int id = 1; id < pool; ++id) send_bytes(socket, masked_text_frame(std::to_string(id) + " iterate\n{}"));
  // The last thread: a run whose requester the test ends.
  const int held = testing::connect_loopback(server_->port());
  send_bytes(held, "POST " + path("api/invoke/iterate") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(server_->port()) + "\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(eventually([pool] { return runs_started == pool; }));
  auto quick = post_async("task_quick");
  ASSERT_TRUE(eventually([this] { return server_->runner().waiting_tasks() == 1; }));
  EXPECT_EQ(runs_stopped, 0);
  ::close(held);
  ASSERT_EQ(quick.wait_for(2min), std::future_status::ready);
  EXPECT_EQ(quick.get(), "\"quick\"");
  EXPECT_EQ(runs_stopped, 1);
  EXPECT_TRUE(eventually([&] { return server_->runner().running_tasks() == static_cast<std::size_t>(pool - 1); }));
  EXPECT_EQ(runs_stopped, 1);
  ::close(socket);
}

// Past the bound of the requests one page may have waiting for a thread, its
// next long run is refused as busy at once; another page's still waits its
// turn, and every one taken is answered.
TEST_F(LongRuns, APagesRunsPastItsWaitingBoundAreRefusedAsBusy) {
  const int pool = static_cast<int>(CommandRunner::kTaskThreads);
  const int bound = static_cast<int>(TaskPool::kMaxWaitingPerSender);
  const int socket = open_command_socket();
  std::string frames;
  for (int id = 1; id <= pool; ++id) frames += masked_text_frame(std::to_string(id) + " iterate\n{}");
  send_bytes(socket, frames);
  ASSERT_TRUE(eventually([pool] { return runs_started == pool; }));
  frames.clear();
  for (int id = 101; id <= 100 + bound; ++id) frames += masked_text_frame(std::to_string(id) + " task_quick\n{}");
  send_bytes(socket, frames);
  ASSERT_TRUE(eventually([this, bound] { return server_->runner().waiting_tasks() == static_cast<std::size_t>(bound); }));
  send_bytes(socket, masked_text_frame("200 task_quick\n{}"));
  const auto refused = receive_answers(socket, 1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused.begin()->first, "200");
  EXPECT_EQ(refused.begin()->second,
            "400\ncommand 'task_quick' was not run: the program is busy (every thread for long runs is taken and "
            "too many requests wait for one); send it again when a run has ended");
  auto other_page = post_async("task_quick");
  ASSERT_TRUE(eventually([this, bound] { return server_->runner().waiting_tasks() == static_cast<std::size_t>(bound) + 1; }));
  EXPECT_EQ(runs_stopped, 0);

  EXPECT_EQ(post("stop_optimization"), "null");
  EXPECT_EQ(other_page.get(), "\"quick\"");
  const auto answers = receive_answers(socket, static_cast<std::size_t>(pool + bound));
  for (int id = 1; id <= pool; ++id) EXPECT_EQ(answers.at(std::to_string(id)), "200\ntrue") << id;
  for (int id = 101; id <= 100 + bound; ++id) EXPECT_EQ(answers.at(std::to_string(id)), "200\n\"quick\"") << id;
  ::close(socket);
}

// A page that sends a long analysis again, with the same arguments, while the
// first waits for a thread or runs, gets the first one's answer from that one
// run; other arguments, or another page, get runs of their own.
TEST_F(LongRuns, ARepeatOfARequestStillInHandSharesItsRun) {
  const struct {
    const char* label;
    bool pool_full;
  } cases[] = {{"the first runs", false}, {"the first waits for a thread", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    analyses_started = 0;
    analyses_released = false;
    const int filler = open_command_socket();
    if (c.pool_full) {
      std::string frames;
      for (int id = 1; id <= static_cast<int>(CommandRunner::kTaskThreads); ++id) {
        frames += masked_text_frame(std::to_string(id) + " iterate\n{}");
      }
      send_bytes(filler, frames);
      ASSERT_TRUE(eventually([this] { return server_->runner().running_tasks() == CommandRunner::kTaskThreads; }));
    }
    const int page = open_command_socket();
    const int other_page = open_command_socket();
    send_bytes(page, masked_text_frame("1 held_analysis\n{\"n\":1}") + masked_text_frame("2 held_analysis\n{\"n\":1}") +
                         masked_text_frame("3 held_analysis\n{\"n\":2}"));
    send_bytes(other_page, masked_text_frame("1 held_analysis\n{\"n\":1}"));
    // The third request comes after the second on its socket: once it is in
    // hand, so is the second.
    if (c.pool_full) {
      ASSERT_TRUE(eventually([this] { return server_->runner().waiting_tasks() == 3; }));
      EXPECT_EQ(post("stop_optimization"), "null");
    }
    ASSERT_TRUE(eventually([] { return analyses_started == 3; }));
    release_analyses();
    const auto answers = receive_answers(page, 3);
    const auto other = receive_answers(other_page, 1);
    ASSERT_EQ(answers.size(), 3u);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(answers.at("1"), answers.at("2"));
    EXPECT_NE(answers.at("1"), answers.at("3"));
    EXPECT_NE(answers.at("1"), other.at("1"));
    EXPECT_EQ(analyses_started, 3);
    for (const int fd : {filler, page, other_page}) ::close(fd);
  }
}

// An exception on the socket's thread closes that socket with 1011 (internal
// error); the server and new sockets go on.
TEST_F(LongRuns, AFaultOnTheSocketThreadClosesThatSocketWith1011) {
  const int socket = open_command_socket();
  send_bytes(socket, masked_text_frame("1 lookup_fault\n{}"));
  const std::string closing = receive_until(socket, [](const std::string& r) { return r.size() >= 4; });
  EXPECT_EQ(closing, std::string("\x88\x02\x03\xF3", 4));
  ::close(socket);

  const int again = open_command_socket();
  send_bytes(again, masked_text_frame("2 task_quick\n{}"));
  const std::string answer = receive_until(again, [](const std::string& r) { return r.find("quick") != std::string::npos; });
  EXPECT_EQ(server_frames(answer), std::vector<std::string>{"2 200\n\"quick\""});
  ::close(again);
}

// A text frame must be UTF-8 both ways: one that is not is refused with
// 1007 (as a browser would), and what is valid comes back as sent.
TEST_F(LongRuns, TextOnTheSocketIsUtf8BothWays) {
  const std::string bad = "\xFF";
  struct Case {
    std::string message, answer;
  };
  const Case cases[] = {
      {bad + "7 task_quick\n{}", std::string("\x88\x02\x03\xEF", 4)},
      {"8 no" + bad + "such\n{}", std::string("\x88\x02\x03\xEF", 4)},
      {"9\xC3 x\xE2\x82\n{}", std::string("\x88\x02\x03\xEF", 4)},
      {"10 caf\xC3\xA9\n{}", "10 400\ncommand 'caf\xC3\xA9' not found"},  // valid UTF-8 stays as sent
  };
  for (const Case& c : cases) {
    const int socket = open_command_socket();
    send_bytes(socket, masked_text_frame(c.message));
    const std::string answer = receive_until(socket, [&](const std::string& r) {
      return r.rfind("\x88", 0) == 0 ? r.size() >= 4 : server_frames(r).size() == 1;
    });
    if (c.answer.rfind("\x88", 0) == 0) {
      EXPECT_EQ(answer, c.answer) << c.message;
    } else {
      const auto frames = server_frames(answer);
      ASSERT_EQ(frames.size(), 1u) << c.answer;
      EXPECT_EQ(frames[0], c.answer);
      EXPECT_TRUE(lumic::is_valid_utf8(frames[0]));
    }
    ::close(socket);
  }
}

}  // namespace
}  // namespace kestrum
