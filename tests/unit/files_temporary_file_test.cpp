// The temporary file a replacement is written to: unnamed until whole where
// the file system allows it, named from the start where it does not, and
// gone unless it replaced its target.
#include "files/temporary_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "unit/files_test_support.hpp"

namespace kestrum {
namespace files_temporary_file_test {

namespace fs = std::filesystem;

class TemporaryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = files_test::made_folder("temporary");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The folder's names, each of `names` written as "<temporary>".
  std::string listing(const TemporaryNames& names) const {
    std::set<std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename();
      entries.insert(names.matches(name) ? "<temporary>" : name);
    }
    std::string text;
    for (const std::string& entry : entries) text += entry + " ";
    return text;
  }

  fs::path dir_;
};

// Each step of a replacement, with what the folder holds after it. The
// unnamed file shows only once named; a refused one is named from its start.
// A file that never replaces its target leaves nothing.
TEST_F(TemporaryFiles, AFileIsNamedOnlyWhenWholeWhereUnnamedFilesAreAllowed) {
  struct Case {
    const char* name;
    bool refuse_unnamed;
    std::string created;  // after creation and the write
    std::string named;    // after give_name
  };
  const Case cases[] = {
      {"unnamed", false, "target ", "<temporary> target "},
      {"refused", true, "<temporary> target ", "<temporary> target "},
  };
  const TemporaryNames names{".target.", ".tmp"};
  for (const Case& c : cases) {
    std::ofstream(dir_ / "target") << "old";
    const std::string answer = files_test::in_child([&] {
      if (c.refuse_unnamed && !files_test::refuse_unnamed_files()) return std::string("skip");
      ::umask(077);
      const int folder = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      std::string text;
      for (const bool replace : {false, true}) {
        auto created = TemporaryFile::create(folder, names);
        auto* temp = std::get_if<TemporaryFile>(&created);
        if (temp == nullptr) return "not created: " + std::to_string(std::get<int>(created));
        if (::write(temp->fd(), "new", 3) != 3 || ::fsync(temp->fd()) != 0) return std::string("not written");
        text += listing(names) + "| ";
        if (temp->give_name() != 0) return std::string("not named");
        text += listing(names) + "| ";
        if (replace && (temp->close() != 0 || temp->replace("target") != 0)) return std::string("not replaced");
        created = EBADF;  // the file goes
        text += listing(names) + "| ";
      }
      return text;
    });
    if (answer == "skip") GTEST_SKIP() << "cannot filter this process's system calls";
    // Given up, then replacing the target.
    EXPECT_EQ(answer, c.created + "| " + c.named + "| target | " + c.created + "| " + c.named + "| target | ")
        << c.name;
    std::ifstream in(dir_ / "target");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new") << c.name;
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "target").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << c.name;
  }
}

// The names of one kind: its prefix, exactly kLetters letters or digits, its
// suffix.
TEST(TemporaryNames, MatchOnlyTheirOwnKind) {
  const TemporaryNames names{".store.json.", ".tmp"};
  const std::string random(TemporaryNames::kLetters, 'a');
  struct Case {
    std::string name;
    bool matches;
  };
  const Case cases[] = {
      {names.fresh(), true},
      {".store.json." + random + ".tmp", true},
      {".store.json." + std::string(TemporaryNames::kLetters, '7') + ".tmp", true},
      {".store.json." + random.substr(1) + ".tmp", false},         // one letter short
      {".store.json." + random + "a.tmp", false},                  // one too many
      {".store.json." + random.substr(1) + "-.tmp", false},        // not a letter
      {"store.json." + random + ".tmp", false},                    // another prefix
      {".store.json." + random + ".tmp.keep", false},              // another suffix
      {".other.json." + random + ".tmp", false},
      {".store.json.tmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names.matches(c.name), c.matches) << c.name;
  EXPECT_NE(names.fresh(), names.fresh());
}

}  // namespace files_temporary_file_test
}  // namespace kestrum
