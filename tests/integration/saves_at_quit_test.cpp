// `kestrum --serve 0` told to stop (SIGTERM) while parallel saves are in
// hand: every save whose first byte came before the stop is written and
// answered, over HTTP and the command socket alike, whether its bytes were
// all read by then or its last byte comes after, and whether it was being
// read or still waiting for the request memory to have room for it. (Of
// sixteen saves of 60 MiB read before a stop, eight were neither written nor
// answered; once they were counted, one of sixteen was refused for room.)
//
// Scaled down here; KESTRUM_TEST_QUIT_SAVES, KESTRUM_TEST_QUIT_SAVE_MIB and
// KESTRUM_TEST_QUIT_BOUND_MIB set the number of saves, their size and the
// request memory's bound in the second case (16, 60 and 1024 for the full
// probe).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/shell_process.hpp"
#include "integration/shell_socket_client.hpp"
#include "integration/transport_client.hpp"
#include "router/json.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::size_t setting(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atoi(text) > 0 ? static_cast<std::size_t>(std::atoi(text)) : fallback;
}

// Hands `bytes` to the kernel in blocks, counting them in `sent` as it goes.
bool send_counted(int fd, std::string_view bytes, std::atomic<std::size_t>& sent) {
  constexpr std::size_t kBlock = 64 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
    if (!testing::send_bytes(fd, bytes.substr(at, kBlock))) return false;
    sent += std::min(kBlock, bytes.size() - at);
  }
  return true;
}

struct QuitCase {
  const char* name;
  std::size_t count;
  std::size_t size;
  std::size_t bound;  // the request memory's bound; 0: the program's
  // Every byte is read before the stop (some saves hold back their last byte
  // until after it); else the stop comes once each save has begun to be
  // read, most still waiting for room.
  bool all_read_first;
};

struct Save {
  bool over_socket;
  bool last_byte_after_stop;
  fs::path file;
  char fill;
  int fd = -1;
  std::string held_back;  // sent after the stop
  std::size_t head = 0;   // the bytes before its content
  std::atomic<std::size_t> sent{0};
};

void stop_during_saves(const QuitCase& quit) {
  const std::size_t count = quit.count;
  const std::size_t size = quit.size;
  testing::TempDir home("quit-home");
  testing::TempDir files("quit-files");
  std::vector<std::string> env = {"HOME=" + home.path().string(), "XDG_CONFIG_HOME="};
  if (quit.bound > 0) env.push_back("KESTRUM_HELD_BODY_BYTES=" + std::to_string(quit.bound));
  auto server = std::make_unique<testing::ServeProcess>(std::vector<std::string>{"--serve", "0"}, env);
  ASSERT_TRUE(server->wait_for_address()) << server->output();
  const int port = server->port();

  // Every pairing of transport and timing, in turn.
  std::vector<Save> saves(count);
  for (std::size_t i = 0; i < count; ++i) {
    saves[i].over_socket = i % 2 == 1;
    saves[i].last_byte_after_stop = quit.all_read_first && (i / 2) % 2 == 1;
    saves[i].file = files.path() / ("design" + std::to_string(i) + ".kst");
    saves[i].fill = static_cast<char>('a' + i % 26);
  }
  std::vector<std::string> bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    Save& save = saves[i];
    const std::string body =
        Json{{"path", save.file.string()}, {"content", std::string(size, save.fill)}}.dump();
    if (save.over_socket) {
      bytes[i] = testing::masked_text_frame(std::to_string(i) + " write_file\n" + body);
    } else {
      bytes[i] = "POST " + server->base() + "api/invoke/write_file HTTP/1.1\r\nHost: 127.0.0.1:" +
                 std::to_string(port) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    save.head = bytes[i].size() - body.size() + body.find(std::string(size, save.fill));
    if (save.last_byte_after_stop) {
      save.held_back = bytes[i].substr(bytes[i].size() - 1);
      bytes[i].pop_back();
    }
  }
  std::vector<std::jthread> senders;  // joined however the test ends
  // The whole saves first, then the rest of the others: a connection that
  // stalls for seconds is given up, so those holding back their last byte
  // wait as little as they can.
  for (const bool held_back : {false, true}) {
    for (std::size_t i = 0; i < count; ++i) {
      Save& save = saves[i];
      if (save.last_byte_after_stop != held_back) continue;
      if (save.over_socket) {
        const auto [fd, head] = testing::open_socket(port, server->base() + "api/socket", testing::own_origin(port));
        ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
        save.fd = fd;
      } else {
        save.fd = testing::connect_loopback(port);
        ASSERT_GE(save.fd, 0);
      }
      senders.emplace_back([&save, &bytes = bytes[i]] { send_counted(save.fd, bytes, save.sent); });
    }
    if (!quit.all_read_first) continue;
    for (auto& sender : senders) sender.join();
    senders.clear();
    // Every byte sent is read (a hang guard far above any loaded figure).
    const auto unread = [&] {
      std::size_t total = 0;
      for (const Save& save : saves) {
        if (save.fd >= 0) total += testing::unread_by_server(save.fd, port);
      }
      return total;
    };
    for (const auto give_up = std::chrono::steady_clock::now() + 300s;
         unread() > 0 && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(unread(), 0u);
  }
  for (const Save& save : saves) ASSERT_GE(save.fd, 0);
  if (!quit.all_read_first) {
    // Each save has begun to be read: the server took its head (a hang guard
    // far above any loaded figure). What is counted as sent lags what the
    // kernel took, so the bytes read are never overestimated; once seen, a
    // save stays begun.
    std::vector<bool> begun(count, false);
    const auto all_begun = [&] {
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t sent = saves[i].sent.load();
        const std::size_t unread = testing::unread_by_server(saves[i].fd, port);
        begun[i] = begun[i] || (sent > unread && sent - unread >= saves[i].head);
      }
      return std::all_of(begun.begin(), begun.end(), [](bool b) { return b; });
    };
    for (const auto give_up = std::chrono::steady_clock::now() + 300s;
         !all_begun() && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(all_begun());  // the stop comes all the same, so that the senders end
  }

  ::kill(server->pid(), SIGTERM);
  for (const Save& save : saves) {
    if (save.last_byte_after_stop) {
      EXPECT_TRUE(testing::send_bytes(save.fd, save.held_back));
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Save& save = saves[i];
    SCOPED_TRACE("save " + std::to_string(i) + (save.over_socket ? " over the socket" : " over HTTP") +
                 (save.last_byte_after_stop ? ", last byte after the stop" : ", all read before the stop"));
    // The server closes every connection once it has answered.
    const std::string received = testing::receive_until(save.fd, [](const std::string&) { return false; }, 300);
    ::close(save.fd);
    const std::string path = Json(save.file.string()).dump();
    if (save.over_socket) {
      const auto frames = testing::server_frames(received);
      ASSERT_FALSE(frames.empty()) << received.substr(0, 200);
      EXPECT_EQ(frames.front(), std::to_string(i) + " 200\n" + path);
    } else {
      EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << received.substr(0, 200);
      EXPECT_NE(received.find("\r\n\r\n" + path), std::string::npos) << received.substr(0, 400);
    }
    ASSERT_TRUE(fs::exists(save.file));
    EXPECT_EQ(fs::file_size(save.file), size);
    std::ifstream in(save.file, std::ios::binary);
    EXPECT_EQ(in.get(), save.fill);
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
  for (const auto& entry : fs::directory_iterator(files.path())) {
    EXPECT_NE(entry.path().filename().string().rfind(".kestrum-write-", 0), 0u) << entry.path();
  }
}

TEST(SavesAtQuit, EverySaveBegunBeforeAStopIsWrittenAndAnswered) {
  const QuitCase cases[] = {
      {"every save read before the stop", 8, std::size_t{8} << 20, 0, true},
      // Each is promised three times its size (its body and its arguments):
      // two at a time, the rest wait for room while the stop comes.
      {"saves past the bound together", setting("KESTRUM_TEST_QUIT_SAVES", 8),
       setting("KESTRUM_TEST_QUIT_SAVE_MIB", 4) << 20, setting("KESTRUM_TEST_QUIT_BOUND_MIB", 26) << 20, false},
  };
  for (const QuitCase& quit : cases) {
    SCOPED_TRACE(quit.name);
    stop_during_saves(quit);
  }
}

}  // namespace
}  // namespace kestrum
