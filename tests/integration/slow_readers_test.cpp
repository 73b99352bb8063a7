// A client that reads its answer slowly holds its own connection only: the
// thread that computed the answer goes on at once, and other clients are
// answered while the slow one still reads, which then gets its answer whole.
// (A spot diagram of 73 MB read at 512 KiB/s held another client's paraxial
// analysis for 172 s; a slowly read read_file held another client's save;
// eight slow readers of the page store held a new tab's index.html.)
//
// "While it still reads" is judged by bytes: the other answer must come
// before the slow reader has read half of its own. Had the computing thread
// sent the answer itself, it would be free only once all but the kernel's
// buffers (a few MiB) had left.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "integration/own_commands.hpp"
#include "integration/shell_process.hpp"
#include "integration/shell_socket_client.hpp"
#include "server/loopback_server.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// More slow readers than a server of a thread per connection ever had threads for them.
constexpr std::size_t kManyReaders = 17;
constexpr std::size_t kLarge = std::size_t{24} << 20;
// Larger than what a loopback connection's buffers take, and small enough for
// many at once.
constexpr std::size_t kMedium = std::size_t{8} << 20;

std::vector<Command> large_commands() {
  const auto large = [](const RequestArgs&, CommandContext&) { return resolve(std::string(kLarge, 'x')); };
  const auto medium = [](const RequestArgs&, CommandContext&) { return resolve(std::string(kMedium, 'm')); };
  return {{"large_analysis", Runs::main_thread, large},
          {"large_read", Runs::file_thread, large},
          {"medium_analysis", Runs::main_thread, medium}};
}

// A connection with a small receive buffer that reads a little at a time,
// with a pause between reads, until told to hurry; then to the end.
class SlowReader {
 public:
  static constexpr std::size_t kHeldAfter = 128 * 1024;
  // `complete` says when what was received is the whole answer.
  SlowReader(int port, std::string request, std::function<bool(const std::string&)> complete)
      : complete_(std::move(complete)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    request_ = std::move(request);
  }
  ~SlowReader() {
    hurry();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int fd() const { return fd_; }
  bool connected() const { return connected_; }

  void start() {
    thread_ = std::thread([this] {
      testing::send_bytes(fd_, request_);
      timeval limit{120, 0};  // hang guard
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buffer[8192];
      while (!complete_(received_)) {
        const ssize_t n = ::recv(fd_, buffer, hurry_ ? sizeof buffer : 2048, 0);
        if (n <= 0) break;
        received_.append(buffer, static_cast<std::size_t>(n));
        count_ = received_.size();
        // Once its first bytes are in, a reader slows down until hurried:
        // still fast enough to free a third of the largest send buffer
        // within the server's stall limit, slow enough that a loaded machine
        // answers the other client long before the reader is through.
        if (!hurry_) std::this_thread::sleep_for(received_.size() >= kHeldAfter ? 3ms : 2ms);
      }
      done_ = true;
    });
  }
  std::size_t received_count() const { return count_; }
  void hurry() { hurry_ = true; }
  // Everything received, once the reader has finished.
  const std::string& finish() {
    hurry();
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string request_;
  std::function<bool(const std::string&)> complete_;
  std::string received_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> hurry_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Waits (a hang guard far above any loaded figure) until `ready`.
void wait_until(const std::function<bool()>& ready) {
  for (const auto give_up = std::chrono::steady_clock::now() + 120s; !ready() && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(1ms);
  }
}

// A whole HTTP answer: its head and as many bytes as its Content-Length says.
bool whole_http_answer(const std::string& bytes) {
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const std::size_t field = bytes.find("Content-Length: ");
  if (field == std::string::npos || field > head_end) return false;
  std::size_t length = 0;
  std::from_chars(bytes.data() + field + 16, bytes.data() + head_end, length);
  return bytes.size() >= head_end + 4 + length;
}

class SlowReaders : public ::testing::Test {
 protected:
  void SetUp() override { server_ = testing::started_server(home_.path(), commands_, true); }
  void TearDown() override { server_->stop(); }

  std::string path(const std::string& rest) const { return "/" + server_->token() + "/" + rest; }
  // Stores a value of 12 MiB in the page store and gives it back (empty if refused).
  std::string store_large_value(httplib::Client& client) {
    const std::string value(std::size_t{12} << 20, 'v');
    auto stored = client.Post(path("api/storage").c_str(), Json{{"key", "big"}, {"value", value}}.dump(),
                              "application/json");
    EXPECT_TRUE(stored && stored->status == 200) << (stored ? stored->body : "no answer");
    return stored && stored->status == 200 ? value : std::string();
  }

  const std::vector<Command> commands_ = large_commands();
  testing::TempDir home_{"slow-readers"};
  testing::TempDir files_{"slow-readers-files"};
  std::unique_ptr<LoopbackServer> server_;
};

// A large answer on the command socket, computed on the command thread or on
// the file thread, read slowly; meanwhile another client's request for the
// same thread is answered.
TEST_F(SlowReaders, ALargeAnswerReadSlowlyHoldsOnlyItsOwnSocket) {
  const fs::path saved = files_.path() / "design.kst";
  struct Case {
    std::string slow_command;
    std::string other_command;
    std::string other_body;
  };
  const Case cases[] = {
      {"large_analysis", "paraxial_analysis",
       R"({"wavelength":0.5876,"surfaces":[{"radius":50,"thick":0,"glass":"","sd":5,"isSto":true},)"
       R"({"radius":-50,"thick":50,"glass":"","sd":5},{"thick":0,"glass":"","sd":10,"isImg":true}]})"},
      {"large_read", "write_file", Json{{"path", saved.string()}, {"content", "saved meanwhile"}}.dump()},
  };
  const int port = server_->port();
  const std::size_t answer_bytes = 10 + std::string("1 200\n").size() + kLarge + 2;  // frame head, id, JSON text
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slow_command + " beside " + c.other_command);
    const std::string head = "GET " + path("api/socket") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + testing::own_origin(port) + "\r\n";
    const std::string request = head + testing::masked_text_frame("1 " + c.slow_command + "\n{}");
    SlowReader slow(port, request, [&](const std::string& r) {
      const std::size_t start = r.find("\r\n\r\n");
      return start != std::string::npos && r.size() - start - 4 >= answer_bytes;
    });
    ASSERT_TRUE(slow.connected());
    slow.start();
    wait_until([&] { return slow.received_count() > 64 * 1024; });  // its answer has begun to leave

    httplib::Client other("127.0.0.1", port);
    other.set_read_timeout(120, 0);
    auto res = other.Post(path("api/invoke/" + c.other_command).c_str(), c.other_body, "application/json");
    const std::size_t read_by_then = slow.received_count();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    if (c.other_command == "write_file") {
      EXPECT_TRUE(fs::exists(saved));
    }
    EXPECT_LT(read_by_then, answer_bytes / 2);

    const std::string& received = slow.finish();
    const auto frames = testing::server_frames(received.substr(received.find("\r\n\r\n") + 4));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], "1 200\n\"" + std::string(kLarge, 'x') + "\"");
  }
}

// More clients than there are threads to serve their kind of request each
// read an HTTP answer slowly (a command's, the page store's): another client
// of the same kind is answered meanwhile, and each slow reader still gets its
// whole answer.
TEST_F(SlowReaders, MoreSlowHttpReadersThanServingThreadsHoldOnlyTheirOwnConnections) {
  const int port = server_->port();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  const std::string value = store_large_value(client);
  ASSERT_FALSE(value.empty());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    std::string request;
    std::size_t readers;
    std::size_t answer_bytes;
  };
  const Case cases[] = {
      {"POST " + path("api/invoke/medium_analysis") + " HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
       kManyReaders, kMedium},
      {"GET " + path("api/storage") + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       kManyReaders, value.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    std::vector<std::unique_ptr<SlowReader>> readers;
    for (std::size_t i = 0; i < c.readers; ++i) {
      readers.push_back(std::make_unique<SlowReader>(port, c.request, whole_http_answer));
      ASSERT_TRUE(readers.back()->connected());
      readers.back()->start();
    }
    for (const auto& reader : readers) wait_until([&] { return reader->received_count() > 64 * 1024; });

    auto other = c.request.rfind("POST", 0) == 0
                     ? client.Post(path("api/invoke/paraxial_analysis").c_str(),
                                   R"({"wavelength":0.5876,"surfaces":[{"radius":50,"thick":0,"glass":"","sd":5,"isSto":true},)"
                                   R"({"radius":-50,"thick":50,"glass":"","sd":5},{"thick":0,"glass":"","sd":10,"isImg":true}]})",
                                   "application/json")
                     : client.Get(path("api/storage").c_str());
    std::size_t most_read = 0;
    for (const auto& reader : readers) most_read = std::max(most_read, reader->received_count());
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200) << other->body;
    EXPECT_LT(most_read, c.answer_bytes);  // every reader still holds its connection

    for (const auto& reader : readers) {
      const std::string& received = reader->finish();
      EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u);
      EXPECT_TRUE(whole_http_answer(received));
      EXPECT_GT(received.size(), c.answer_bytes);
    }
  }
}

// Eight clients read a large page store slowly; a new tab's index.html is
// answered meanwhile, and each reader still gets the whole store.
TEST_F(SlowReaders, SlowReadersOfThePageStoreLeaveThePageAnswered) {
  const int port = server_->port();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  const std::string value = store_large_value(client);
  ASSERT_FALSE(value.empty());

  const std::string request = "GET " + path("api/storage") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<SlowReader>> readers;
  for (std::size_t i = 0; i < kManyReaders; ++i) {
    readers.push_back(std::make_unique<SlowReader>(port, request, whole_http_answer));
    ASSERT_TRUE(readers.back()->connected());
    readers.back()->start();
  }
  for (const auto& reader : readers) wait_until([&] { return reader->received_count() > 64 * 1024; });

  auto page = client.Get(path("index.html").c_str());
  std::size_t most_read = 0;
  for (const auto& reader : readers) most_read = std::max(most_read, reader->received_count());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_LT(most_read, value.size() / 2);

  for (const auto& reader : readers) {
    const std::string& received = reader->finish();
    EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_TRUE(whole_http_answer(received));
    EXPECT_NE(received.find(value), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrum
