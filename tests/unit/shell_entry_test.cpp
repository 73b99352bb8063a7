// The program entry table, the start-up hook and the access token.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "lumic/glass_dir.hpp"
#include "shell/entry.hpp"
#include "shell/setup.hpp"
#include "server/token.hpp"

namespace kestrum {
namespace shell_entry_test {

namespace fs = std::filesystem;
using Mode = EntryChoice::Mode;

// Puts a program path in front, since choose_entry expects the whole argument list with the
// program at index 0. The tables below then list only what a user would type: entry({"--serve",
// "0"}) passes three strings.
EntryChoice entry(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/kestrum/kestrum");
  return choose_entry(args);
}

TEST(Entry, FirstArgumentChoosesTheRun) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  };
  // The flag counts only when it is the first argument and spelled exactly: upper case, "=x" at
  // the end or second place all give a window. A missing port is accepted but an empty one is not,
  // and the whole text must be a number in range, so "80a" and "70000" fail.
  const std::vector<Case> cases = {
      {{}, Mode::window},
      {{"--compute-demo-data"}, Mode::demo_export},
      {{"--compute-demo-data", "out", "ignored"}, Mode::demo_export},
      {{"--COMPUTE-DEMO-DATA"}, Mode::window},
      {{"--compute-demo-data=x"}, Mode::window},
      {{"x", "--compute-demo-data"}, Mode::window},
      {{"design.kst"}, Mode::window},
      {{"--serve"}, Mode::serve},
      {{"--serve", "0"}, Mode::serve},
      {{"--serve", "8123"}, Mode::serve},
      {{"--serve", "abc"}, Mode::invalid_port},
      {{"--serve", "70000"}, Mode::invalid_port},
      {{"--serve", "-1"}, Mode::invalid_port},
      {{"--serve", "80a"}, Mode::invalid_port},
      {{"--serve", ""}, Mode::invalid_port},
      {{"design.kst", "--serve"}, Mode::window},
  };
  for (const Case& c : cases) {
    std::string line;
    // Brackets keep an empty argument visible in a failure message: {"--serve", ""} prints
    // [--serve][].
    for (const auto& a : c.args) line += "[" + a + "]";
    EXPECT_EQ(entry(c.args).mode, c.mode) << line;
  }
}

TEST(Entry, CarriesTheDemoFolderAndThePort) {
  EXPECT_EQ(entry({"--compute-demo-data"}).demo_dir, std::nullopt);
  EXPECT_EQ(entry({"--compute-demo-data", "/tmp/out"}).demo_dir, "/tmp/out");
  // No port reads the same as an explicit 0. A refused port is kept as typed in bad_port.
  EXPECT_EQ(entry({"--serve"}).port, 0);
  EXPECT_EQ(entry({"--serve", "8123"}).port, 8123);
  EXPECT_EQ(entry({"--serve", "65535"}).port, 65535);
  EXPECT_EQ(entry({"--serve", "70000"}).bad_port, "70000");
}

// Gives each test its own folder tree, named after the process id and the test, so that test
// processes running side by side do not touch each other's files.
class SetupHook : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("kestrum-setup-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a run that died before TearDown may have left a folder of
    // this name.
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A set-once cell like the process-wide one, local to the test.
  std::optional<std::string> run_hook() {
    // A new cell for each call lets one test run the hook several times, each time starting from
    // nothing stored.
    std::optional<std::string> cell;
    setup_app(root_ / "bin", [&](const std::string& path) {
      if (cell) return false;
      cell = path;
      return true;
    });
    return cell;
  }

  fs::path root_;
};

TEST_F(SetupHook, GlassFolderBesideTheProgramIsStored) {
  fs::create_directories(root_ / "bin" / "resources" / "glass");
  const auto stored = run_hook();
  ASSERT_TRUE(stored);
  // Compares the folders themselves, not their spelling, so a path that reaches the same folder
  // another way passes.
  EXPECT_TRUE(fs::equivalent(*stored, root_ / "bin" / "resources" / "glass"));
}

TEST_F(SetupHook, InstalledShareFolderIsTheFallback) {
  fs::create_directories(root_ / "share" / "kestrum" / "glass");
  const auto stored = run_hook();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(fs::equivalent(*stored, root_ / "share" / "kestrum" / "glass"));
}

TEST_F(SetupHook, PlainFileOrNothingStoresNothing) {
  EXPECT_EQ(run_hook(), std::nullopt);  // no resource folder at all
  fs::create_directories(root_ / "bin" / "resources");
  EXPECT_EQ(run_hook(), std::nullopt);  // resource folder without "glass"
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // hook runs again.
  std::ofstream(root_ / "bin" / "resources" / "glass") << "not a folder";
  EXPECT_EQ(run_hook(), std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "bin" / "resources" / "glass" / ""));  // nothing created
}

// The real process-wide cell: the first store wins.
TEST_F(SetupHook, ProcessCellKeepsTheFirstFolder) {
  // Both folders are valid, so only the order of the two calls below can decide which one is
  // stored.
  fs::create_directories(root_ / "bin" / "resources" / "glass");
  fs::create_directories(root_ / "other" / "resources" / "glass");
  if (lumic::glass_dir_override()) GTEST_SKIP() << "cell already set in this process";
  setup_app(root_ / "bin");
  setup_app(root_ / "other");
  const auto stored = lumic::glass_dir_override();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(fs::equivalent(*stored, root_ / "bin" / "resources" / "glass"));
}

TEST(Token, Base64UrlOfKnownBytes) {
  // Without padding, one, two and three bytes become two, three and four characters.
  EXPECT_EQ(base64url(""), "");
  EXPECT_EQ(base64url("f"), "Zg");
  EXPECT_EQ(base64url("fo"), "Zm8");
  EXPECT_EQ(base64url("foo"), "Zm9v");
  // These bytes split into the six-bit values 62, 63, 62, 63, the two places where the URL-safe
  // alphabet differs from plain Base64.
  EXPECT_EQ(base64url("\xfb\xff\xbf"), "-_-_");
}

TEST(Token, ThirtyTwoRandomBytesAreFortyThreeUrlSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string token = make_token();
    // 32 bytes are 256 bits, and at six bits a character that takes 42 full characters and one
    // partly used.
    ASSERT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Token, ConstantTimeCompare) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("", "a"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace kestrum
