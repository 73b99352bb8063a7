// The folders of the user's own files: $HOME, else a private folder of the
// user's in the shared temporary folder, never one another user could read
// or have planted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "files/user_folders.hpp"
#include "unit/files_test_support.hpp"

namespace kestrum {
namespace files_user_folders_test {

namespace fs = std::filesystem;

// Sets the variables of one case and puts them back afterwards.
class Environment {
 public:
  Environment() {
    for (const char* name : {"HOME", "TMPDIR", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      saved_.push_back({name, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class UserFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    temporary_ = files_test::made_folder("user-folders");
    ASSERT_FALSE(temporary_.empty());
    private_ = temporary_ / ("kestrum-" + std::to_string(::geteuid()));
    Environment::set("TMPDIR", temporary_.string());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(temporary_, ignored);
  }

  static std::string answer(const std::variant<fs::path, std::string>& folder) {
    if (const auto* path = std::get_if<fs::path>(&folder)) return path->string();
    return "refused: " + std::get<std::string>(folder);
  }

  Environment environment_;
  fs::path temporary_;
  fs::path private_;
};

TEST_F(UserFolders, HomeElseAPrivateFolderMadeForTheUser) {
  struct Case {
    std::optional<std::string> home;
    bool private_folder;  // else the home given
  };
  const Case cases[] = {
      {"/home/u", false},
      {std::nullopt, true},
      {"", true},
      {"relative/home", true},  // would put the files wherever the program was started
      {"/home/\xff", true},     // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home.value_or("<unset>"));
    Environment::set("HOME", c.home);
    EXPECT_EQ(answer(user_home_folder()), c.private_folder ? private_.string() : *c.home);
  }
  struct stat info {};
  ASSERT_EQ(::lstat(private_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());

  Environment::set("HOME", "/home/u");
  Environment::set("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(answer(user_config_folder()), "/cfg");
  Environment::set("XDG_CONFIG_HOME", "relative");  // not absolute: ignored
  EXPECT_EQ(answer(user_config_folder()), "/home/u/.config");
  Environment::set("HOME", std::nullopt);
  EXPECT_EQ(answer(user_config_folder()), (private_ / ".config").string());
}

// Whatever stands at the private folder's name and is not a folder of this
// user's that only they may open is refused, never used or changed.
TEST_F(UserFolders, AnythingElseAtThePrivateFoldersNameIsRefused) {
  Environment::set("HOME", std::nullopt);
  Environment::set("XDG_CONFIG_HOME", std::nullopt);
  const fs::path elsewhere = temporary_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::function<bool()> plant;  // false when the case cannot be set up here
    std::string why;
  };
  const Case cases[] = {
      {"open to the group", [&] { return ::mkdir(private_.c_str(), 0750) == 0 && ::chmod(private_.c_str(), 0750) == 0; },
       "may be opened by other users"},
      {"open to all", [&] { return ::mkdir(private_.c_str(), 0777) == 0 && ::chmod(private_.c_str(), 01777) == 0; },
       "may be opened by other users"},
      {"a link to a private folder", [&] { return ::symlink(elsewhere.c_str(), private_.c_str()) == 0; },
       "is not a folder"},
      {"a file", [&] { return ::close(::creat(private_.c_str(), 0600)) == 0; }, "is not a folder"},
      {"another user's", [&] { return ::mkdir(private_.c_str(), 0700) == 0 && ::chown(private_.c_str(), 65534, 65534) == 0; },
       "belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(private_, ignored);
    if (!c.plant()) {
      EXPECT_NE(std::string(c.name), "open to all") << "could not plant the case";
      continue;  // only root may give a folder away
    }
    const std::string refusal = "refused: HOME is not set, and the private folder " + private_.string() + " " + c.why;
    EXPECT_EQ(answer(user_home_folder()), refusal);
    EXPECT_EQ(answer(user_config_folder()), refusal);
  }
}

}  // namespace
}  // namespace kestrum
