// What one session per connection promises: a client holds only its own
// session and what it has sent, and gives way when others need room or a
// socket slot; upgrades never queue; a store write waiting for another
// program's lock holds nobody else; quit ends within its grace whatever a
// save still trickles; a fault in one session leaves the server answering.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "integration/own_commands.hpp"
#include "integration/shell_process.hpp"
#include "integration/shell_socket_client.hpp"
#include "integration/test_support.hpp"
#include "server/loopback_server.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::closed_by_server;
using Clock = std::chrono::steady_clock;
using testing::eventually;
using testing::masked_frame;
using testing::masked_text_frame;
using testing::receive_until;
using testing::send_bytes;
using testing::server_frames;


std::vector<Command> session_commands() {
  std::vector<Command> commands;
  commands.push_back({"sink", Runs::main_thread, [](const RequestArgs& args, CommandContext&) {
                        return resolve(args.object().value("text", "").size());
                      }});
  commands.push_back({"quick", Runs::main_thread, [](const RequestArgs&, CommandContext&) { return resolve("quick"); }});
  Command save{"save", Runs::file_thread, [](const RequestArgs& args, CommandContext&) {
                 return resolve(args.object().value("text", "").size());
               }};
  save.always_completes = true;
  commands.push_back(save);
  return commands;
}

// Throws as a session hands the request on (out of memory there, say).
const Command* faulty_lookup(const std::vector<Command>& commands, std::string_view name) {
  if (name == "alloc_fault") throw std::bad_alloc();
  for (const Command& c : commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string sink_body(std::size_t bytes) { return Json{{"text", std::string(bytes, 's')}}.dump(); }

// True once the server has sent `fd` a close frame with 1013 (or closed it).
bool told_to_try_again_later(int fd) {
  std::string received;
  char sink[4096];
  for (;;) {
    pollfd polled{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&polled, 1, 0) <= 0) break;
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) return true;
    received.append(sink, static_cast<std::size_t>(n));
  }
  return received.find(std::string("\x88\x02\x03\xF5", 4)) != std::string::npos;
}

class ServerSessions : public ::testing::Test {
 protected:
  void start(const std::function<void(ServerConfig&)>& adjust = {}) {
    server_ = testing::started_server(home_.path(), commands_, false, [&](ServerConfig& config) {
      config.lookup = [this](std::string_view name) { return faulty_lookup(commands_, name); };
      if (adjust) adjust(config);
    });
    port = server_->port();
    base = "/" + server_->token() + "/";
  }
  void TearDown() override {
    if (server_) server_->stop();
  }
  std::string post(const std::string& name, const std::string& body) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120, 0);
    auto res = client.Post((base + "api/invoke/" + name).c_str(), body, "application/json");
    return res ? std::to_string(res->status) + " " + res->body : "no answer";
  }
  int open_command_socket() {
    const auto [fd, answer] = testing::open_socket(port, base + "api/socket", testing::own_origin(port));
    EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
    return fd;
  }
  // The answer to one request on an open command socket.
  std::string ask(int fd, const std::string& id, const std::string& name, const std::string& body = "{}") {
    send_bytes(fd, masked_text_frame(id + " " + name + "\n" + body));
    const auto answers = testing::receive_answers(fd, 1);
    const auto it = answers.find(id);
    return it == answers.end() ? "no answer" : it->second;
  }
  std::string request_head(const std::string& name, const std::string& framing) {
    return "POST " + base + "api/invoke/" + name + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\n" + framing + "\r\n";
  }

  testing::TempDir home_{"server-sessions"};
  const std::vector<Command> commands_ = session_commands();
  std::unique_ptr<LoopbackServer> server_;
  int port = 0;
  std::string base;
};

// A slow sender over an announced body, a chunked body or socket fragments
// holds only what it has sent (its reads and no more). Others are answered
// meanwhile: at once when what it holds leaves them room; else, once they
// need the room its announced body was promised, it gives way (408, closed)
// as the one that has waited longest for its bytes.
TEST_F(ServerSessions, TricklersHoldWhatTheySentAndGiveWayWhenRoomIsNeeded) {
  start([](ServerConfig& config) { config.held_body_bytes = testing::kHeldBodyBound; });
  const std::size_t large = testing::kHeldBodyBound / 4;  // as large as may be held with its arguments
  struct Case {
    const char* name;
    std::function<std::string()> opening;  // what the trickler sends first
    std::string trickle;                   // then every 100 ms
    bool gives_way;
  };
  const Case cases[] = {
      {"announced", [&] { return request_head("sink", "Content-Length: " + std::to_string(large) + "\r\n") + "{"; },
       " ", true},
      {"chunked", [&] { return request_head("sink", "Transfer-Encoding: chunked\r\n") + "1\r\n{\r\n"; },
       "1\r\n \r\n", false},
      {"fragments", [] { return masked_frame(0x01, "1 sink\n{"); }, masked_frame(0x00, "          "), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = std::string(c.name) == "fragments" ? open_command_socket() : testing::connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_bytes(fd, c.opening()));
    std::atomic<bool> trickling{true};
    std::thread trickler([&] {
      while (trickling && send_bytes(fd, c.trickle)) std::this_thread::sleep_for(100ms);
    });
    // What it holds is what it sent, and at most one read ahead of it.
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(server_->request_budget().held(), std::size_t{256} << 10);
    // Room for two such bodies: the trickler's is one of them only while nobody waits.
    std::vector<std::future<std::string>> others;
    for (int i = 0; i < 3; ++i) others.push_back(std::async(std::launch::async, [&] { return post("sink", sink_body(large - 64)); }));
    for (auto& other : others) EXPECT_EQ(other.get(), "200 " + std::to_string(large - 64));
    trickling = false;
    trickler.join();
    if (c.gives_way) {
      const std::string received = receive_until(fd, [](const std::string& r) { return r.size() >= 12; });
      EXPECT_EQ(received.substr(0, 12), "HTTP/1.1 408");
    } else {
      EXPECT_FALSE(closed_by_server(fd));
    }
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return server_->request_budget().held() == 0; }));
}

// Eight sockets sending a 10-byte fragment every 4 s beside the page's
// socket: each new one takes the slot of one holding an unfinished message,
// never the page's, and every request of the page is answered meanwhile.
TEST_F(ServerSessions, TricklingSocketsNeverEvictThePagesSocket) {
  start();
  const int page = open_command_socket();
  EXPECT_EQ(ask(page, "0", "quick"), "200\n\"quick\"");
  std::vector<int> tricklers;
  for (std::size_t i = 0; i < LoopbackServer::kMaxSockets; ++i) {
    tricklers.push_back(open_command_socket());
    send_bytes(tricklers.back(), masked_frame(0x01, "1 sink\n{"));
    EXPECT_EQ(ask(page, std::to_string(i + 1), "quick"), "200\n\"quick\"");
  }
  for (int round = 0; round < 3; ++round) {
    for (const int fd : tricklers) send_bytes(fd, masked_frame(0x00, "          "));
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(ask(page, "r" + std::to_string(round) + "-" + std::to_string(i), "quick"), "200\n\"quick\"");
      std::this_thread::sleep_for(100ms);
    }
  }
  int evicted = 0;
  for (const int fd : tricklers) {
    evicted += told_to_try_again_later(fd) ? 1 : 0;
    ::close(fd);
  }
  EXPECT_EQ(evicted, 1);  // the ninth socket took one trickler's slot
  EXPECT_FALSE(told_to_try_again_later(page));
  ::close(page);
}

// An honest sender at a steady 100 KiB/s, while nobody else waits for room,
// is read to its end and answered however long it takes.
TEST_F(ServerSessions, AnHonestSlowSenderIsAnsweredWhenNobodyElseWaits) {
  start();
  constexpr std::size_t kText = std::size_t{8} << 20;
  const std::string body = sink_body(kText);
  const int fd = testing::connect_loopback(port);
  ASSERT_TRUE(send_bytes(fd, request_head("sink", "Content-Length: " + std::to_string(body.size()) + "\r\n")));
  constexpr std::size_t kStep = 10 * 1024;  // 100 KiB/s in tenths of a second
  for (std::size_t at = 0; at < body.size(); at += kStep) {
    ASSERT_TRUE(send_bytes(fd, std::string_view(body).substr(at, kStep))) << at;
    std::this_thread::sleep_for(100ms);
  }
  const std::string answer = receive_until(fd, [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos && r.back() != '\n'; });
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("\r\n\r\n" + std::to_string(kText)), std::string::npos) << answer.substr(0, 300);
  ::close(fd);
}

// Upgrades never queue: 40 sockets opened at once leave 8 open, and after
// 60 upgrades that are never read from the page's new socket is greeted and
// answered at once.
TEST_F(ServerSessions, SocketBurstsLeaveEightOpenAndNeverDelayTheNextUpgrade) {
  start();
  std::vector<int> burst(40);
  std::vector<std::thread> openers;
  for (std::size_t i = 0; i < burst.size(); ++i) openers.emplace_back([&, i] { burst[i] = open_command_socket(); });
  for (auto& opener : openers) opener.join();
  std::vector<bool> evicted(burst.size(), false);
  const auto open_count = [&] {
    int open = 0;
    for (std::size_t i = 0; i < burst.size(); ++i) {
      evicted[i] = evicted[i] || told_to_try_again_later(burst[i]);
      open += evicted[i] ? 0 : 1;
    }
    return open;
  };
  EXPECT_TRUE(eventually([&] { return open_count() == static_cast<int>(LoopbackServer::kMaxSockets); }));
  std::vector<int> silent;
  const std::string upgrade = "GET " + base + "api/socket HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + testing::own_origin(port) + "\r\n";
  for (int i = 0; i < 60; ++i) {
    silent.push_back(testing::connect_loopback(port));
    send_bytes(silent.back(), upgrade);
  }
  // Greeted and answered while the silent ones still hold their connections
  // (a hang guard only: on a quiet machine this takes milliseconds).
  const int page = open_command_socket();
  EXPECT_EQ(ask(page, "1", "quick"), "200\n\"quick\"");
  for (const int fd : burst) ::close(fd);
  for (const int fd : silent) ::close(fd);
  ::close(page);
}

// Eight store writes while another program holds the store's lock each wait
// for it on their own and are refused once their wait is over; a read
// meanwhile is answered from what the store holds, behind none of them.
TEST_F(ServerSessions, StoreWritesWaitingForTheLockHoldNeitherReadsNorEachOther) {
  start();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  ASSERT_EQ(client.Post((base + "api/storage").c_str(), R"({"key":"k","value":"before"})", "application/json")->status, 200);
  const int lock = ::open((home_.path().string() + "/page-storage.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  std::atomic<int> refused{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      httplib::Client writer("127.0.0.1", port);
      writer.set_read_timeout(120, 0);
      auto res = writer.Post((base + "api/storage").c_str(), Json{{"key", "w" + std::to_string(i)}, {"value", "x"}}.dump(),
                             "application/json");
      if (res && res->status != 200) ++refused;
    });
  }
  auto read = client.Get((base + "api/storage").c_str());
  const int refused_when_read = refused;
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, R"({"k":"before"})");
  EXPECT_EQ(refused_when_read, 0);  // the read did not wait for the writes' refusals
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(refused, 8);
  ::flock(lock, LOCK_UN);
  ::close(lock);
}

// Quit with a save whose body still trickles: the stop ends within the save
// grace, and the sender sees its connection end.
TEST_F(ServerSessions, QuitWithATricklingSaveEndsWithinTheGrace) {
  start();
  const int fd = testing::connect_loopback(port);
  ASSERT_TRUE(send_bytes(fd, request_head("save", "Content-Length: 1000000\r\n") + "{\"text\":\""));
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    while (trickling && send_bytes(fd, "x")) std::this_thread::sleep_for(200ms);
  });
  EXPECT_TRUE(eventually([&] { return server_->request_budget().held() > 0; }));
  const auto begun = Clock::now();
  server_->stop();
  const auto took = Clock::now() - begun;
  // The grace is what the stop waits for such a save, then it ends.
  EXPECT_LE(took, LoopbackServer::kSaveGrace + 10s);
  EXPECT_TRUE(eventually([&] { return closed_by_server(fd); }));
  trickling = false;
  trickler.join();
  ::close(fd);
}

// A fault as one session hands its request on closes that session only: an
// HTTP connection without an answer, a socket with 1011; the server answers on.
TEST_F(ServerSessions, AFaultInOneSessionLeavesTheServerAnswering) {
  start();
  const int http = testing::connect_loopback(port);
  send_bytes(http, request_head("alloc_fault", "Content-Length: 2\r\n") + "{}");
  EXPECT_EQ(receive_until(http, [](const std::string&) { return false; }), "");
  ::close(http);
  const int socket = open_command_socket();
  send_bytes(socket, masked_text_frame("1 alloc_fault\n{}"));
  EXPECT_EQ(receive_until(socket, [](const std::string& r) { return r.size() >= 4; }), std::string("\x88\x02\x03\xF3", 4));
  ::close(socket);
  EXPECT_EQ(post("quick", "{}"), "200 \"quick\"");
  const int again = open_command_socket();
  EXPECT_EQ(ask(again, "2", "quick"), "200\n\"quick\"");
  ::close(again);
}

}  // namespace
}  // namespace kestrum
