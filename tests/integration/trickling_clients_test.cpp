// Clients that announce large bodies and send them a byte at a time hold
// neither the request memory nor their connections for long: a body is
// counted as its bytes arrive, and once other clients need the room, the
// holders that have waited longest for their bytes give way (closed).
// Meanwhile other clients' requests with bodies are answered. (Two HTTP
// clients announcing 512 MiB, or three command sockets with frames of
// 341 MiB, each sending a byte every 3 s, held the 1 GiB bound for a minute:
// every other request with a body was refused.) Scaled down here: an 8 MiB
// bound, half a second of waiting before a slow holder may be asked to go.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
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

constexpr std::size_t kBody = std::size_t{1} << 20;
// As large as a body may be and still be held with its arguments.
constexpr std::size_t kAnnounced = testing::kHeldBodyBound / 4;

std::vector<Command> sink_commands() {
  return {{"sink", Runs::main_thread, [](const RequestArgs& args, CommandContext&) {
             return resolve(args.object().value("text", "").size());
           }}};
}

std::string sink_body() { return Json{{"text", std::string(kBody, 's')}}.dump(); }

// The head of a frame of `length` bytes from the client: FIN, text, masked.
std::string frame_head(std::size_t length) {
  std::string head = {static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((std::uint64_t{length} >> shift) & 0xFF);
  return head + "\x01\x02\x03\x04";
}

// A connection that has sent the head of a body of `length` bytes and its
// first byte: over HTTP, or on a command socket.
int open_http_body(int port, const std::string& base, std::size_t length) {
  const int fd = testing::connect_loopback(port);
  EXPECT_GE(fd, 0);
  testing::send_bytes(fd, "POST " + base + "api/invoke/sink HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
                              "\r\n\r\n{");
  return fd;
}
int open_socket_frame(int port, const std::string& base, std::size_t length) {
  const auto [fd, head] = testing::open_socket(port, base + "api/socket", testing::own_origin(port));
  EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  testing::send_bytes(fd, frame_head(length) + "1");
  return fd;
}

// A server with the bound and the grace of a sender that keeps others waiting scaled down.
class TricklingClients : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::started_server(home_.path(), commands_, false, [](ServerConfig& config) {
      config.held_body_bytes = testing::kHeldBodyBound;
      config.slow_holder_grace = 500ms;
    });
    port = server_->port();
    base = "/" + server_->token() + "/";
  }
  void TearDown() override { server_->stop(); }

  testing::TempDir home_{"trickling"};
  const std::vector<Command> commands_ = sink_commands();
  std::unique_ptr<LoopbackServer> server_;
  int port = 0;
  std::string base;
};

TEST_F(TricklingClients, AreClosedAndLeaveTheBoundToOthers) {

  // Two over HTTP and three sockets, each announcing a body as large as may be held.
  std::vector<int> tricklers;
  for (int i = 0; i < 2; ++i) tricklers.push_back(open_http_body(port, base, kAnnounced));
  for (int i = 0; i < 3; ++i) tricklers.push_back(open_socket_frame(port, base, kAnnounced));
  std::atomic<bool> trickling{true};
  std::vector<bool> closed(tricklers.size(), false);
  std::thread trickle([&] {
    // A byte each in turn, until the server has closed every one (a hang
    // guard far above any loaded figure).
    for (const auto give_up = std::chrono::steady_clock::now() + 120s;
         trickling && std::chrono::steady_clock::now() < give_up;) {
      bool all_closed = true;
      for (std::size_t i = 0; i < tricklers.size(); ++i) {
        if (!closed[i]) closed[i] = closed_by_server(tricklers[i]);
        if (!closed[i]) (void)!::send(tricklers[i], " ", 1, MSG_NOSIGNAL);
        all_closed = all_closed && closed[i];
      }
      if (all_closed) return;
      std::this_thread::sleep_for(20ms);
    }
  });

  // Other clients' bodies, over HTTP and a socket, are answered meanwhile.
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Post((base + "api/invoke/sink").c_str(), sink_body(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->body, std::to_string(kBody));
  }
  const auto [page, head] = testing::open_socket(port, base + "api/socket", testing::own_origin(port));
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  testing::send_bytes(page, testing::masked_text_frame("7 sink\n" + sink_body()));
  const std::string answer =
      testing::receive_until(page, [](const std::string& r) { return r.find("7 200") != std::string::npos; }, 120);
  EXPECT_EQ(testing::server_frames(answer), (std::vector<std::string>{"7 200\n" + std::to_string(kBody)}));
  ::close(page);

  trickle.join();
  for (std::size_t i = 0; i < tricklers.size(); ++i) {
    EXPECT_TRUE(closed[i]) << "trickling client " << i << " was not closed";
    ::close(tricklers[i]);
  }
}

}  // namespace
}  // namespace kestrum
