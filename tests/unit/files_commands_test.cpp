#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "files/file_commands.hpp"
#include "process_files.hpp"
#include "router/command.hpp"
#include "unit/files_test_support.hpp"

namespace kestrum {
namespace files_commands_test {

namespace fs = std::filesystem;
using files_test::in_child;

// Arguments arrive parsed from the page's JSON text, where a non-negative
// integer is held unsigned; tests build them the same way.
Reply invoke(const char* name, const Json& args) {
  const Command* command = find_command(name);
  EXPECT_NE(command, nullptr) << name;
  if (command == nullptr) return reject("no such command");
  NullEventSink sink;
  RunControl control;
  CommandContext context{sink, control};
  return run_command(*command, args, context);
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = files_test::made_folder("files");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ignored)) {
      if (entry.is_directory(ignored)) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(dir_, ignored);
  }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }

  // Creates an empty file and gives its path for the C calls.
  const char* put_and(const std::string& path) {
    put(path, "");
    return path.c_str();
  }

  fs::path dir_;
};

TEST_F(FileCommands, ReadFileAnswersTheTextUnchangedOrTheFailure) {
  fs::create_directory(dir_ / "folder");
  put(dir_ / "ff.bin", "\xFF");
  put(dir_ / "empty.txt", "");
  put(dir_ / "bom.txt", "\xEF\xBB\xBF" "a\r\n");
  put(dir_ / "utf8.txt", "f/4 \xC2\xB5m \xE2\x80\x94 \xF0\x9F\x94\xAD");

  struct Case {
    std::string path;
    bool ok;
    std::string text;  // the answer's JSON, or the rejection
  };
  const Case cases[] = {
      {at("missing.kst"), false, "No such file or directory (os error 2)"},
      {at("folder"), false, "not a regular file"},
      {at("ff.bin"), false, "stream did not contain valid UTF-8"},
      {at("empty.txt"), true, "\"\""},
      {at("bom.txt"), true, "\"\xEF\xBB\xBF" "a\\r\\n\""},
      {at("utf8.txt"), true, "\"f/4 \xC2\xB5m \xE2\x80\x94 \xF0\x9F\x94\xAD\""},
      {at("utf8.txt") + std::string(1, '\0') + "x", false, "strings passed to WinAPI cannot contain NULs"},
  };
  for (const Case& c : cases) {
    const Reply reply = invoke("read_file", {{"path", c.path}});
    EXPECT_EQ(reply.ok, c.ok) << c.path;
    EXPECT_EQ(reply.text, c.text) << c.path;
  }
}

// What has no end, or blocks, or is far too large is refused at once: the
// command thread must never wait on a pipe or fill memory from a device.
TEST_F(FileCommands, ReadFileReadsOnlyRegularFilesUpToTheLimit) {
  ASSERT_EQ(::mkfifo(at("pipe.kst").c_str(), 0600), 0);
  const std::string sparse = at("sparse.kst");
  ASSERT_EQ(::truncate(put_and(sparse), static_cast<off_t>(2) << 30), 0);  // 2 GiB, no blocks
  const std::string just_over = at("over.kst");
  ASSERT_EQ(::truncate(put_and(just_over), static_cast<off_t>(kMaxReadFileBytes + 1)), 0);

  struct Case {
    std::string path;
    std::string rejection;
  };
  const Case cases[] = {
      {at("pipe.kst"), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {"/dev/urandom", "not a regular file"},
      {"/dev/null", "not a regular file"},
      {sparse, "file too large: 2147483648 bytes, the limit is 268435456 bytes"},
      {just_over, "file too large: 268435457 bytes, the limit is 268435456 bytes"},
  };
  for (const Case& c : cases) {
    const Reply reply = invoke("read_file", {{"path", c.path}});
    EXPECT_FALSE(reply.ok) << c.path;
    EXPECT_EQ(reply.text, c.rejection) << c.path;
  }
  // Right at the limit it reads (a sparse file of zero bytes is valid UTF-8).
  ASSERT_EQ(::truncate(just_over.c_str(), static_cast<off_t>(kMaxReadFileBytes)), 0);
  auto content = read_file(just_over);
  ASSERT_TRUE(std::holds_alternative<std::string>(content));
  EXPECT_EQ(std::get<std::string>(content).size(), kMaxReadFileBytes);
}

// The page names the largest file it takes: a larger one is refused on its
// size (a sparse file of 256 MiB is refused at once, not read), however
// little it holds past the limit; a limit above the command's own never
// lifts that one.
TEST_F(FileCommands, ReadFileRefusesAFileLargerThanTheLimitTheCallerNames) {
  const std::string design = at("design.kst");
  put(design, "{\"surfaces\":[]}");  // 15 bytes
  const std::string sparse = at("sparse.kst");
  ASSERT_EQ(::truncate(put_and(sparse), static_cast<off_t>(kMaxReadFileBytes + 1)), 0);
  struct Case {
    std::string path;
    Json max_bytes;  // null: absent
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {design, nullptr, true, "\"{\\\"surfaces\\\":[]}\""},
      {design, 15, true, "\"{\\\"surfaces\\\":[]}\""},
      {design, 14, false, "file too large: 15 bytes, the limit is 14 bytes"},
      {design, 0, false, "file too large: 15 bytes, the limit is 0 bytes"},
      {sparse, std::uint64_t{1} << 40, false, "file too large: 268435457 bytes, the limit is 268435456 bytes"},
      {sparse, 67108864, false, "file too large: 268435457 bytes, the limit is 67108864 bytes"},
      {at("missing.kst"), 10, false, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    Json args = {{"path", c.path}};
    if (!c.max_bytes.is_null()) args["maxBytes"] = c.max_bytes;
    const Reply reply = invoke("read_file", args);
    EXPECT_EQ(reply.ok, c.ok) << args.dump();
    EXPECT_EQ(reply.text, c.text) << args.dump();
  }
}

TEST_F(FileCommands, WriteFileReplacesTheWholeContent) {
  const std::string empty = at("empty.kst");
  Reply reply = invoke("write_file", {{"path", empty}, {"content", ""}});
  EXPECT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text, Json(empty).dump());  // the full path written
  EXPECT_TRUE(fs::is_regular_file(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);

  const std::string longer = at("design.kst");
  put(longer, std::string(1024, 'x'));
  reply = invoke("write_file", {{"path", longer}, {"content", "ab"}});
  EXPECT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(slurp(longer), "ab");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"empty.kst", "design.kst"}));
}

TEST_F(FileCommands, WriteFileRefusesMissingFoldersAndDirectories) {
  Reply reply = invoke("write_file", {{"path", at("no/such/folder/a.kst")}, {"content", "x"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "No such file or directory (os error 2)");
  EXPECT_TRUE(names_in(dir_).empty());

  fs::create_directory(dir_ / "design.kst");
  put(dir_ / "design.kst" / "inside", "kept");
  reply = invoke("write_file", {{"path", at("design.kst")}, {"content", "x"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir_ / "design.kst"));
  EXPECT_EQ(slurp(dir_ / "design.kst" / "inside"), "kept");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"design.kst"}));
}

TEST_F(FileCommands, WriteBytesWritesExactlyTheBytes) {
  const std::string png = at("panel.png");
  Reply reply = invoke("write_bytes", {{"path", png}, {"data", Json::parse("[137,80,78,71]")}});
  EXPECT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text, "null");
  EXPECT_EQ(slurp(png), "\x89PNG");

  const std::string empty = at("empty.png");
  reply = invoke("write_bytes", {{"path", empty}, {"data", Json::array()}});
  EXPECT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(fs::file_size(empty), 0u);
}

// The answer of `name` to a request body, read as the server reads it.
Reply invoke_body(const char* name, std::string_view body) {
  const Command* command = find_command(name);
  BodyFault fault = BodyFault::none;
  const auto args = read_arguments(*command, body, &fault);
  if (!args) return reject(std::string(body_fault_text(fault)));
  NullEventSink sink;
  RunControl control;
  CommandContext context{sink, control};
  return run_command(*command, *args, context);
}

// One limit for every save, counted on the content's bytes: everything up to
// it is written, whatever room the reading's buffers grew to (a text of 33 MiB
// once outgrew the reading's allowance in its parser's buffer of 64 MiB);
// everything past it is refused with the limit, and the file keeps its bytes.
TEST_F(FileCommands, SavesUpToTheSizeLimitAreWrittenLargerOnesRefused) {
  const std::string refusal = " bytes, the limit is 67108864 bytes (64 MiB)";
  ASSERT_EQ(kMaxSaveBytes, std::uint64_t{64} << 20);
  const std::string design = at("design.kst");
  const std::size_t read_once_refused = std::size_t{33} << 20;
  const Reply reply = invoke_body("write_file", "{\"path\":" + Json(design).dump() + ",\"content\":\"" +
                                                     std::string(read_once_refused, 'a') + "\"}");
  EXPECT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(fs::file_size(design), read_once_refused);
  std::string content(kMaxSaveBytes, 'a');
  EXPECT_EQ(write_file(design, content), std::nullopt);
  EXPECT_EQ(fs::file_size(design), kMaxSaveBytes);
  put(design, "old");
  content.push_back('a');
  auto refused = write_file(design, content);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message, "content too large: " + std::to_string(kMaxSaveBytes + 1) + refusal);
  EXPECT_EQ(slurp(design), "old");

  const std::string image = at("image.png");
  std::vector<std::uint8_t> bytes(kMaxSaveBytes, 7);
  EXPECT_EQ(write_bytes(image, bytes), std::nullopt);
  EXPECT_EQ(fs::file_size(image), kMaxSaveBytes);
  bytes.push_back(7);
  put(image, "old");
  refused = write_bytes(image, bytes);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message, "content too large: " + std::to_string(kMaxSaveBytes + 1) + refusal);
  EXPECT_EQ(slurp(image), "old");
}

TEST_F(FileCommands, BadArgumentsTouchNoFile) {
  const std::string png = at("panel.png");
  put(png, "old bytes");
  const auto before = fs::last_write_time(png);
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"write_bytes", {{"path", png}, {"data", Json::parse("[256]")}},
       "invalid args for command 'write_bytes', key 'data': element 0: invalid value 256, expected a byte value 0 to 255"},
      {"write_bytes", {{"path", png}, {"data", Json::parse("[1,-1]")}},
       "invalid args for command 'write_bytes', key 'data': element 1: invalid value -1, expected a byte value 0 to 255"},
      {"write_bytes", {{"path", png}},
       "invalid args for command 'write_bytes', key 'data': missing required key"},
      {"write_file", {{"path", png}, {"content", 5}},
       "invalid args for command 'write_file', key 'content': expected a string, found 5"},
      {"read_file", {{"file", png}}, "invalid args for command 'read_file', key 'path': missing required key"},
  };
  for (const Case& c : cases) {
    const Reply reply = invoke(c.command, c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, c.error);
  }
  EXPECT_EQ(slurp(png), "old bytes");
  EXPECT_EQ(fs::last_write_time(png), before);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"panel.png"}));
}

TEST_F(FileCommands, FailedWriteKeepsTheOldFileWhole) {
  const std::string design = at("design.kst");
  const std::string old_content(100, 'o');
  put(design, old_content);
  const std::string answer = in_child([&] {
    const rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, SIG_IGN);
    Json data = Json::array();
    for (int i = 0; i < 4096; ++i) data.push_back(static_cast<unsigned>(i % 256));
    const Reply reply = invoke("write_bytes", {{"path", design}, {"data", data}});
    return (reply.ok ? "ok:" : "rejected:") + reply.text;
  });
  EXPECT_EQ(answer, "rejected:File too large (os error 27)");
  EXPECT_EQ(slurp(design), old_content);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"design.kst"}));
}

// The program's stop, caught in the middle of a save and given no time: no
// temporary file is left, the target stays whole, and later saves are
// refused. Where the file system allows unnamed files, the save's is named
// only once whole, so the stop refuses to name it; where it refuses them, the
// stop removes the named one.
TEST_F(FileCommands, AStopLeavesNoTemporaryFileOfASaveInProgress) {
  struct Case {
    const char* name;
    bool refuse_unnamed;
    std::set<std::string> outcomes;  // what the save may answer
  };
  const std::string lost_name = "No such file or directory (os error 2)";  // renamed after its removal
  const Case cases[] = {
      {"unnamed", false, {std::string(kClosingText), lost_name, "saved"}},
      {"named", true, {lost_name, "saved"}},
  };
  for (const Case& c : cases) {
    const std::string design = at("design.kst");
    put(design, "old");
    const std::string answer = in_child([&] {
      if (c.refuse_unnamed && !files_test::refuse_unnamed_files()) return std::string("skip");
      std::string outcome;
      std::thread saver([&] {
        const std::string content(std::size_t{64} << 20, 'n');
        const auto error = write_file(design, content);
        outcome = error ? error->message : "saved";
      });
      while (!testing::holds_file_in(::getpid(), dir_)) std::this_thread::sleep_for(std::chrono::microseconds(100));
      settle_saves_for_exit(std::chrono::milliseconds(0));
      const bool temp_gone = names_in(dir_) == std::set<std::string>{"design.kst"};
      saver.join();
      const auto later = write_file(at("later.kst"), "x");
      return std::string(temp_gone ? "temp gone|" : "temp left|") + outcome + "|" +
             (later ? later->message : "later saved");
    });
    if (answer == "skip") GTEST_SKIP() << "cannot filter this process's system calls";
    const std::string prefix = "temp gone|";
    const std::string suffix = "|" + std::string(kClosingText);
    ASSERT_TRUE(answer.starts_with(prefix) && answer.ends_with(suffix)) << c.name << ": " << answer;
    const std::string outcome = answer.substr(prefix.size(), answer.size() - prefix.size() - suffix.size());
    EXPECT_TRUE(c.outcomes.contains(outcome)) << c.name << ": " << outcome;
    const auto size = fs::file_size(design);
    EXPECT_TRUE(size == (outcome == "saved" ? std::size_t{64} << 20 : 3)) << c.name << ": " << size;
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"design.kst"})) << c.name;
  }
}

// Where the file system refuses unnamed files, a save writes a named
// temporary file as before: the file gets its bytes and its mode, and
// nothing else is left.
TEST_F(FileCommands, SavesWhereUnnamedFilesAreRefusedKeepTheirBehaviour) {
  const std::string kept = at("kept.kst");
  put(kept, "old");
  fs::permissions(kept, fs::perms(0640));
  const std::string fresh = at("fresh.kst");
  const std::string answer = in_child([&] {
    if (!files_test::refuse_unnamed_files()) return std::string("skip");
    ::umask(027);
    std::string text;
    for (const std::string& path : {kept, fresh}) {
      const auto error = write_file(path, "new " + path);
      text += (error ? error->message : "saved") + "|";
    }
    return text;
  });
  if (answer == "skip") GTEST_SKIP() << "cannot filter this process's system calls";
  EXPECT_EQ(answer, "saved|saved|");
  EXPECT_EQ(slurp(kept), "new " + kept);
  EXPECT_EQ(slurp(fresh), "new " + fresh);
  EXPECT_EQ(mode_of(kept), 0640u);
  EXPECT_EQ(mode_of(fresh), 0640u);  // 0666 less the umask
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"fresh.kst", "kept.kst"}));
}

TEST_F(FileCommands, ModesLinksAndNulsAreRespected) {
  const std::string kept = at("kept.kst");
  put(kept, "old");
  fs::permissions(kept, fs::perms(0640));
  EXPECT_TRUE(invoke("write_file", {{"path", kept}, {"content", "new"}}).ok);
  EXPECT_EQ(slurp(kept), "new");
  EXPECT_EQ(mode_of(kept), 0640u);

  // A new file gets 0666 less the umask.
  const std::string fresh = at("fresh.kst");
  const std::string fresh_mode = in_child([&] {
    ::umask(027);
    if (!invoke("write_file", {{"path", fresh}, {"content", "x"}}).ok) return std::string("failed");
    return std::to_string(mode_of(fresh));
  });
  EXPECT_EQ(fresh_mode, std::to_string(0640));

  // Through a link: the target is replaced, the link stays a link.
  fs::create_directory(dir_ / "real");
  put(dir_ / "real" / "target.kst", "old target");
  fs::create_symlink("real/target.kst", dir_ / "link.kst");
  EXPECT_TRUE(invoke("write_file", {{"path", at("link.kst")}, {"content", "via link"}}).ok);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.kst"));
  EXPECT_EQ(slurp(dir_ / "real" / "target.kst"), "via link");
  EXPECT_EQ(names_in(dir_ / "real"), (std::set<std::string>{"target.kst"}));

  const std::set<std::string> before = names_in(dir_);
  const Reply nul = invoke("write_file", {{"path", at("cut") + std::string(1, '\0') + ".kst"}, {"content", "x"}});
  EXPECT_FALSE(nul.ok);
  EXPECT_EQ(nul.text, "strings passed to WinAPI cannot contain NULs");
  EXPECT_EQ(names_in(dir_), before);
}

// A save follows the links the user may trust and replaces the file they lead
// to; a link that another user made in a shared folder (sticky, writable by
// all) is not followed unless that folder's owner made it, as the kernel's
// protected links rule has it, whatever hop of the path it stands at. A link
// to no file creates none. A refused save changes nothing.
TEST_F(FileCommands, SavesFollowOnlyLinksTheUserMayTrust) {
  constexpr uid_t kOther = 65534;
  const bool root = ::geteuid() == 0;  // only root may make a link another user's
  fs::permissions(dir_, fs::perms(0755));
  const fs::path own = dir_ / "own";  // the user's folder and files
  fs::create_directory(own);
  const fs::path victim = own / "victim.kst";
  struct Case {
    const char* name;
    mode_t folder_mode;     // of the folder the link stands in
    uid_t folder_owner;     // kOther needs root
    uid_t link_owner;       // kOther needs root
    std::string link;       // where the link points
    std::string save;       // the path saved, relative to the link's folder
    std::string expected;   // "" when saved into the victim
  };
  const uid_t me = ::geteuid();
  const std::string foreign(kForeignLinkText);
  const std::string dangling(kDanglingLinkText);
  const Case cases[] = {
      {"own link, own folder", 0755, me, me, victim.string(), "design.kst", ""},
      {"own link, shared folder", 01777, me, me, victim.string(), "design.kst", ""},
      {"own relative link", 0755, me, me, "../own/victim.kst", "design.kst", ""},
      {"planted link, shared folder", 01777, me, kOther, victim.string(), "design.kst", foreign},
      {"planted link, folder writable by all but not sticky", 0777, me, kOther, victim.string(), "design.kst", ""},
      {"the shared folder owner's link", 01777, kOther, kOther, victim.string(), "design.kst", ""},
      {"planted folder link, shared folder", 01777, me, kOther, own.string(), "design.kst/victim.kst", foreign},
      {"own dangling link", 0755, me, me, (own / "new.kst").string(), "design.kst", dangling},
      {"planted dangling link, shared folder", 01777, me, kOther, (own / "new.kst").string(), "design.kst", foreign},
      {"own link to a folder", 0755, me, me, own.string(), "design.kst", "Is a directory (os error 21)"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!root && (c.folder_owner != me || c.link_owner != me)) continue;
    put(victim, "victim's content");
    const fs::path folder = dir_ / ("shared" + std::to_string(index++));
    fs::create_directory(folder);
    fs::create_symlink(c.link, folder / "design.kst");
    ASSERT_EQ(::lchown((folder / "design.kst").c_str(), c.link_owner, c.link_owner), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    const std::set<std::string> before = names_in(own);

    const Reply reply = invoke("write_file", {{"path", (folder / c.save).string()}, {"content", "saved"}});
    EXPECT_EQ(reply.ok ? "" : reply.text, c.expected);
    EXPECT_EQ(slurp(victim), c.expected.empty() ? "saved" : "victim's content");
    EXPECT_EQ(names_in(own), before);  // nothing new, no temporary file
    EXPECT_TRUE(fs::is_symlink(folder / "design.kst"));
    EXPECT_EQ(names_in(folder), std::set<std::string>{"design.kst"});
  }
}

TEST_F(FileCommands, RelativePathsUseTheWorkingFolder) {
  const std::string answer = in_child([&] {
    if (::chdir(dir_.c_str()) != 0) return std::string("chdir failed");
    if (!invoke("write_file", {{"path", "rel.kst"}, {"content", "here"}}).ok) return std::string("write failed");
    return invoke("read_file", {{"path", "./rel.kst"}}).text;
  });
  EXPECT_EQ(answer, "\"here\"");
  EXPECT_EQ(slurp(dir_ / "rel.kst"), "here");
}

// A save goes into regular files only: a pipe without a reader would hold the
// command thread, and a device or socket is no place for a design.
TEST_F(FileCommands, SavesIntoPipesDevicesAndSocketsAreRefused) {
  const std::string fifo = at("export.csv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = at("socket.kst");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // In a child that an alarm ends: a save that waits for a reader fails the
  // test instead of hanging it.
  const std::string answers = in_child([&] {
    ::alarm(20);
    std::string text;
    for (const std::string& path : {fifo, socket_path, std::string("/dev/null")}) {
      const Reply reply = invoke("write_bytes", {{"path", path}, {"data", Json::parse("[1,2,3]")}});
      text += (reply.ok ? "ok:" : "rejected:") + reply.text + "|";
    }
    return text;
  });
  ::close(listener);
  EXPECT_EQ(answers, "rejected:not a regular file|rejected:not a regular file|rejected:not a regular file|");
  struct stat info {};
  ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  ASSERT_EQ(::stat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"export.csv", "socket.kst"}));
}

TEST_F(FileCommands, PermissionsOfFileAndFolderAreHonoured) {
  const std::string locked = at("locked.kst");
  put(locked, "protected");
  fs::permissions(locked, fs::perms(0444));
  // A writable file in a folder that refuses new files is still saved.
  fs::create_directory(dir_ / "shared");
  const std::string shared = (dir_ / "shared" / "design.kst").string();
  put(shared, "old shared content");
  fs::permissions(shared, fs::perms(0666));
  fs::permissions(dir_ / "shared", fs::perms(0555));
  // Root may write anything: the checks then run as an unprivileged user.
  fs::permissions(dir_, fs::perms(0777));
  const std::string answer = in_child([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return std::string("skip");
    const Reply refused = invoke("write_file", {{"path", locked}, {"content", "x"}});
    const Reply saved = invoke("write_file", {{"path", shared}, {"content", "new"}});
    return (refused.ok ? "ok:" : "rejected:") + refused.text + "|" + (saved.ok ? "ok:" : "rejected:") + saved.text;
  });
  if (answer == "skip") GTEST_SKIP() << "cannot drop root privileges";
  EXPECT_EQ(answer, "rejected:Permission denied (os error 13)|ok:" + Json(shared).dump());
  EXPECT_EQ(slurp(locked), "protected");
  EXPECT_EQ(slurp(shared), "new");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"locked.kst", "shared"}));
  EXPECT_EQ(names_in(dir_ / "shared"), (std::set<std::string>{"design.kst"}));
}

// Old content of recognisable lines, so that any mixing of old and new shows.
std::string old_lines(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) text += "old line " + std::to_string(i) + "\n";
  text.resize(size);
  return text;
}

// In a folder that refuses new files a save overwrites the file where it
// stands. When the new bytes do not fit (a file-size limit, a full disk) the
// save fails and the file keeps every old byte; what fits is saved exactly.
TEST_F(FileCommands, InPlaceSavesKeepTheOldBytesWhenTheyFail) {
  fs::create_directory(dir_ / "shared");
  const std::string design = (dir_ / "shared" / "design.kst").string();
  const std::string old_content = old_lines(600'000);
  fs::permissions(dir_, fs::perms(0777));

  struct Case {
    std::size_t new_size;
    std::string answer;
  };
  const std::string saved = "ok:" + Json(design).dump();  // the path written
  const Case cases[] = {
      {1'500'000, "rejected:File too large (os error 27)"},  // past the 1 MiB limit
      {1'048'577, "rejected:File too large (os error 27)"},  // one byte past it
      {1'048'576, saved},                                    // right at it
      {800'000, saved},                                      // longer than the old file
      {1'000, saved},                                        // shorter
      {0, saved},
  };
  for (const Case& c : cases) {
    fs::permissions(dir_ / "shared", fs::perms(0755));
    put(design, old_content);
    fs::permissions(design, fs::perms(0666));
    fs::permissions(dir_ / "shared", fs::perms(0555));
    const std::string content(c.new_size, 'N');
    const std::string answer = in_child([&] {
      // Root may create files anywhere: the save then runs as nobody.
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return std::string("skip");
      const rlimit limit{1 << 20, 1 << 20};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      std::signal(SIGXFSZ, SIG_IGN);
      const Reply reply = invoke("write_file", {{"path", design}, {"content", content}});
      return (reply.ok ? "ok:" : "rejected:") + reply.text;
    });
    if (answer == "skip") GTEST_SKIP() << "cannot drop root privileges";
    EXPECT_EQ(answer, c.answer) << c.new_size;
    const std::string now = slurp(design);
    EXPECT_TRUE(now == (c.answer == saved ? content : old_content)) << c.new_size << ": " << now.size();
    EXPECT_EQ(names_in(dir_ / "shared"), (std::set<std::string>{"design.kst"})) << c.new_size;
  }
}

// The same on a disk that is really full: a 1 MiB file system in a mount
// namespace of the child's own (skipped where mounting is not allowed).
TEST_F(FileCommands, InPlaceSaveOnAFullDiskKeepsTheOldBytes) {
  const fs::path small = dir_ / "small";
  fs::create_directory(small);
  fs::permissions(dir_, fs::perms(0777));
  const std::string design = (small / "design.kst").string();
  const std::string old_content = old_lines(600'000);
  const std::string answer = in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kestrum-test", small.c_str(), "tmpfs", 0, "size=1m,mode=0777") != 0) {
      return std::string("skip");
    }
    put(design, old_content);
    fs::permissions(design, fs::perms(0666));
    fs::permissions(small, fs::perms(0555));
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return std::string("skip");
    const Reply reply = invoke("write_file", {{"path", design}, {"content", std::string(1'500'000, 'N')}});
    const std::string after = slurp(design);
    std::string result = (reply.ok ? "ok:" : "rejected:") + reply.text;
    result += after == old_content ? "|old content" : "|changed to " + std::to_string(after.size()) + " bytes";
    const Reply fits = invoke("write_file", {{"path", design}, {"content", "short"}});
    result += std::string("|") + (fits.ok ? "ok:" : "rejected:") + fits.text + "|" + slurp(design);
    return result;
  });
  if (answer == "skip") GTEST_SKIP() << "cannot mount a small file system here";
  EXPECT_EQ(answer, "rejected:No space left on device (os error 28)|old content|ok:" + Json(design).dump() + "|short");
}

// The answer is the file's text as a JSON string; escaping may grow it
// sixfold, so its escaped size is what is limited (256 MiB). A zero byte
// becomes \u0000 (6), a quote or a line break two characters, é its two bytes.
TEST_F(FileCommands, ReadFileLimitsTheEscapedAnswer) {
  constexpr std::uint64_t kLimit = 268'435'456;
  constexpr off_t kZeros = 44'739'242;  // 6 x 44,739,242 = 268,435,452
  const std::string path = at("zeros.kst");
  ASSERT_EQ(::truncate(put_and(path), kZeros), 0);
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << "\"\n";  // 4 more: exactly the limit
  }
  Reply reply = invoke("read_file", {{"path", path}});
  ASSERT_TRUE(reply.ok) << reply.text.substr(0, 200);
  EXPECT_EQ(reply.text.size(), kLimit + 2);
  EXPECT_EQ(reply.text.substr(reply.text.size() - 11), "\\u0000\\\"\\n\"");

  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << "\xC3\xA9";  // é: two more
  }
  reply = invoke("read_file", {{"path", path}});
  EXPECT_FALSE(reply.ok);
  if (reply.ok) reply.text = std::to_string(reply.text.size()) + " bytes answered";
  EXPECT_EQ(reply.text, "file too large to answer: its text takes 268435458 bytes escaped as JSON, the limit is "
                        "268435456 bytes");
}

}  // namespace
}  // namespace kestrum
