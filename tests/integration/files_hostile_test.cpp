// `kestrum --serve 0` against hostile or careless files: a pipe where a save
// goes, a save that runs out of room in a folder that refuses new files, a
// link another user planted where a save goes, a page store that is a pipe,
// a huge file, damaged text or over its quota, hostile files among the
// glasses, and a file whose text would swell far beyond its size once
// escaped. Each is answered at once, and no file is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "integration/shell_process.hpp"
#include "integration/test_support.hpp"
#include "router/json.hpp"

namespace kestrum {
namespace {

using testing::ServeProcess;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr int kNobody = 65534;

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file of `size` bytes that holds no blocks: all zero bytes.
void put_sparse(const fs::path& path, off_t size) {
  put(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// Holds a pipe open at both ends once released, until it is destroyed: no
// open of the pipe, then or later, waits for the other end, so a server that
// did wait on it can still stop. Declare it before the server it guards.
class PipeKeeper {
 public:
  explicit PipeKeeper(fs::path fifo) : fifo_(std::move(fifo)) {}
  ~PipeKeeper() {
    if (fd_ >= 0) ::close(fd_);
  }
  PipeKeeper(const PipeKeeper&) = delete;
  PipeKeeper& operator=(const PipeKeeper&) = delete;
  void release() {
    if (fd_ < 0) fd_ = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }

 private:
  fs::path fifo_;
  int fd_ = -1;
};

// Releases the keeper when the scope ends, before the server declared
// earlier is stopped.
struct ReleaseOnExit {
  PipeKeeper& keeper;
  ~ReleaseOnExit() { keeper.release(); }
};

// One server and its client. A hung server is reported as "no answer" after
// the client's wait, not as a test that never ends.
class Server {
 public:
  explicit Server(std::unique_ptr<ServeProcess> process) : process_(std::move(process)) {
    started_ = process_->wait_for_address();
    if (started_) {
      client_ = std::make_unique<httplib::Client>("127.0.0.1", process_->port());
      client_->set_read_timeout(30, 0);
    }
  }

  bool started() const { return started_; }
  ServeProcess& process() { return *process_; }

  // "ok: <answer>" for a 200, the error text of a 400, else the status.
  std::string invoke(const std::string& name, const Json& args) {
    auto res = client_->Post((process_->base() + "api/invoke/" + name).c_str(), args.dump(), "application/json");
    if (!res) return "no answer";
    // A long answer is told by its size: a failure message must stay readable.
    if (res->status == 200 && res->body.size() > 4096) return "ok: " + std::to_string(res->body.size()) + " bytes";
    if (res->status == 200) return "ok: " + res->body;
    if (res->status != 400) return "status " + std::to_string(res->status);
    return Json::parse(res->body).at("error").get<std::string>();
  }

  std::string storage() {
    auto res = client_->Get((process_->base() + "api/storage").c_str());
    return res ? std::to_string(res->status) + " " + res->body : "no answer";
  }

  std::string store(const std::string& key, const std::string& value) {
    auto res = client_->Post((process_->base() + "api/storage").c_str(), Json{{"key", key}, {"value", value}}.dump(),
                             "application/json");
    return res ? std::to_string(res->status) + " " + res->body : "no answer";
  }

 private:
  std::unique_ptr<ServeProcess> process_;
  std::unique_ptr<httplib::Client> client_;
  bool started_ = false;
};

TEST(FilesHostile, ASaveToAPipeOrDeviceIsRefusedAndTheCommandThreadGoesOn) {
  TempDir home("files-home");
  TempDir files("files-pipe");
  const fs::path fifo = files.path() / "export.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  PipeKeeper keeper(fifo);
  Server server(testing::serve_in_home(home));
  const ReleaseOnExit release{keeper};
  ASSERT_TRUE(server.started()) << server.process().output();

  EXPECT_EQ(server.invoke("write_file", {{"path", fifo.string()}, {"content", "x"}}), "not a regular file");
  EXPECT_EQ(server.invoke("write_bytes", {{"path", fifo.string()}, {"data", Json::array({1, 2})}}),
            "not a regular file");
  EXPECT_EQ(server.invoke("write_file", {{"path", "/dev/null"}, {"content", "x"}}), "not a regular file");
  // The next command in line is answered: nothing holds the command thread.
  const fs::path design = files.path() / "design.kst";
  EXPECT_EQ(server.invoke("write_file", {{"path", design.string()}, {"content", "saved"}}), "ok: " + Json(design.string()).dump());
  EXPECT_EQ(testing::file_bytes(design), "saved");
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// The folder refuses new files (the save cannot go through a temporary file)
// and the disk has room for 1 MiB of file: a 1.5 MB save over a 600 kB file
// fails and the file keeps every old byte; saves that fit still go through.
TEST(FilesHostile, AFailedSaveInAReadOnlyFolderLeavesTheFileAsItWas) {
  TempDir home("files-home");
  TempDir files("files-locked");
  const fs::path folder = files.path() / "locked";
  fs::create_directory(folder);
  const fs::path design = folder / "design.kst";
  std::string old_content;
  for (int i = 0; old_content.size() < 600'000; ++i) old_content += "old line " + std::to_string(i) + "\n";
  put(design, old_content);
  fs::permissions(design, fs::perms(0666));
  fs::permissions(folder, fs::perms(0555));
  fs::permissions(files.path(), fs::perms(0755));
  fs::permissions(home.path(), fs::perms(0777));

  // Root may create files anywhere: the server runs as nobody instead. It
  // inherits the file-size limit, set only while it starts.
  const bool root = ::geteuid() == 0;
  rlimit unlimited{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  ASSERT_GE(unlimited.rlim_max, rlim_t{1} << 20);
  if (root) {
    ASSERT_EQ(::setegid(kNobody), 0);
    ASSERT_EQ(::seteuid(kNobody), 0);
  }
  const rlimit limit{rlim_t{1} << 20, unlimited.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  Server server(testing::serve_in_home(home));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_EQ(::setegid(0), 0);
  }
  ASSERT_TRUE(server.started()) << server.process().output();

  const std::string too_big(1'500'000, 'N');
  EXPECT_EQ(server.invoke("write_file", {{"path", design.string()}, {"content", too_big}}),
            "File too large (os error 27)");
  EXPECT_TRUE(testing::file_bytes(design) == old_content) << fs::file_size(design);
  std::vector<std::uint8_t> bytes(1'500'000, 7);
  EXPECT_EQ(server.invoke("write_bytes", {{"path", design.string()}, {"data", bytes}}),
            "File too large (os error 27)");
  EXPECT_TRUE(testing::file_bytes(design) == old_content) << fs::file_size(design);

  // Longer and shorter than the old file, both within the limit.
  for (const std::size_t size : {800'000u, 1'000u}) {
    const std::string content(size, 'n');
    EXPECT_EQ(server.invoke("write_file", {{"path", design.string()}, {"content", content}}), "ok: " + Json(design.string()).dump()) << size;
    EXPECT_TRUE(testing::file_bytes(design) == content) << size << ": " << fs::file_size(design);
  }
  EXPECT_EQ(std::set<fs::path>(fs::directory_iterator(folder), {}), std::set<fs::path>{design});
  fs::permissions(folder, fs::perms(0755));
}

// Another user plants "design.kst" in a shared folder (sticky, writable by
// all, as /tmp), as a link to the victim's file or to where a new file would
// do harm. The user's save there replaced the victim's content, or created
// the file; now it is refused and nothing changes. The user's own link still
// leads the save to their file.
TEST(FilesHostile, APlantedLinkInASharedFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a link another user's";
  TempDir home("files-links-home");
  TempDir files("files-links");
  const fs::path victim = files.path() / "victim.kst";
  put(victim, "victim's content");
  const fs::path shared = files.path() / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  Server server(testing::serve_in_home(home));
  ASSERT_TRUE(server.started()) << server.process().output();
  struct Case {
    const char* name;
    fs::path target;
    uid_t owner;
    std::string answer;
  };
  const Case cases[] = {
      {"planted.kst", victim, kNobody, "not saved through a link that another user made in a shared folder"},
      {"dangling.kst", files.path() / "new.kst", ::geteuid(), "not saved through a link to a file that does not exist"},
      {"own.kst", victim, ::geteuid(), "ok: " + Json((shared / "own.kst").string()).dump()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_symlink(c.target, shared / c.name);
    ASSERT_EQ(::lchown((shared / c.name).c_str(), c.owner, c.owner), 0);
    EXPECT_EQ(server.invoke("write_file", {{"path", (shared / c.name).string()}, {"content", c.name}}), c.answer);
    EXPECT_EQ(testing::file_bytes(victim), c.answer.starts_with("ok: ") ? c.name : "victim's content");
  }
  EXPECT_FALSE(fs::exists(files.path() / "new.kst"));
}

// The page store is read when the server starts: a pipe, a huge file,
// damaged text or items over the quota there read as an empty store at once,
// with the reason on standard error, and the first change keeps the old entry
// under another name instead of writing over it.
TEST(FilesHostile, ABadPageStoreReadsAsEmptyAndIsKeptAside) {
  std::string padded = "{\"recentFiles\":\"[]\"";
  padded.resize((std::size_t{64} << 20) + 1, ' ');  // one byte over the store's limit
  padded += "}";
  // Four items of 5 MiB: over the 16 MiB quota, well under the file limit
  // (a store of 60 MiB took half a minute per read while every request
  // read the file again).
  std::string over_quota = "{";
  for (int i = 0; i < 4; ++i) over_quota += "\"k" + std::to_string(i) + "\":\"" + std::string(5u << 20, 'v') + "\",";
  over_quota.back() = '}';
  struct Case {
    const char* name;
    std::string content;  // "" for a pipe
    const char* why;
  };
  const Case cases[] = {
      {"pipe", "", "it is not a regular file"},
      {"huge", padded, "it is larger than 67108864 bytes"},
      {"damaged", "{\"recentFiles\": \"[\\\"/a.kst\\\"]\"", "it is not the page store's JSON"},
      {"over quota", over_quota, "its items take 20971528 bytes, more than the quota of 16777216"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("files-store");
    const fs::path folder = home.path() / ".config" / "kestrum";
    fs::create_directories(folder);
    const fs::path store = folder / "page-storage.json";
    if (c.content.empty()) {
      ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
    } else {
      put(store, c.content);
    }
    PipeKeeper keeper(store);
    Server server(testing::serve_in_home(home));
    const ReleaseOnExit release{keeper};
    ASSERT_TRUE(server.started()) << server.process().output();

    EXPECT_EQ(server.storage(), "200 {}");
    EXPECT_EQ(server.store("theme", "dark"), "200 {\"ok\":true}");
    EXPECT_EQ(server.storage(), "200 {\"theme\":\"dark\"}");

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path() != store && entry.path().filename() != "page-storage.json.lock") aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].filename().string().rfind("page-storage.json.damaged-", 0), 0u) << aside[0];
    if (c.content.empty()) {
      EXPECT_TRUE(fs::is_fifo(aside[0]));
    } else {
      EXPECT_TRUE(testing::file_bytes(aside[0]) == c.content);
    }
    keeper.release();
    EXPECT_NE(server.process().stop(), -1);
    EXPECT_NE(server.process().output().find("kestrum: the page storage " + store.string() + " is not read: " +
                                             c.why + "; it is set aside at the first change\n"),
              std::string::npos)
        << server.process().output();
    EXPECT_NE(server.process().output().find("kept as " + aside[0].string()), std::string::npos)
        << server.process().output();
  }
}

// Hostile files among the glasses are each refused with their own error, at
// the scan and at every look-up; the rest of the catalogue answers as before.
// A huge (here sparse) file is not read; a file of one scalar of a million
// numbers (one node: the node budget alone let it through, and the scan and
// the first look-up took seconds each) is refused on its size, and a smaller
// one on its scalar text.
TEST(FilesHostile, HostileGlassFilesAreRefusedAndTheCatalogueStays) {
  TempDir root("files-glass");
  const fs::path bin = root.path() / "bin";
  const fs::path glass = bin / "resources" / "glass";
  fs::create_directories(glass / "schott");
  fs::create_directories(glass / "ohara");
  // The program finds its glass folder beside its own file.
  fs::copy_file(KESTRUM_EXE, bin / "kestrum");
  const std::string sellmeier =
      "DATA:\n  - type: formula 2\n    coefficients: 0 1.03961212 0.00600069867 0.231792344 0.0200179144 "
      "1.01046945 103.560653\n";
  put(glass / "schott" / "N-BK7.yml", sellmeier + "SPECS:\n  nd: 1.5168\n  Vd: 64.17\n");
  put(glass / "ohara" / "S-BSL7.yml", sellmeier + "SPECS:\n  nd: 1.51633\n  Vd: 64.14\n");
  const auto numbers = [](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "1.5 ";
    return "DATA:\n  - type: formula 2\n    coefficients: " + text + "\n";
  };
  struct Case {
    const char* name;
    std::string content;  // "" for a sparse file one byte past the file limit
    std::string error;    // after "Failed to read <path>: " or "YAML parse error for <name>: "
  };
  const Case cases[] = {
      {"N-HUGE", "", "file too large: 67108865 bytes, the limit is 16777216 bytes"},
      {"N-MILLION", numbers(1'000'000), "more than 1048576 bytes, the limit for a glass file"},
      {"N-SCALAR", numbers(100'000), "scalars of more than 262144 bytes, the limit for a glass file"},
  };
  for (const Case& c : cases) {
    const fs::path file = glass / "schott" / (std::string(c.name) + ".yml");
    if (c.content.empty()) {
      put_sparse(file, (off_t{64} << 20) + 1);
    } else {
      put(file, c.content);
    }
  }

  const std::string copy = (bin / "kestrum").string();
  testing::program_to_start = copy.c_str();
  Server server(testing::serve_in_home(root));
  testing::program_to_start = KESTRUM_EXE;
  ASSERT_TRUE(server.started()) << server.process().output();

  // nd and vd as the files give them.
  const Json expected = Json::parse(
      R"([{"name":"N-BK7","catalog":"schott","nd":1.5168,"vd":64.17},)"
      R"({"name":"S-BSL7","catalog":"ohara","nd":1.51633,"vd":64.14}])");
  EXPECT_EQ(server.invoke("glass_catalog_scan", Json::object()), "ok: " + expected.dump());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = c.content.empty()
                                   ? "Failed to read " + (glass / "schott" / (std::string(c.name) + ".yml")).string()
                                   : "YAML parse error for " + std::string(c.name);
    for (int lookup = 0; lookup < 2; ++lookup) {
      EXPECT_EQ(server.invoke("glass_get_dispersion", {{"name", c.name}}), prefix + ": " + c.error);
    }
  }
  EXPECT_EQ(server.invoke("glass_catalog_search", {{"query", "BSL"}}), "ok: " + Json::array({expected[1]}).dump());
  EXPECT_EQ(server.invoke("glass_get_dispersion", {{"name", "N-BK7"}}).rfind("ok: [[380.0,", 0), 0u);
}

// A file of control bytes grows sixfold when escaped as the answer's JSON
// text: the answer is refused before it is built, however small the file.
TEST(FilesHostile, AReadWhoseAnswerWouldBeTooLargeIsRefused) {
  TempDir home("files-home");
  TempDir files("files-escape");
  const fs::path zeros = files.path() / "zeros.kst";
  const off_t size = off_t{48} << 20;  // 50,331,648 zero bytes, each "\u0000" in JSON
  put_sparse(zeros, size);
  Server server(testing::serve_in_home(home));
  ASSERT_TRUE(server.started()) << server.process().output();
  EXPECT_EQ(server.invoke("read_file", {{"path", zeros.string()}}),
            "file too large to answer: its text takes " + std::to_string(6 * size) +
                " bytes escaped as JSON, the limit is 268435456 bytes");
  const fs::path design = files.path() / "design.kst";
  put(design, "line\n\"quoted\"\n");
  EXPECT_EQ(server.invoke("read_file", {{"path", design.string()}}), "ok: \"line\\n\\\"quoted\\\"\\n\"");
}

}  // namespace
}  // namespace kestrum
