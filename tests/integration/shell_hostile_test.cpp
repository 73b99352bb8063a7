// `kestrum --serve 0` against what a hostile or careless client on the same
// machine may send: deep nesting, slow and tokenless connections, floods of
// event streams, special files, huge lists, file-size limits and a stop in
// the middle of a save. After each, the server must still answer the page.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "integration/shell_process.hpp"
#include "integration/shell_socket_client.hpp"
#include "process_files.hpp"
#include "router/json.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::ServeProcess;
using testing::TempDir;
namespace fs = std::filesystem;

using testing::RawConnection;

std::string nested_body(std::size_t depth, const std::string& path) {
  return "{\"zz\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + ",\"path\":" + Json(path).dump() +
         "}";
}

// A memory figure of a process from /proc (in kB there), in bytes.
std::size_t memory_figure(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

// The peak resident memory of a process so far.
std::size_t peak_memory(pid_t pid) { return memory_figure(pid, "VmHWM"); }
std::size_t resident_memory(pid_t pid) { return memory_figure(pid, "VmRSS"); }

std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (name.rfind(".kestrum-write-", 0) == 0) names.push_back(name);
  }
  return names;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::serve_in_home(home_);
    ASSERT_TRUE(server_->wait_for_address()) << server_->output();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    client_->set_read_timeout(120, 0);
  }
  void TearDown() override {
    client_.reset();
    if (server_->pid() > 0) {
      EXPECT_EQ(server_->stop(), 0) << server_->output();
    }
  }

  // "ok: <answer>" for a 200, the error text of a 400, else the status.
  std::string answer(const std::string& name, const std::string& body, httplib::Client* client = nullptr) {
    auto res = (client != nullptr ? client : client_.get())
                   ->Post((server_->base() + "api/invoke/" + name).c_str(), body, "application/json");
    if (!res) return "no answer";
    if (res->status == 200) return "ok: " + res->body;
    if (res->status != 400) return "status " + std::to_string(res->status);
    return Json::parse(res->body).at("error").get<std::string>();
  }
  bool trace_test_answers(std::chrono::seconds within) {
    httplib::Client quick("127.0.0.1", server_->port());
    quick.set_connection_timeout(within);
    quick.set_read_timeout(within);
    return answer("trace_test", "{}", &quick).rfind("ok: {", 0) == 0;
  }

  TempDir home_{"hostile-home"};
  TempDir files_{"hostile-files"};
  std::unique_ptr<ServeProcess> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(Hostile, DeepNestingIsRefusedOnEveryEndpointAndTheServerGoesOn) {
  const std::string design = (files_.path() / "d.kst").string();
  std::ofstream(design) << "{}";
  EXPECT_EQ(answer("read_file", nested_body(256, design)), "ok: \"{}\"");
  const std::string refused = "invalid args for command 'read_file': nesting deeper than 256 levels";
  EXPECT_EQ(answer("read_file", nested_body(257, design)), refused);
  EXPECT_EQ(answer("read_file", nested_body(1'000'000, design)), refused);
  EXPECT_EQ(answer("write_bytes", nested_body(1'000'000, design)),
            "invalid args for command 'write_bytes': nesting deeper than 256 levels");
  // A task command binds on its pool, but the body is refused before it gets there.
  EXPECT_EQ(answer("optimize", nested_body(300, design)),
            "invalid args for command 'optimize': nesting deeper than 256 levels");

  const std::string deep_value = "{\"key\":\"k\",\"value\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  auto stored = client_->Post((server_->base() + "api/storage").c_str(), deep_value, "application/json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 400);
  EXPECT_EQ(Json::parse(stored->body).at("error"), "invalid args for storage: nesting deeper than 256 levels");
  EXPECT_TRUE(trace_test_answers(2min));
}

// A request refused before its body was read ends its connection: the body
// must never be read as the start of the next request on it.
TEST_F(Hostile, ARefusedRequestWithABodyEndsItsConnection) {
  RawConnection connection(server_->port());
  ASSERT_TRUE(connection.connected());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  const std::string body = R"({"key":"recentFiles","value":"x"})";
  connection.send("POST " + server_->base() + "api/storage HTTP/1.1\r\n" + host +
                  "Origin: http://127.0.0.1:1\r\nContent-Type: text/plain\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body + "GET " + server_->base() +
                  "api/shell-info HTTP/1.1\r\n" + host + "\r\n");
  std::string received;
  for (std::string part = connection.receive(2min); part != "" && part != "<silent>"; part = connection.receive(2min)) {
    received += part;
  }
  EXPECT_EQ(received.rfind("HTTP/1.1 403", 0), 0u) << received;
  EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received;
  EXPECT_EQ(received.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << received;
  auto stored = client_->Get((server_->base() + "api/storage").c_str());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body, "{}");
}

// A body declared larger than the server takes is refused on its head, before
// a byte of it is sent (reading it would wait for bytes that never come); a
// request naming its Host twice is refused. Both connections end, and the page
// is answered on.
TEST_F(Hostile, OverLargeBodiesAndRepeatedHostsAreRefusedOnTheirHead) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  const struct {
    std::string head;
    std::string answer_start;
    std::string error;
  } cases[] = {
      {"POST " + server_->base() + "api/invoke/trace_test HTTP/1.1\r\n" + host + "Content-Length: 600000000\r\n\r\n",
       "HTTP/1.1 413", "request body too large: the limit is 313174698 bytes"},
      {"GET " + server_->base() + "api/shell-info HTTP/1.1\r\n" + host + "Host: other.example\r\n\r\n",
       "HTTP/1.1 400", "a Host, Origin, Sec-Fetch-Site or Content-Length header is repeated"},
  };
  for (const auto& c : cases) {
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(c.head));
    std::string received;
    for (std::string part = connection.receive(2min); part != "" && part != "<silent>"; part = connection.receive(2min)) {
      received += part;
    }
    EXPECT_EQ(received.rfind(c.answer_start, 0), 0u) << received;
    const std::size_t body = received.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << received;
    EXPECT_EQ(Json::parse(received.substr(body + 4)).at("error"), c.error);
  }
  EXPECT_TRUE(trace_test_answers(2min));
}

// Slow clients without the token, and more event streams than there are
// threads for them, leave the page answered.
TEST_F(Hostile, SlowConnectionsAndStreamFloodsLeaveThePageAnswered) {
  const int port = server_->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 60; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("GET /index.html HTTP/1.1\r\n");
  }
  // Connections that never send a byte hold no thread either.
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<RawConnection>(port));
  std::atomic<bool> dribbling{true};
  std::thread dribbler([&] {
    while (dribbling) {
      for (auto& connection : slow) connection->send("X-Slow: 1\r\n");
      for (int i = 0; i < 20 && dribbling; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 48; ++i) {
    streams.push_back(std::make_unique<RawConnection>(port));
    streams.back()->send("GET " + server_->base() + "api/events HTTP/1.1\r\n" + host + "\r\n");
  }
  // Each tokenless request is refused as soon as its request line is in.
  EXPECT_EQ(slow.front()->receive(2min).rfind("HTTP/1.1 403", 0), 0u);
  EXPECT_TRUE(trace_test_answers(2min));
  auto page = client_->Get(server_->base().c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  dribbling = false;
  dribbler.join();
}

TEST_F(Hostile, HeadsNotCompleteWithinTheirDeadlineAreClosed) {
  RawConnection partial(server_->port());
  ASSERT_TRUE(partial.connected());
  partial.send("GET " + server_->base() + "index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // Closed without an answer ("<silent>" had the server kept waiting).
  EXPECT_EQ(partial.receive(2min), "");
  EXPECT_TRUE(trace_test_answers(2min));
}

TEST_F(Hostile, SpecialFilesAreRefusedAndADesignOfTenMegabytesReads) {
  const fs::path fifo = files_.path() / "pipe.kst";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo.string(), std::string("/dev/zero"), std::string("/dev/urandom"),
                                 files_.path().string()}) {
    EXPECT_EQ(answer("read_file", Json{{"path", path}}.dump()), "not a regular file") << path;
  }
  EXPECT_TRUE(trace_test_answers(2min));  // the command thread is not held by the pipe

  // A design as the page saves it: quotes, line breaks and UTF-8 to escape.
  std::string design = "{\n  \"version\": \"0.2.0\",\n  \"surfaces\": [\n";
  while (design.size() < (std::size_t{10} << 20)) {
    design += "    {\"type\": \"Standard\", \"radius\": 52.3, \"glass\": \"N-BK7\", \"detail\": \"µ\\t\"},\n";
  }
  design += "    {}\n  ]\n}\n";
  const fs::path path = files_.path() / "big.kst";
  std::ofstream(path, std::ios::binary) << design;
  auto res = client_->Post((server_->base() + "api/invoke/read_file").c_str(), Json{{"path", path}}.dump(),
                           "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body).get<std::string>(), design);
  // The answer is the file's bytes plus their escaping and two quotes, no more.
  std::size_t escaped = 2;
  for (const unsigned char c : design) {
    escaped += (c == '"' || c == '\\' || c == '\n' || c == '\t' || c == '\r' || c == '\b' || c == '\f') ? 2
               : c < 0x20                                                                               ? 6
                                                                                                        : 1;
  }
  EXPECT_EQ(res->body.size(), escaped);
  RecordProperty("design_bytes", static_cast<int>(design.size()));
  RecordProperty("answer_bytes", static_cast<int>(res->body.size()));
}

TEST_F(Hostile, LongListsAreRefusedAtBindingWithLittleMemory) {
  const Json surface = {{"thick", 5.0}, {"glass", ""}, {"sd", 5.0}};
  const auto spot = [&](std::size_t surfaces, std::size_t fields) {
    Json args = {{"surfaces", Json(std::vector<Json>(surfaces, surface))},
                 {"fields", Json(std::vector<double>(fields, 0.0))},
                 {"wavelengths", Json::array({0.5876})},
                 {"nRays", 10}};
    return args.dump();
  };
  const std::size_t before = peak_memory(server_->pid());
  EXPECT_EQ(answer("spot_diagram", spot(10'001, 1)),
            "invalid args for command 'spot_diagram', key 'surfaces': 10001 elements, at most 10000 allowed");
  EXPECT_EQ(answer("spot_diagram", spot(3, 1'001)),
            "invalid args for command 'spot_diagram', key 'fields': 1001 elements, at most 1000 allowed");
  EXPECT_EQ(answer("spot_diagram", spot(3, 100'000)),
            "invalid args for command 'spot_diagram', key 'fields': 100000 elements, at most 1000 allowed");
  const std::size_t after = peak_memory(server_->pid());
  EXPECT_LT(after - before, std::size_t{100} << 20) << before << " -> " << after;
  EXPECT_EQ(answer("spot_diagram", spot(3, 1'000)).rfind("ok: {", 0), 0u);
}

// The custom-glass registry lives as long as the program: names of 32 MiB
// were kept for good (40 of them held 1.3 GB). They are refused, and what
// reading them took goes back once the server is quiet.
TEST_F(Hostile, CustomGlassNamesAreBoundedAndNothingOfARefusedOneIsKept) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed memory in quarantine";
#endif
  const auto glass = [](const std::string& name) {
    return Json{{"name", name}, {"b1", 1.2}, {"b2", 0}, {"b3", 0}, {"c1", 0.01}, {"c2", 1}, {"c3", 1}}.dump();
  };
  ASSERT_EQ(answer("trace_test", "{}").rfind("ok: {", 0), 0u);
  const std::size_t start = resident_memory(server_->pid());
  for (char letter = 'A'; letter < 'E'; ++letter) {
    EXPECT_EQ(answer("register_custom_glass", glass(std::string(std::size_t{32} << 20, letter))),
              "custom glass name too long: 33554432 bytes, the limit is 256 bytes");
  }
  EXPECT_EQ(answer("register_custom_glass", glass(std::string(256, 'G'))), "ok: null");
  std::size_t now = resident_memory(server_->pid());
  for (const auto give_up = std::chrono::steady_clock::now() + 2min;
       now > start + (std::size_t{64} << 20) && std::chrono::steady_clock::now() < give_up;
       now = resident_memory(server_->pid())) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(now, start + (std::size_t{64} << 20)) << start << " -> " << now;
}

TEST_F(Hostile, AFileSizeLimitFailsTheSaveNotTheProgram) {
  const fs::path target = files_.path() / "design.kst";
  std::ofstream(target) << "old";
  const std::string limit = "prlimit --pid " + std::to_string(server_->pid()) + " --fsize=1048576:1048576";
  ASSERT_EQ(std::system(limit.c_str()), 0);
  const Json args = {{"path", target.string()}, {"content", std::string(2 << 20, 'n')}};
  EXPECT_EQ(answer("write_file", args.dump()), "File too large (os error 27)");
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  EXPECT_TRUE(leftovers(files_.path()).empty());
  EXPECT_TRUE(trace_test_answers(2min));
}

// A stop in the middle of a save leaves no temporary file, and the target is
// either the old file or the whole new one. (16 MiB keeps the test short;
// the save is caught while its temporary file is open whatever its size.)
TEST_F(Hostile, StopDuringALargeSaveLeavesNoTemporaryFile) {
  const fs::path target = files_.path() / "design.kst";
  const std::string old_content = "old design\n";
  std::ofstream(target) << old_content;
  const std::string new_content(std::size_t{16} << 20, 'n');
  std::thread saver([&] {
    httplib::Client slow("127.0.0.1", server_->port());
    slow.set_read_timeout(300, 0);
    slow.set_write_timeout(300, 0);
    const std::string body = "{\"path\":" + Json(target.string()).dump() + ",\"content\":\"" + new_content + "\"}";
    (void)slow.Post((server_->base() + "api/invoke/write_file").c_str(), body, "application/json");
  });
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  bool caught = false;
  while (!(caught = testing::holds_file_in(server_->pid(), files_.path())) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200us);
  }
  EXPECT_EQ(server_->stop(), 0) << server_->output();
  saver.join();
  ASSERT_TRUE(caught) << "the save was not seen in progress";
  EXPECT_TRUE(leftovers(files_.path()).empty());
  const auto size = fs::file_size(target);
  EXPECT_TRUE(size == old_content.size() || size == new_content.size()) << size;
  if (size == new_content.size()) {
    std::ifstream in(target, std::ios::binary);
    std::string text(size, '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    EXPECT_EQ(text.find_first_not_of('n'), std::string::npos);
  }
}

// A continuation frame whose 64-bit length wraps the sums the reader checks
// it with: refused as a protocol error, the server goes on.
// The program stops while saves wait on the command thread: every save gets
// an answer before the socket closes, and every file is whole: saved when
// the answer says so, untouched when it was not run. (Saves queued behind
// another were neither written nor answered.)
TEST_F(Hostile, EverySaveSentBeforeAStopIsAnsweredAndNoneIsLost) {
  const auto [fd, head] = testing::open_socket(server_->port(), server_->base() + "api/socket",
                                               testing::own_origin(server_->port()));
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  constexpr int kSaves = 6;
  std::string frames;
  for (int i = 0; i < kSaves; ++i) {
    const std::string content(std::size_t{8} << 20, static_cast<char>('a' + i));
    const Json args = {{"path", (files_.path() / ("design" + std::to_string(i) + ".kst")).string()},
                       {"content", content}};
    frames += testing::masked_text_frame(std::to_string(i) + " write_file\n" + args.dump());
  }
  std::thread sender([&, fd = fd] { testing::send_bytes(fd, frames); });
  const auto first = testing::receive_until(fd, [](const std::string& r) { return r.find("0 200") != std::string::npos; }, 60);
  ASSERT_NE(first.find("0 200"), std::string::npos) << first;
  ::kill(server_->pid(), SIGTERM);
  const std::string rest = testing::receive_until(fd, [](const std::string&) { return false; }, 60);
  sender.join();
  ::close(fd);
  EXPECT_EQ(server_->wait_exit(), 0) << server_->output();

  // The answers come in order, one for every save the server read; one it
  // never read may be the page's to send again, and is not on disk.
  int answered = 0;
  for (const std::string& frame : testing::server_frames(first + rest)) {
    if (frame.rfind("\x88", 0) == 0) continue;
    const int i = std::stoi(frame.substr(0, frame.find(' ')));
    const fs::path file = files_.path() / ("design" + std::to_string(i) + ".kst");
    SCOPED_TRACE(frame.substr(0, 80));
    EXPECT_EQ(i, answered++);
    if (frame == std::to_string(i) + " 200\n" + Json(file.string()).dump()) {
      ASSERT_EQ(fs::file_size(file), std::size_t{8} << 20);
      std::ifstream in(file, std::ios::binary);
      EXPECT_EQ(in.get(), 'a' + i);
    } else {
      EXPECT_EQ(frame, std::to_string(i) + " 400\ncommand 'write_file' was not run: the program is closing");
      EXPECT_FALSE(fs::exists(file));
    }
  }
  for (int i = answered; i < kSaves; ++i) EXPECT_FALSE(fs::exists(files_.path() / ("design" + std::to_string(i) + ".kst")));
  EXPECT_TRUE(leftovers(files_.path()).empty());
}

TEST_F(Hostile, SocketFrameLengthsThatWrapAreRefused) {
  const std::string text_start = std::string("\x01\x82", 2) + "abcd" + "xy";  // not final, 2 bytes
  const std::string huge_length = std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 7);
  const std::string sequences[] = {
      text_start + "\x80\xFF" + huge_length + "\xFE" + "ab",         // 2^64 - 2, 12 header bytes
      text_start + "\x80\xFF" + huge_length + "\xFF" + "abcd",       // 2^64 - 1
      std::string("\x81\xFF", 2) + huge_length + "\xFF" + "abcd",    // a first frame of 2^64 - 1
  };
  for (const std::string& attack : sequences) {
    const auto [fd, answer] = testing::open_socket(server_->port(), server_->base() + "api/socket",
                                                   testing::own_origin(server_->port()));
    ASSERT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
    testing::send_bytes(fd, attack);
    const std::string closing = testing::receive_until(fd, [](const std::string& r) { return r.size() >= 4; });
    EXPECT_EQ(closing, std::string("\x88\x02\x03\xEA", 4));  // 1002: protocol error
    ::close(fd);
    ASSERT_TRUE(trace_test_answers(2min));
  }
}

// Any local process can open connections without the token; a flood of
// silent ones renewed before the head timeout must not lock the page out.
TEST_F(Hostile, AFloodOfSilentConnectionsLeavesThePageAnswered) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096) GTEST_SKIP() << "needs 4,096 open files, the limit is " << files.rlim_cur;

  constexpr int kFlood = 1'030;
  constexpr int kPageRequests = 200;
  const int port = server_->port();
  std::atomic<bool> flooding{true};
  std::atomic<int> generations{0};
  std::thread flood([&] {
    std::vector<std::unique_ptr<RawConnection>> current;
    while (flooding) {
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::unique_ptr<RawConnection>> next;
      for (int i = 0; i < kFlood && flooding; ++i) next.push_back(std::make_unique<RawConnection>(port));
      current = std::move(next);  // the previous generation closes
      ++generations;
      while (flooding && std::chrono::steady_clock::now() < start + 4s) std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE([&] {
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (generations < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return generations >= 1;
  }());

  // Requests as a page loading sends them, each on a new connection, spread
  // over renewals of the flood; the bounds only end a hang.
  int answered = 0;
  int sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5min;
  for (; sent < kPageRequests && std::chrono::steady_clock::now() < deadline; ++sent) {
    httplib::Client page("127.0.0.1", port);
    page.set_connection_timeout(2min);
    page.set_read_timeout(2min);
    auto res = page.Get(server_->base().c_str());
    answered += res && res->status == 200 ? 1 : 0;
    std::this_thread::sleep_for(50ms);
  }
  flooding = false;
  flood.join();
  RecordProperty("page_requests_answered", answered);
  EXPECT_GE(answered * 100, kPageRequests * 99) << answered << " of " << sent << " sent";
}

// Memory freed after a burst of analyses, sent at once from sixteen
// connections as several pages would, goes back to the system once the
// program is idle.
TEST_F(Hostile, IdleMemoryReturnsNearItsStartAfterABurst) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's allocator holds freed memory in its quarantine";
#endif
  ASSERT_TRUE(trace_test_answers(2min));
  std::this_thread::sleep_for(1500ms);
  const std::size_t start = resident_memory(server_->pid());
  // The Cooke triplet the page opens with.
  const Json surfaces = Json::parse(R"([
    {"radius":22.0136,"thick":3.259,"glass":"N-SK16","sd":7.5},
    {"radius":-435.7604,"thick":6.008,"glass":"","sd":7.5},
    {"radius":-22.2133,"thick":1.0,"glass":"F2","sd":5.5},
    {"radius":20.2919,"thick":4.75,"glass":"","sd":5.0,"isSto":true},
    {"radius":79.6836,"thick":2.952,"glass":"N-SK16","sd":5.5},
    {"radius":-18.3953,"thick":42.415,"glass":"","sd":8.0},
    {"radius":null,"thick":0,"glass":"","sd":22.0,"isImg":true}])");
  const Json fields = {0, 14, 20};
  const Json wavelengths = {0.4861, 0.5876, 0.6563};
  const std::vector<std::pair<std::string, Json>> mix = {
      {"wavefront_map", {{"surfaces", surfaces}, {"fieldAngle", 14}, {"wavelength", 0.5876}, {"gridSize", 512}, {"fNumber", 5}}},
      {"spot_diagram", {{"surfaces", surfaces}, {"fields", fields}, {"wavelengths", wavelengths}, {"nRays", 60}, {"sampling", "hexapolar"}}},
      {"compute_mtf_curves", {{"surfaces", surfaces}, {"fields", fields}, {"wavelengths", wavelengths}, {"primaryWlIdx", 1}, {"methodIdx", 1}}},
      {"ray_fan", {{"surfaces", surfaces}, {"fields", fields}, {"wavelengths", wavelengths}, {"nRays", 41}}},
      {"vignetting_map", {{"surfaces", surfaces}, {"maxField", 20}, {"wavelength", 0.5876}, {"nRays", 200}, {"nFieldSamples", 21}}},
  };
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int connection = 0; connection < 16; ++connection) {
    senders.emplace_back([&, connection] {
      httplib::Client c("127.0.0.1", server_->port());
      c.set_read_timeout(120, 0);
      for (int k = 0; k < 30; ++k) {
        const auto& [name, args] = mix[static_cast<std::size_t>(connection + k) % mix.size()];
        auto res = c.Post((server_->base() + "api/invoke/" + name).c_str(), args.dump(), "application/json");
        answered += res && res->status == 200 ? 1 : 0;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(answered, 16 * 30);
  const std::size_t after_burst = resident_memory(server_->pid());
  std::size_t idle = after_burst;
  for (const auto give_up = std::chrono::steady_clock::now() + 2min;
       idle > 2 * start && std::chrono::steady_clock::now() < give_up;) {  // a hang guard only
    std::this_thread::sleep_for(200ms);
    idle = resident_memory(server_->pid());
  }
  RecordProperty("rss_start_kb", static_cast<int>(start >> 10));
  RecordProperty("rss_after_burst_kb", static_cast<int>(after_burst >> 10));
  RecordProperty("rss_idle_kb", static_cast<int>(idle >> 10));
  EXPECT_LE(idle, 2 * start) << "start " << (start >> 20) << " MiB, after the burst " << (after_burst >> 20)
                             << " MiB, idle " << (idle >> 20) << " MiB";
  EXPECT_TRUE(trace_test_answers(2min));
}

}  // namespace
}  // namespace kestrum
