// One bound on what requests hold from being read to being answered, over
// HTTP and the command socket together (scaled down here to 8 MiB; the
// program's is 1 GiB). A body waits, unread, until the bound can promise its
// room, in the order they came; past its wait it is refused, and nothing
// already read is dropped: a request held behind a slow one is answered,
// then the socket that met the bound closes with 1013 so the page sends the
// rest again. Bodies that together pass the bound are all answered in turn.
// (One socket with 150 saves of 60 MiB behind a slow command held 6.2 GB
// after 100 of them; 16 bodies of 500 MiB over HTTP held over 8 GB, and once
// counted as they came, all 16 were refused halfway.)
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "integration/own_commands.hpp"
#include "integration/shell_process.hpp"
#include "integration/shell_socket_client.hpp"
#include "integration/test_support.hpp"
#include "server/loopback_server.hpp"
#include "server/budget.hpp"
#include "server/limits.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::masked_text_frame;
using testing::receive_until;
using testing::send_bytes;
using testing::server_frames;

// Two fit, a third does not: each is promised its body and twice as much
// again for its arguments.
constexpr std::size_t kBody = std::size_t{1200} << 10;

std::atomic<bool>& holding() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::vector<Command> held_commands() {
  std::vector<Command> commands;
  // Holds the command thread until the test lets it go (a hang guard ends it).
  commands.push_back({"hold", Runs::main_thread, [](const RequestArgs&, CommandContext&) {
                        for (const auto give_up = Clock::now() + 2min; holding() && Clock::now() < give_up;) {
                          std::this_thread::sleep_for(1ms);
                        }
                        return resolve("held");
                      }});
  // Answers the size of its text, on the command thread (behind a hold).
  commands.push_back({"sink", Runs::main_thread, [](const RequestArgs& args, CommandContext&) {
                        return resolve(args.object().value("text", "").size());
                      }});
  commands.push_back({"quick_task", Runs::task, [](const RequestArgs&, CommandContext&) { return resolve("quick"); }});
  return commands;
}

std::string sink_body() { return Json{{"text", std::string(kBody, 's')}}.dump(); }

class HeldBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig config;
    config.storage_file = home_.path() / "page-storage.json";
    config.held_body_bytes = testing::kHeldBodyBound;
    config.busy_after = busy_after_;
    config.lookup = testing::own_commands(commands_);
    server_ = std::make_unique<LoopbackServer>(std::move(config));
    server_->start();
    holding() = true;
  }
  void TearDown() override {
    holding() = false;
    server_->stop();
  }

  // "<status> <body>" of one POST on a connection of its own.
  std::string post(const std::string& name, const std::string& body) {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(60, 0);
    auto res = client.Post(("/" + server_->token() + "/api/invoke/" + name).c_str(), body, "application/json");
    return res ? std::to_string(res->status) + " " + res->body : "no answer";
  }
  int open_command_socket() {
    const auto [fd, answer] = testing::open_socket(server_->port(), "/" + server_->token() + "/api/socket",
                                                   testing::own_origin(server_->port()));
    EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
    return fd;
  }
  // Waits until `count` requests wait for the command thread (the hold among them).
  void wait_held(std::size_t count) {
    for (const auto give_up = Clock::now() + 2min; server_->runner().held() < count && Clock::now() < give_up;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(server_->runner().held(), count);
  }

  // Short where a test holds the command thread until a refusal has come
  // (the refusal comes once nothing has moved that long), else the program's.
  std::chrono::milliseconds busy_after_ = 200ms;
  const std::vector<Command> commands_ = held_commands();
  testing::TempDir home_{"held-bodies"};
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(HeldBodies, OverHttpABodyPastTheBoundIsRefusedOnceItsWaitHasPassed) {
  std::thread hold([&] { EXPECT_EQ(post("hold", "{}"), "200 \"held\""); });
  wait_held(1);
  std::vector<std::string> answers(2);
  std::vector<std::thread> held;
  for (std::size_t i = 0; i < answers.size(); ++i) held.emplace_back([&, i] { answers[i] = post("sink", sink_body()); });
  wait_held(3);

  // Refused while the two wait for the command thread: its wait for room ends.
  const std::string busy = "413 {\"error\":\"" + busy_text(testing::kHeldBodyBound) + "\"}";
  EXPECT_EQ(post("sink", sink_body()), busy);
  EXPECT_EQ(post("quick_task", "{\"small\":1}"), "200 \"quick\"");  // the page's small requests still fit
  httplib::Client page("127.0.0.1", server_->port());
  auto file = page.Get(("/" + server_->token() + "/index.html").c_str());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);

  holding() = false;
  hold.join();
  for (auto& t : held) t.join();
  for (const std::string& answer : answers) EXPECT_EQ(answer, "200 " + std::to_string(kBody));
  EXPECT_EQ(post("sink", sink_body()), "200 " + std::to_string(kBody));  // the room came back
}

// Bodies wait for room as long as they may: those that are not refused are answered.
class BodiesInTurn : public HeldBodies {
 protected:
  BodiesInTurn() { busy_after_ = ServerConfig{}.busy_after; }
};

// The arguments read from a body are counted beside it, their room taken
// before they are read: a body the bound has room for, whose arguments it
// has not, is past the largest request and refused on its head, unread
// (over HTTP with 413; on the socket with the close 1009, which the page
// never meets: it refuses such a request itself), and the room comes back.
TEST_F(BodiesInTurn, ArgumentsPastTheBoundAreRefusedUnreadAndTheRoomComesBack) {
  holding() = false;
  const std::string large = Json{{"text", std::string(std::size_t{5} << 20, 's')}}.dump();
  const std::size_t largest = Limits::for_bound(testing::kHeldBodyBound).largest_request;
  EXPECT_EQ(post("sink", large), "413 {\"error\":\"" + too_large_text(largest) + "\"}");
  const int fd = open_command_socket();
  // Only the head of the large frame and a few of its bytes ever come.
  send_bytes(fd, masked_text_frame("1 sink\n" + sink_body()));
  const std::string answered = receive_until(fd, [](const std::string& r) { return r.find("1 200") != std::string::npos; }, 60);
  send_bytes(fd, masked_text_frame("2 sink\n" + large).substr(0, 64));
  const std::string received = receive_until(fd, [](const std::string& r) { return r.find("\x88\x02") != std::string::npos; }, 60);
  ::close(fd);
  EXPECT_EQ(server_frames(answered + received),
            (std::vector<std::string>{"1 200\n" + std::to_string(kBody), std::string("\x88\x03\xF1", 3)}));
  EXPECT_EQ(post("sink", sink_body()), "200 " + std::to_string(kBody));
}

TEST_F(HeldBodies, ASocketPastTheBoundAnswersWhatItReadThenCloses1013) {
  const int fd = open_command_socket();
  std::string frames = masked_text_frame("1 hold\n{}");
  for (int id = 2; id <= 5; ++id) frames += masked_text_frame(std::to_string(id) + " sink\n" + sink_body());
  std::thread sender([&] { send_bytes(fd, frames); });
  wait_held(3);  // the hold and two bodies: the third has no room
  EXPECT_EQ(post("quick_task", "{}"), "200 \"quick\"");
  EXPECT_EQ(post("sink", sink_body()), "413 {\"error\":\"" + busy_text(testing::kHeldBodyBound) + "\"}");

  holding() = false;
  const std::string received = receive_until(fd, [](const std::string&) { return false; }, 30);
  sender.join();
  ::close(fd);
  const std::string size = std::to_string(kBody);
  EXPECT_EQ(server_frames(received), (std::vector<std::string>{"1 200\n\"held\"", "2 200\n" + size, "3 200\n" + size,
                                                               std::string("\x88\x03\xF5", 3)}));

  // Nothing stays held: a new socket has the whole room again.
  const int again = open_command_socket();
  send_bytes(again, masked_text_frame("6 sink\n" + sink_body()) + masked_text_frame("7 sink\n" + sink_body()));
  const std::string answers = receive_until(again, [](const std::string& r) { return r.find("7 200") != std::string::npos; });
  EXPECT_EQ(server_frames(answers), (std::vector<std::string>{"6 200\n" + size, "7 200\n" + size}));
  ::close(again);
}

// Bodies whose total is many times the bound, sent at once over HTTP and two
// sockets: each waits for room, none is refused halfway, every one is
// answered, and what the requests hold never passes the bound.
TEST_F(BodiesInTurn, BodiesPastTheBoundTogetherAreAllAnswered) {
  holding() = false;
  constexpr int kOverHttp = 8;
  constexpr int kPerSocket = 4;
  std::vector<std::string> answers(kOverHttp);
  std::vector<std::thread> clients;
  for (int i = 0; i < kOverHttp; ++i) clients.emplace_back([&, i] { answers[i] = post("sink", sink_body()); });
  std::vector<std::string> received(2);
  for (std::size_t s = 0; s < received.size(); ++s) {
    clients.emplace_back([&, s] {
      const int fd = open_command_socket();
      std::string frames;
      for (int id = 1; id <= kPerSocket; ++id) frames += masked_text_frame(std::to_string(id) + " sink\n" + sink_body());
      std::thread sender([&] { send_bytes(fd, frames); });
      const std::string last = std::to_string(kPerSocket) + " 200";
      received[s] = receive_until(fd, [&](const std::string& r) { return r.find(last) != std::string::npos; }, 120);
      sender.join();
      ::close(fd);
    });
  }
  for (auto& client : clients) client.join();

  const std::string size = std::to_string(kBody);
  for (const std::string& answer : answers) EXPECT_EQ(answer, "200 " + size);
  for (const std::string& frames : received) {
    std::vector<std::string> expected;
    for (int id = 1; id <= kPerSocket; ++id) expected.push_back(std::to_string(id) + " 200\n" + size);
    EXPECT_EQ(server_frames(frames), expected);
  }
  const auto& memory = server_->request_budget();
  EXPECT_GT((kOverHttp + 2 * kPerSocket) * kBody, 2 * testing::kHeldBodyBound);
  EXPECT_LE(memory.peak_held(), testing::kHeldBodyBound);
  EXPECT_GE(memory.peak_held(), kBody);
  // Nothing stays held once the sockets have closed (a hang guard far above any loaded figure).
  for (const auto give_up = Clock::now() + 60s; memory.held() > 0 && Clock::now() < give_up;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(memory.held(), 0u);
}

}  // namespace
}  // namespace kestrum
