// The page storage file: items, damage, windows sharing it, the lock another
// program keeps, changes made on what was read, and the change request.
#include "store/page_storage.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "files/private_file.hpp"
#include "store/storage_request.hpp"

namespace kestrum {
namespace store_page_storage_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// Another program holding the store's lock (its own open file, so this
// program's changes wait for it as for any other program's).
class LockHolder {
 public:
  explicit LockHolder(const PageStorage& storage) : fd_(::open(storage.lock_file().c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LockHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A lock another program keeps does not hold the store for good: a change
// waits a few seconds and is refused, a read goes on without the lock.
TEST_F(Storage, ALockKeptByAnotherProgramRefusesChangesAndLetsReadsThrough) {
  const fs::path file = dir_ / "kestrum" / "page-storage.json";
  PageStorage storage(file);
  ASSERT_EQ(storage.set("theme", "dark"), PageStorage::Outcome::stored);
  auto holder = std::make_optional<LockHolder>(storage);
  ASSERT_TRUE(holder->held());
  EXPECT_EQ(storage.set("theme", "light"), PageStorage::Outcome::write_failed);
  EXPECT_EQ(file_text(), R"({"theme":"dark"})");
  std::ofstream(file, std::ios::trunc) << R"({"theme":"from the lock holder"})";
  EXPECT_EQ(*storage.items_text(), R"({"theme":"from the lock holder"})");
  holder.reset();
  EXPECT_EQ(storage.set("theme", "light"), PageStorage::Outcome::stored);
  EXPECT_EQ(file_text(), R"({"theme":"light"})");
}

// What writers killed before their rename left beside the store: a start
// removes the regular files of the store's own temporary names and nothing
// else of a like name (a link is not followed, a folder is kept), but leaves
// them while another program holds the lock, as it does while it writes.
TEST_F(Storage, AStartRemovesItsOwnStaleTemporariesWhenNoOneWrites) {
  const fs::path file = dir_ / "kestrum" / "page-storage.json";
  const fs::path folder = file.parent_path();
  PageStorage writer(file);
  ASSERT_EQ(writer.set("theme", "dark"), PageStorage::Outcome::stored);
  const TemporaryNames names = private_temporary_names(file);
  const std::string own = names.fresh();
  const std::string random = own.substr(names.prefix.size(), TemporaryNames::kLetters);
  const fs::path elsewhere = dir_ / "elsewhere.txt";
  std::ofstream(elsewhere) << "kept";
  enum class Kind { file, link, folder };
  struct Entry {
    std::string name;
    Kind kind;
    bool removed;
  };
  const Entry entries[] = {
      {own, Kind::file, true},
      {names.fresh(), Kind::file, true},
      {"page-storage.json." + random + ".tmp", Kind::file, false},  // no leading dot
      {own + ".keep", Kind::file, false},
      {".page-storage.json." + random + "x.tmp", Kind::file, false},
      {".page-storage.json.tmp", Kind::file, false},
      {".page-storage.json.lock." + random + ".tmp", Kind::file, false},
      {names.fresh(), Kind::link, false},
      {names.fresh(), Kind::folder, false},
  };
  for (const Entry& entry : entries) {
    const fs::path path = folder / entry.name;
    if (entry.kind == Kind::file) std::ofstream(path) << R"({"theme":"half written)";
    if (entry.kind == Kind::link) fs::create_symlink(elsewhere, path);
    if (entry.kind == Kind::folder) fs::create_directory(path);
  }
  const auto listing = [&] {
    std::set<std::string> names_now;
    for (const auto& entry : fs::directory_iterator(folder)) names_now.insert(entry.path().filename());
    return names_now;
  };
  std::set<std::string> all = {"page-storage.json", "page-storage.json.lock"};
  std::set<std::string> kept = all;
  for (const Entry& entry : entries) {
    all.insert(entry.name);
    if (!entry.removed) kept.insert(entry.name);
  }

  auto holder = std::make_optional<LockHolder>(writer);
  ASSERT_TRUE(holder->held());
  EXPECT_EQ(PageStorage(file).item("theme"), "dark");
  EXPECT_EQ(listing(), all) << "another program is writing";
  holder.reset();
  EXPECT_EQ(PageStorage(file).item("theme"), "dark");
  EXPECT_EQ(listing(), kept);
  EXPECT_EQ(writer.set("theme", "light"), PageStorage::Outcome::stored) << "the lock is free again";
  std::ifstream in(elsewhere);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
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

// Eight changes under a lock another program keeps each wait the same few
// seconds side by side (not one after another) and are refused; a read
// meanwhile serves what the lock holder wrote, while every change still
// waits. The bounds leave room for a loaded machine: the refusals must come
// well before twice the wait, where changes waiting in turn would come.
TEST_F(Storage, ChangesUnderAKeptLockAreRefusedSideBySideAndReadsDoNotWait) {
  const fs::path file = dir_ / "kestrum" / "page-storage.json";
  PageStorage storage(file);
  ASSERT_EQ(storage.set("theme", "dark"), PageStorage::Outcome::stored);
  auto holder = std::make_optional<LockHolder>(storage);
  ASSERT_TRUE(holder->held());

  constexpr int kChanges = 8;
  std::atomic<int> begun = 0, answered = 0;
  std::vector<std::future<std::pair<PageStorage::Outcome, std::chrono::steady_clock::duration>>> changes;
  for (int i = 0; i < kChanges; ++i) {
    changes.push_back(std::async(std::launch::async, [&, i] {
      ++begun;
      const auto start = std::chrono::steady_clock::now();
      const auto outcome = storage.set("k" + std::to_string(i), "v");
      const auto took = std::chrono::steady_clock::now() - start;
      ++answered;
      return std::pair{outcome, took};
    }));
  }
  while (begun < kChanges) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // into their waits
  std::ofstream(file, std::ios::trunc) << R"({"theme":"from the lock holder"})";
  EXPECT_EQ(*storage.items_text(), R"({"theme":"from the lock holder"})");
  EXPECT_EQ(storage.item("theme"), "from the lock holder");
  EXPECT_EQ(answered, 0) << "the read waited for the changes";

  for (auto& change : changes) {
    const auto [outcome, took] = change.get();
    EXPECT_EQ(outcome, PageStorage::Outcome::write_failed);
    EXPECT_GE(took, PageStorage::kChangeWait);
    EXPECT_LT(took, PageStorage::kChangeWait + 4s);
  }
  holder.reset();
  EXPECT_EQ(storage.set("k0", "v"), PageStorage::Outcome::stored);
  EXPECT_EQ(file_text(), R"({"theme":"from the lock holder","k0":"v"})");
}

// A change made on what one window read is made only while the key still
// holds that; another window's change since is kept, on disk too.
TEST_F(Storage, AChangeOnWhatWasReadIsRefusedWhenTheKeyChangedSince) {
  const fs::path file = dir_ / "kestrum" / "page-storage.json";
  using O = std::optional<std::string>;
  const struct {
    const char* label;
    O now;        // what the other window stored last
    O value;      // the change
    O expected;   // what it was made on
    PageStorage::Outcome outcome;
    O after;
  } cases[] = {
      {"still what was read", "[1]", "[1,2]", "[1]", PageStorage::Outcome::stored, "[1,2]"},
      {"changed since", "[1,3]", "[1,2]", "[1]", PageStorage::Outcome::changed, "[1,3]"},
      {"still absent", O{}, "[2]", O{}, PageStorage::Outcome::stored, "[2]"},
      {"stored since", "[3]", "[2]", O{}, PageStorage::Outcome::changed, "[3]"},
      {"removed since", O{}, "[1,2]", "[1]", PageStorage::Outcome::changed, O{}},
      {"a removal of what was read", "[1]", O{}, "[1]", PageStorage::Outcome::stored, O{}},
      {"a removal after a change", "[3]", O{}, "[1]", PageStorage::Outcome::changed, "[3]"},
  };
  PageStorage other(file);
  PageStorage window(file);
  for (const auto& c : cases) {
    ASSERT_EQ(other.set("list", c.now), PageStorage::Outcome::stored) << c.label;
    EXPECT_EQ(window.set("list", c.value, PageStorage::Expected{c.expected}), c.outcome) << c.label;
    EXPECT_EQ(other.item("list"), c.after) << c.label;
    EXPECT_EQ(PageStorage(file).item("list"), c.after) << c.label;
  }
}

// The change request as the page posts it, in order on one store.
TEST_F(Storage, ChangeRequestsAreBoundAndAnswered) {
  PageStorage storage(dir_ / "kestrum" / "page-storage.json");
  const struct {
    const char* body;  // null: not a JSON object
    int status;
    const char* answer;
  } cases[] = {
      {nullptr, 400, R"({"error":"storage request needs a text 'key'"})"},
      {R"({"value":"x"})", 400, R"({"error":"storage request needs a text 'key'"})"},
      {R"({"key":"k","value":5})", 400, R"({"error":"storage values are texts"})"},
      {R"({"key":"k","value":"x","expected":[]})", 400, R"({"error":"storage values are texts"})"},
      {R"({"key":"../k","value":"x"})", 400, R"({"error":"invalid storage key"})"},
      {R"({"key":"k","value":"x"})", 200, R"({"ok":true})"},
      {R"({"key":"k","value":"y","expected":"w"})", 200, R"({"ok":false,"value":"x"})"},
      {R"({"key":"k","value":"y","expected":null})", 200, R"({"ok":false,"value":"x"})"},
      {R"({"key":"k","value":"y","expected":"x"})", 200, R"({"ok":true})"},
      {R"({"key":"k","value":null,"expected":"y"})", 200, R"({"ok":true})"},
      {R"({"key":"k","value":"z","expected":"y"})", 200, R"({"ok":false,"value":null})"},
      {R"({"key":"k","value":"z","expected":null})", 200, R"({"ok":true})"},
      {R"({"key":"k"})", 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    const Json body = c.body ? Json::parse(c.body) : Json();
    const StorageAnswer answer = change_storage(storage, c.body ? &body : nullptr);
    EXPECT_EQ(answer.status, c.status) << (c.body ? c.body : "none");
    EXPECT_EQ(answer.body, c.answer) << (c.body ? c.body : "none");
  }
  EXPECT_EQ(storage.items(), Json::object());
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
