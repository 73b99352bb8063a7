// Request guards, the event fan-out and the page storage file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "shell/connection_gate.hpp"
#include "shell/event_hub.hpp"
#include "shell/loopback_server.hpp"
#include "shell/page_storage.hpp"
#include "shell/request_guard.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kToken = "AbC-_0123456789abcdefghijklmnopqrstuvwxyzAB";
constexpr std::uint16_t kPort = 41234;

TEST(RequestGuard, TableOfRequests) {
  const std::string good = "/" + std::string(kToken) + "/api/invoke/trace_test";
  std::string off_by_one = good;
  off_by_one[5] = off_by_one[5] == 'x' ? 'y' : 'x';
  const std::string token_only = "/" + std::string(kToken);
  const std::string token_prefix = "/" + std::string(kToken.substr(0, 42)) + "/x";
  const std::string_view host = "127.0.0.1:41234";
  using O = std::optional<std::string_view>;
  struct Case {
    const char* what;
    RequestFacts facts;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"plain", {"POST", good, host, O{}, O{}}, true},
      {"localhost host", {"POST", good, "localhost:41234", O{}, O{}}, true},
      {"same origin", {"POST", good, host, O{"http://127.0.0.1:41234"}, O{"same-origin"}}, true},
      {"typed address", {"GET", good, host, O{}, O{"none"}}, true},
      {"no token", {"GET", "/index.html", host, O{}, O{}}, false},
      {"root", {"GET", "/", host, O{}, O{}}, false},
      {"token without slash", {"GET", token_only, host, O{}, O{}}, false},
      {"token off by one", {"POST", off_by_one, host, O{}, O{}}, false},
      {"token prefix", {"GET", token_prefix, host, O{}, O{}}, false},
      {"foreign host", {"POST", good, "evil.example:41234", O{}, O{}}, false},
      {"wrong port", {"POST", good, "127.0.0.1:41235", O{}, O{}}, false},
      {"no host", {"POST", good, "", O{}, O{}}, false},
      {"foreign origin", {"POST", good, host, O{"http://evil.example"}, O{}}, false},
      {"other port origin", {"POST", good, host, O{"http://127.0.0.1:9"}, O{}}, false},
      {"null origin", {"POST", good, host, O{"null"}, O{}}, false},
      {"same-site fetch", {"POST", good, host, O{}, O{"same-site"}}, false},
      {"cross-site fetch", {"GET", good, host, O{}, O{"cross-site"}}, false},
      {"preflight", {"OPTIONS", good, host, O{}, O{}}, false},
      {"put", {"PUT", good, host, O{}, O{}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guard_request(c.facts, kToken, kPort).has_value(), c.allowed) << c.what;
  }
  EXPECT_EQ(guard_request({"GET", good, host, O{}, O{}}, kToken, kPort), "api/invoke/trace_test");
}

// The gate decides on the bytes of a head as they come in: refused once the
// request line is complete and its target lacks the token, judged at the
// empty line, too large past its limit.
TEST(RequestHead, RefusedAtTheRequestLineCompleteAtTheEmptyLine) {
  constexpr std::size_t kMaxBody = 1000;
  const std::string token(kToken);
  const std::string line = "GET /" + token + "/index.html HTTP/1.1\r\n";
  struct Case {
    std::string bytes;
    HeadState state;
  };
  const Case cases[] = {
      {"", HeadState::incomplete},
      {"GET /" + token, HeadState::incomplete},  // request line not ended yet
      {line, HeadState::incomplete},
      {line + "Host: 127.0.0.1:1\r\n", HeadState::incomplete},
      {line + "Host: 127.0.0.1:1\r\n\r\n", HeadState::complete},
      {line + "\r\n{\"body\":1}", HeadState::complete},
      {"GET / HTTP/1.1\r\n", HeadState::refused},  // no further header awaited
      {"GET /" + token + " HTTP/1.1\r\n", HeadState::refused},
      {"GET /x" + token.substr(1) + "/ HTTP/1.1\r\n", HeadState::refused},
      {"GET http://127.0.0.1/" + token + "/ HTTP/1.1\r\n", HeadState::refused},
      {"GET\r\n", HeadState::refused},
      {std::string(ConnectionGate::kMaxHeadBytes + 1, 'G'), HeadState::too_large},
      {line + "X: " + std::string(ConnectionGate::kMaxHeadBytes, 'x'), HeadState::too_large},
      // A complete head is judged on its Host and Content-Length headers:
      // one of each at most, and a body no larger than the limit.
      {line + "Host: a\r\nContent-Length: 1000\r\n\r\n", HeadState::complete},
      {line + "content-length:  0001000 \r\n\r\n", HeadState::complete},
      {line + "Content-Length: 1001\r\n\r\n", HeadState::body_too_large},
      {line + "Content-Length: 99999999999999999999999999\r\n\r\n", HeadState::body_too_large},
      {line + "Content-Length: 1001\r\n", HeadState::incomplete},
      {line + "Host: 127.0.0.1:1\r\nHOST: 127.0.0.1:1\r\n\r\n", HeadState::malformed},
      {line + "Host: 127.0.0.1:1\r\nX: 1\r\nhost: evil.example\r\n\r\n", HeadState::malformed},
      {line + "Content-Length: 1\r\nContent-Length: 1\r\n\r\n", HeadState::malformed},
      {line + "X-Host: a\r\nHost: b\r\nX-Content-Length: 5000\r\n\r\n", HeadState::complete},
  };
  for (const Case& c : cases) {
    std::string target;
    EXPECT_EQ(examine_head(c.bytes, token, kMaxBody, &target), c.state) << c.bytes.substr(0, 80);
    if (c.state == HeadState::complete) {
      EXPECT_EQ(target, "/" + token + "/index.html");
    }
  }
  // What a complete head's body will hold of the request memory: its
  // length, or the limit when it comes in chunks of no announced length.
  const std::pair<std::string, std::size_t> bodies[] = {
      {line + "\r\n", 0},
      {line + "Content-Length: 0999\r\n\r\n", 999},
      {line + "Transfer-Encoding: chunked\r\n\r\n", kMaxBody},
      {line + "Content-Length: 5\r\ntransfer-encoding: chunked\r\n\r\n", kMaxBody},
  };
  for (const auto& [bytes, expected] : bodies) {
    std::size_t body = 12345;
    EXPECT_EQ(examine_head(bytes, token, kMaxBody, nullptr, &body), HeadState::complete);
    EXPECT_EQ(body, expected) << bytes;
  }
}

TEST(ReportUrl, HttpsOrLoopbackHttpOnly) {
  EXPECT_EQ(checked_report_url(nullptr), std::nullopt);
  EXPECT_EQ(checked_report_url("https://reports.example/api"), "https://reports.example/api");
  EXPECT_EQ(checked_report_url("http://127.0.0.1:8080/r"), "http://127.0.0.1:8080/r");
  EXPECT_EQ(checked_report_url("http://localhost/r"), "http://localhost/r");
  EXPECT_EQ(checked_report_url("http://[::1]:9/"), "http://[::1]:9/");
  EXPECT_EQ(checked_report_url("http://reports.example/r"), std::nullopt);
  EXPECT_EQ(checked_report_url("http://127.0.0.1.evil.example/r"), std::nullopt);
  EXPECT_EQ(checked_report_url("http://localhost.evil.example/"), std::nullopt);
  EXPECT_EQ(checked_report_url("ftp://127.0.0.1/"), std::nullopt);
  EXPECT_EQ(checked_report_url("javascript:alert(1)"), std::nullopt);
  EXPECT_EQ(checked_report_url(""), std::nullopt);
}

TEST(EventHub, EveryStreamGetsEveryEventInOrderNaNAsNull) {
  EventHub hub;
  auto a = hub.subscribe();
  auto b = hub.subscribe();
  std::thread emitter([&] {
    for (int i = 0; i < 1000; ++i) {
      Json payload = Json::object();
      payload["iter"] = i;
      payload["bestMerit"] = i == 7 ? std::nan("") : 1.5;
      hub.emit("opt-progress", payload);
    }
  });
  emitter.join();
  for (const auto& stream : {a, b}) {
    const std::string text = stream->take(std::chrono::milliseconds(100));
    std::istringstream lines(text);
    std::string line;
    int expected = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("data: ", 0) != 0) continue;
      const std::string merit = expected == 7 ? "null" : "1.5";
      EXPECT_EQ(line, "data: {\"iter\":" + std::to_string(expected) + ",\"bestMerit\":" + merit + "}");
      ++expected;
    }
    EXPECT_EQ(expected, 1000);
    EXPECT_EQ(text.rfind("event: opt-progress\ndata: {\"iter\":0,", 0), 0u);
  }
}

TEST(EventHub, StalledStreamDropsItsOldestEvents) {
  EventHub hub;
  auto stream = hub.subscribe();
  for (std::size_t i = 0; i < EventHub::kStreamCapacity + 5; ++i) hub.emit("tol-progress", Json(i));
  const std::string text = stream->take(std::chrono::milliseconds(10));
  EXPECT_EQ(text.rfind("event: tol-progress\ndata: 5\n\n", 0), 0u);
  EXPECT_NE(text.find("data: 10004\n\n"), std::string::npos);
}

TEST(EventHub, ANinthStreamClosesTheOldest) {
  EventHub hub;
  std::vector<std::shared_ptr<EventStream>> streams;
  for (std::size_t i = 0; i < EventHub::kMaxStreams; ++i) streams.push_back(hub.subscribe());
  EXPECT_EQ(hub.stream_count(), EventHub::kMaxStreams);
  for (const auto& stream : streams) EXPECT_FALSE(stream->closed());
  auto ninth = hub.subscribe();
  EXPECT_EQ(hub.stream_count(), EventHub::kMaxStreams);
  EXPECT_TRUE(streams[0]->closed());
  EXPECT_FALSE(streams[1]->closed());
  hub.emit("opt-progress", Json(1));
  EXPECT_EQ(ninth->take(std::chrono::milliseconds(0)), "event: opt-progress\ndata: 1\n\n");
}

// A stream waiting for its next event (as long as it likes: only a hang
// guard bounds the test) is woken by the close.
TEST(EventHub, CloseWakesWaitingStreams) {
  EventHub hub;
  auto stream = hub.subscribe();
  auto taken = std::async(std::launch::async, [&] { return stream->take(std::chrono::minutes(3)); });
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hub.close();
  });
  const bool woken = taken.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  closer.join();
  ASSERT_TRUE(woken) << "the close woke nobody";
  EXPECT_EQ(taken.get(), "");
  EXPECT_TRUE(stream->closed());
  EXPECT_TRUE(hub.subscribe()->closed());
}

class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kestrum-storage-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file_text() const {
    std::ifstream in(dir_ / "kestrum" / "page-storage.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(Storage, StoresReadsBackRemovesWithMode0600) {
  PageStorage storage(dir_ / "kestrum" / "page-storage.json");
  EXPECT_EQ(storage.items(), Json::object());
  EXPECT_EQ(storage.set("recentFiles", "[\"/a.kst\"]"), PageStorage::Outcome::stored);
  EXPECT_EQ(storage.set("sablon_trace_cache_v3", "{}"), PageStorage::Outcome::stored);
  PageStorage reopened(storage.file());
  EXPECT_EQ(reopened.items()["recentFiles"], "[\"/a.kst\"]");
  struct stat info {};
  ASSERT_EQ(::stat(storage.file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(reopened.set("recentFiles", std::nullopt), PageStorage::Outcome::stored);
  EXPECT_FALSE(reopened.items().contains("recentFiles"));
  std::set<std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir_ / "kestrum")) entries.insert(entry.path().filename());
  EXPECT_EQ(entries, (std::set<std::string>{"page-storage.json", "page-storage.json.lock"}))
      << "no temporary file is left";
}

TEST_F(Storage, BadKeysAndOverflowLeaveTheFileUnchanged) {
  PageStorage storage(dir_ / "kestrum" / "page-storage.json");
  ASSERT_EQ(storage.set("customGlasses", "[]"), PageStorage::Outcome::stored);
  const std::string before = file_text();
  for (const std::string& key : std::vector<std::string>{"", "a b", "../x", "key/1", "ä", std::string(65, 'k')}) {
    EXPECT_EQ(storage.set(key, "v"), PageStorage::Outcome::bad_key) << key;
  }
  EXPECT_EQ(storage.set(std::string(64, 'k'), "v"), PageStorage::Outcome::stored);
  EXPECT_EQ(storage.set(std::string(64, 'k'), std::nullopt), PageStorage::Outcome::stored);
  EXPECT_EQ(storage.set("big", std::string(PageStorage::kQuotaBytes, 'x')),
            PageStorage::Outcome::over_quota);
  EXPECT_EQ(storage.set("bad", std::string("\xff\xfe")), PageStorage::Outcome::bad_value);
  EXPECT_EQ(file_text(), before);
}

TEST_F(Storage, DamagedFileReadsAsEmpty) {
  // Not JSON, or nested so deep that building its tree would overflow the stack.
  const std::string deep = "{\"a\":\"kept?\",\"b\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  for (const std::string& damaged : {std::string("{not json"), deep}) {
    fs::create_directories(dir_ / "kestrum");
    std::ofstream(dir_ / "kestrum" / "page-storage.json", std::ios::trunc) << damaged;
    PageStorage storage(dir_ / "kestrum" / "page-storage.json");
    EXPECT_EQ(storage.items(), Json::object());
    EXPECT_EQ(storage.set("savedCoatings", "[]"), PageStorage::Outcome::stored);
    EXPECT_EQ(storage.items().size(), 1u);
  }
}

// The items are the texts under storage keys of the file's object, in the
// file's order; a key written twice keeps its first place and its last value.
TEST_F(Storage, ItemsKeepTheFileOrderAndEachKeysLastText) {
  const auto items_of = [](std::initializer_list<std::pair<const char*, const char*>> members) {
    Json items = Json::object();
    for (const auto& [key, value] : members) items[key] = value;
    return items;
  };
  const struct {
    std::string file;
    Json items;
  } cases[] = {
      {R"({"b":"1","a":"2","b":"3"})", items_of({{"b", "3"}, {"a", "2"}})},
      {R"({"a":"x","a":5})", Json::object()},
      {R"({"a":5,"b":"y","a":"x"})", items_of({{"a", "x"}, {"b", "y"}})},
      {R"({"bad key":"x","n":{"a":"y"},"m":["z"],"c":"w","d":null})", items_of({{"c", "w"}})},
      {R"(["a"])", Json::object()},
      {R"("a")", Json::object()},
  };
  fs::create_directories(dir_ / "kestrum");
  for (const auto& c : cases) {
    std::ofstream(dir_ / "kestrum" / "page-storage.json", std::ios::trunc) << c.file;
    EXPECT_EQ(PageStorage(dir_ / "kestrum" / "page-storage.json").items(), c.items) << c.file;
  }
}

// A store filled to its quota with small items (262,144 keys) loads whole and
// in order, and takes one more item.
TEST_F(Storage, AStoreOfAQuarterMillionKeysLoadsWhole) {
  constexpr std::size_t kKeys = 262'144;
  std::string text = "{";
  for (std::size_t i = 0; i < kKeys; ++i) text += "\"k" + std::to_string(i) + "\":\"" + std::to_string(i) + "\",";
  text += "\"k0\":\"last\"}";
  fs::create_directories(dir_ / "kestrum");
  std::ofstream(dir_ / "kestrum" / "page-storage.json") << text;
  PageStorage storage(dir_ / "kestrum" / "page-storage.json");
  const Json items = storage.items();
  ASSERT_EQ(items.size(), kKeys);
  std::size_t i = 0, out_of_place = 0;
  for (const auto& [key, value] : items.items()) {
    out_of_place += key != "k" + std::to_string(i) || value != (i == 0 ? "last" : std::to_string(i));
    ++i;
  }
  EXPECT_EQ(out_of_place, 0u);
  EXPECT_EQ(storage.set("more", "x"), PageStorage::Outcome::stored);
  EXPECT_EQ(storage.items().size(), kKeys + 1);
  EXPECT_EQ(storage.items().back(), "x");
}

// Two windows share the store: each change keeps the other's items, and
// each read serves what the other wrote, through the store's own changes or
// another program's edit of the file.
TEST_F(Storage, TwoWindowsKeepAndSeeEachOthersItems) {
  const fs::path file = dir_ / "kestrum" / "page-storage.json";
  PageStorage first(file);
  ASSERT_EQ(first.set("theme", "dark"), PageStorage::Outcome::stored);
  PageStorage second(file);  // a second window
  ASSERT_EQ(second.set("recentFiles", "[]"), PageStorage::Outcome::stored);
  EXPECT_EQ(*first.items_text(), R"({"theme":"dark","recentFiles":"[]"})");
  ASSERT_EQ(first.set("theme", "light"), PageStorage::Outcome::stored);
  EXPECT_EQ(*second.items_text(), R"({"theme":"light","recentFiles":"[]"})");
  ASSERT_EQ(second.set("recentFiles", std::nullopt), PageStorage::Outcome::stored);
  EXPECT_EQ(first.items(), Json({{"theme", "light"}}));
  EXPECT_EQ(file_text(), *first.items_text());

  std::ofstream(file, std::ios::trunc) << R"({"theme":"changed on disk"})";
  EXPECT_EQ(*first.items_text(), R"({"theme":"changed on disk"})");
}

// Windows writing at once lose nothing: each change reads, merges and writes
// under the lock, so every stored key is on disk at the end.
TEST_F(Storage, ConcurrentWritersLoseNoKey) {
  const fs::path file = dir_ / "kestrum" / "page-storage.json";
  constexpr int kWriters = 3, kKeys = 100;
  std::vector<std::thread> writers;
  std::atomic<int> stored = 0;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      PageStorage storage(file);  // each its own window, with its own lock
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = "w" + std::to_string(w) + "k" + std::to_string(k);
        stored += storage.set(key, key) == PageStorage::Outcome::stored;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(stored, kWriters * kKeys);
  const Json on_disk = Json::parse(file_text());
  int present = 0;
  for (int w = 0; w < kWriters; ++w)
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "w" + std::to_string(w) + "k" + std::to_string(k);
      present += on_disk.contains(key) && on_disk[key] == key;
    }
  EXPECT_EQ(present, kWriters * kKeys);
  EXPECT_EQ(PageStorage(file).items().size(), static_cast<std::size_t>(kWriters * kKeys));
}

// A lock another program keeps does not hold the store for good: a change
// waits a few seconds and is refused, a read goes on without the lock.
TEST_F(Storage, ALockKeptByAnotherProgramRefusesChangesAndLetsReadsThrough) {
  const fs::path file = dir_ / "kestrum" / "page-storage.json";
  PageStorage storage(file);
  ASSERT_EQ(storage.set("theme", "dark"), PageStorage::Outcome::stored);
  const int held = ::open(storage.lock_file().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(storage.set("theme", "light"), PageStorage::Outcome::write_failed);
  EXPECT_EQ(file_text(), R"({"theme":"dark"})");
  std::ofstream(file, std::ios::trunc) << R"({"theme":"from the lock holder"})";
  EXPECT_EQ(*storage.items_text(), R"({"theme":"from the lock holder"})");
  ::close(held);
  EXPECT_EQ(storage.set("theme", "light"), PageStorage::Outcome::stored);
  EXPECT_EQ(file_text(), R"({"theme":"light"})");
}

// A change the file cannot take leaves the store as it was, in memory too.
TEST_F(Storage, AFailedWriteChangesNothing) {
  const fs::path file = dir_ / "kestrum" / "page-storage.json";
  PageStorage storage(file);
  ASSERT_EQ(storage.set("theme", "dark"), PageStorage::Outcome::stored);
  ASSERT_EQ(storage.set("layout", "{}"), PageStorage::Outcome::stored);
  const std::string before = *storage.items_text();
  // The store's folder gives way to a file: no temporary file can be made.
  fs::remove_all(dir_ / "kestrum");
  std::ofstream(dir_ / "kestrum") << "not a folder";
  EXPECT_EQ(storage.set("theme", "light"), PageStorage::Outcome::write_failed);
  EXPECT_EQ(storage.set("layout", std::nullopt), PageStorage::Outcome::write_failed);
  EXPECT_EQ(storage.set("more", "x"), PageStorage::Outcome::write_failed);
  EXPECT_EQ(*storage.items_text(), before);
  EXPECT_EQ(storage.items().size(), 2u);
}

// A file over the quota (but under the file limit) is not served: it says so
// at once, reads as empty and is set aside at the first change.
TEST_F(Storage, AFileOverTheQuotaIsNotServed) {
  const fs::path file = dir_ / "kestrum" / "page-storage.json";
  fs::create_directories(file.parent_path());
  const std::string over = R"({"big":")" + std::string(PageStorage::kQuotaBytes - 2, 'x') + R"("})";  // one byte over
  std::ofstream(file) << over;
  ::testing::internal::CaptureStderr();
  PageStorage storage(file);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kestrum: the page storage " + file.string() + " is not read: its items take 16777217 bytes, more than "
            "the quota of 16777216; it is set aside at the first change\n");
  EXPECT_EQ(*storage.items_text(), "{}");
  EXPECT_EQ(storage.set("theme", "dark"), PageStorage::Outcome::stored);
  EXPECT_EQ(file_text(), R"({"theme":"dark"})");
  std::size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    aside += entry.path().filename().string().rfind("page-storage.json.damaged-", 0) == 0 &&
             fs::file_size(entry.path()) == over.size();
  }
  EXPECT_EQ(aside, 1u);
}

TEST(StorageFile, FollowsXdgConfigHomeElseHome) {
  const auto file = [] { return std::get<std::filesystem::path>(default_storage_file()); };
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(file(), "/cfg/kestrum/page-storage.json");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(file(), "/home/u/.config/kestrum/page-storage.json");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(file(), "/home/u/.config/kestrum/page-storage.json");
}

}  // namespace
}  // namespace kestrum
