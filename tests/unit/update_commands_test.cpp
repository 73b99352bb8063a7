// The update commands without a server: answers from a seeded cache, refused
// addresses, and the installer's verification before launch.
#include <gtest/gtest.h>

#include "router/json.hpp"
#include "router/update_json.hpp"
#include "unit/update_test_support.hpp"
#include "update/update_commands.hpp"

namespace kestrum {
namespace update_commands_test {

using testing::TestPublisher;
namespace fs = std::filesystem;
using testing::UpdateSandbox;
using testing::read_bytes;
using testing::write_bytes_to;

constexpr double kDay = 86400;

// Comparing the whole written text, not single fields, also pins the order of the keys and the way
// numbers are printed, such as 4.0 for a whole day count.
std::string answer_text(const UpdateInfo& info) { return write_json(update_info_json(info)); }

// The last check lies ten seconds before the sandbox clock, which is recent enough that
// update_check answers from the cache. With now at 1765000000.25 it is 1764999990.25, the value
// the expected texts below end with. The downloaded path stays empty.
UpdateCache fresh_cache(UpdateSandbox& sandbox, std::string version, double release) {
  return UpdateCache{std::move(version), release, "https://h/k.bin", "notes", sandbox.now - 10, ""};
}

TEST(UpdateCheck, NoNewerVersionAnswersTheInstalledOne) {
  // The text stops before last_checked, which the comparison adds. The cached address, notes and
  // release date must not show through: without a newer version they come back blank and zero.
  constexpr const char* kUpToDate =
      R"({"has_update":false,"latest_version":"0.2.0","release_date_unix":0.0,"download_url":"",)"
      R"("is_forced":false,"days_remaining":99.0,"notes":"","pre_downloaded":false,"check_error":"",)";
  UpdateSandbox sandbox;
  // The same version, an older one, and a short one whose missing patch number counts as 0, so
  // that 0.2 equals 0.2.0. In each case the answer names 0.2.0, even where the cache says 0.1.0.
  for (const char* version : {"0.2.0", "0.1.0", "0.2"}) {
    sandbox.seed_cache(fresh_cache(sandbox, version, sandbox.now - 30 * kDay));
    EXPECT_EQ(answer_text(update_check(sandbox.settings())),
              std::string(kUpToDate) + R"("last_checked":1764999990.25})") << version;
  }
  EXPECT_TRUE(sandbox.curl_runs().empty()) << "a fresh cache fetches nothing";

  // No cache and no server: one fetch that fails and says so; no check
  // ever succeeded, so there is no last check.
  fs::remove(sandbox.cache_file());
  // The sandbox's manifest address is port 9 of this machine, where a connection is expected to be
  // refused; curl reports that as its error 7.
  const UpdateInfo unchecked = update_check(sandbox.settings());
  EXPECT_FALSE(unchecked.has_update);
  EXPECT_EQ(unchecked.last_checked, 0.0);
  EXPECT_TRUE(unchecked.check_error.starts_with("The update server could not be reached: curl: (7) "))
      << unchecked.check_error;
  EXPECT_EQ(sandbox.curl_runs().size(), 1u);
  // A failed check must not leave a cache file, or the next check could take it for a successful
  // one.
  EXPECT_FALSE(fs::exists(sandbox.cache_file()));
}

// The days left are 7 minus the age in days, and the update is forced once they fall below zero.
// At 7 days the result is 0 and not yet forced; at 8 it is -1 and forced. Three years give 7 -
// 1095 = -1088, which is held at -999. A release date one day ahead gives 8.
TEST(UpdateCheck, GraceDaysFromTheReleaseDate) {
  UpdateSandbox sandbox;
  const struct {
    double age_days;
    double days_remaining;
    bool forced;
  } cases[] = {
      {3, 4, false}, {7, 0, false}, {8, -1, true}, {3 * 365, -999, true}, {-1, 8, false},
  };
  for (const auto& c : cases) {
    sandbox.seed_cache(fresh_cache(sandbox, "1.0.0", sandbox.now - c.age_days * kDay));
    const UpdateInfo info = update_check(sandbox.settings());
    EXPECT_TRUE(info.has_update);
    EXPECT_EQ(info.days_remaining, c.days_remaining) << c.age_days;
    EXPECT_EQ(info.is_forced, c.forced) << c.age_days;
  }
  // A release date of zero lies so far back that the answer is at the floor of -999 and forced.
  sandbox.seed_cache(fresh_cache(sandbox, "1.0.0", 0));
  EXPECT_EQ(answer_text(update_check(sandbox.settings())),
            R"({"has_update":true,"latest_version":"1.0.0","release_date_unix":0.0,"download_url":"https://h/k.bin",)"
            R"("is_forced":true,"days_remaining":-999.0,"notes":"notes","pre_downloaded":false,"check_error":"",)"
            R"("last_checked":1764999990.25})");
  sandbox.seed_cache(fresh_cache(sandbox, "1.0.0", sandbox.now - 3 * kDay));
  EXPECT_NE(answer_text(update_check(sandbox.settings())).find(R"("days_remaining":4.0,)"), std::string::npos);
  EXPECT_TRUE(sandbox.curl_runs().empty());
}

TEST(UpdateCheck, PreDownloadedOnlyWhileTheRecordedEntryExists) {
  UpdateSandbox sandbox;
  const fs::path file = sandbox.downloads() / "k.bin";
  write_bytes_to(file, "installer");
  // A recorded folder counts as well as a file, since the question is whether the entry exists. A
  // path that is gone and an empty record both answer false.
  const struct {
    std::string recorded;
    bool expected;
  } cases[] = {
      {file.string(), true}, {sandbox.downloads().string(), true}, {(sandbox.downloads() / "gone").string(), false},
      {"", false},
  };
  for (const auto& c : cases) {
    UpdateCache cache = fresh_cache(sandbox, "0.3.0", sandbox.now);
    cache.downloaded_path = c.recorded;
    sandbox.seed_cache(cache);
    EXPECT_EQ(update_check(sandbox.settings()).pre_downloaded, c.expected) << c.recorded;
  }
}

TEST(UpdateCheck, APlaceholderHostIsNeverAsked) {
  UpdateSandbox sandbox;
  // Names under .invalid are reserved and never resolve. The check recognises such a host and
  // answers without starting curl, and its error text keeps the answer apart from a real "up to
  // date".
  sandbox.settings().manifest_url = "https://updates.kestrum.invalid/updates/latest.json";
  const UpdateInfo info = update_check(sandbox.settings());
  EXPECT_FALSE(info.has_update);
  EXPECT_EQ(info.check_error, kNoUpdateServerText) << "not up to date: never checked";
  EXPECT_TRUE(sandbox.curl_runs().empty());
  EXPECT_EQ(product_update_settings().manifest_url.rfind("https://", 0), 0u);
  EXPECT_EQ(product_update_settings().open_program, "xdg-open");
  // The limit is 2 GiB, or 2147483648 bytes. The ull suffix makes the product 64 bits wide; as
  // plain int it would overflow.
  EXPECT_EQ(product_update_settings().max_installer_bytes, 2ull * 1024 * 1024 * 1024);
}

TEST(UpdateDownload, RefusedAddressesNeverReachCurl) {
  UpdateSandbox sandbox;
  // Besides other schemes and an empty host, these cover texts curl would not take as one plain
  // address: a leading dash reads as an option, and [1-9999] is a range that curl expands into
  // many requests.
  const struct {
    const char* url;
    std::string_view message;
  } cases[] = {
      {"", kNoDownloadUrlText},
      {"ftp://127.0.0.1/k.bin", kInvalidDownloadUrlText},
      {"file:///etc/passwd", kInvalidDownloadUrlText},
      {"-o/tmp/x", kInvalidDownloadUrlText},
      {"http://127.0.0.1/a b.bin", kInvalidDownloadUrlText},
      {"http://127.0.0.1/k\n.bin", kInvalidDownloadUrlText},
      {"http://127.0.0.1/k[1-9999].bin", kInvalidDownloadUrlText},
      {"https://", kInvalidDownloadUrlText},
      {" http://127.0.0.1/k.bin", kInvalidDownloadUrlText},
  };
  for (const auto& c : cases) {
    const auto result = update_download_only(sandbox.settings(), c.url);
    // The assertion leaves the test on failure, because std::get on the wrong alternative would
    // throw.
    ASSERT_TRUE(std::holds_alternative<UpdateError>(result)) << c.url;
    EXPECT_EQ(std::get<UpdateError>(result).message, c.message) << c.url;
  }
  EXPECT_TRUE(sandbox.curl_runs().empty());
  EXPECT_FALSE(fs::exists(sandbox.cache_file()));
}

TEST(UpdateDownload, FileNamesFromTheAddress) {
  // The name is whatever follows the last slash, query included. An empty name, a dot name or a
  // control character gives the default name instead. The longest name kept is 251 bytes, which
  // with ".sig" added makes 255, the usual limit of a file name; 252 is too long. The literal is
  // split after \x01 because the hex escape would otherwise take in the b.
  const struct {
    std::string url;
    std::string name;
  } cases[] = {
      {"https://h/dir/k.bin", "k.bin"},         {"https://h/dir/", "Kestrum_update.dmg"},
      {"https://h/dir/..", "Kestrum_update.dmg"}, {"https://h/dir/.", "Kestrum_update.dmg"},
      {"https://h/x?y=1", "x?y=1"},             {"https://h/" + std::string(252, 'a'), "Kestrum_update.dmg"},
      {"https://h/" + std::string(251, 'a'), std::string(251, 'a')},
      {"https://h/a\x01" "b", "Kestrum_update.dmg"},
  };
  for (const auto& c : cases) EXPECT_EQ(installer_file_name(c.url), c.name) << c.url;
}

TEST(UpdateDownload, MissingCurlIsReported) {
  UpdateSandbox sandbox;
  // This folder is never created, so the search for curl fails with "no such file", which is error
  // 2.
  sandbox.use_path((sandbox.home() / "nothing-here").string());
  const auto result = update_download_only(sandbox.settings(), "http://127.0.0.1:9/k.bin");
  ASSERT_TRUE(std::holds_alternative<UpdateError>(result));
  EXPECT_EQ(std::get<UpdateError>(result).message, "curl error: No such file or directory (os error 2)");
  // is_empty throws for a missing folder, so this line also needs the download to have created
  // Downloads before curl failed to start.
  EXPECT_TRUE(fs::is_empty(sandbox.downloads())) << "no temporary file is left";
  EXPECT_EQ(update_check(sandbox.settings()).check_error,
            "curl could not be started: No such file or directory (os error 2)");
}

// Starts each test from a state in which the launch succeeds: a signed installer in Downloads, its
// path in the cache and the matching public key in the settings. A test then breaks one part and
// looks at the answer.
class UpdateInstall : public ::testing::Test {
 protected:
  // The installer must be written before it is signed, because sign_file reads the bytes back from
  // disk. Calling this again restores the file, the signature, the key and the cache.
  void SetUp() override {
    sandbox_.settings().public_key_base64 = publisher_.public_key_base64();
    write_bytes_to(installer_, "installer bytes \x01\x02");
    publisher_.sign_file(installer_);
    UpdateCache cache;
    cache.downloaded_path = installer_.string();
    sandbox_.seed_cache(cache);
  }
  std::string refusal() {
    const auto error = update_install_downloaded(sandbox_.settings());
    return error ? error->message : "(launched)";
  }

  UpdateSandbox sandbox_;
  TestPublisher publisher_;
  // Declared after sandbox_, whose folder its initialiser needs. The space in the name shows that
  // the path reaches the opener as one argument.
  fs::path installer_ = sandbox_.downloads() / "Kestrum 1.0.0.AppImage";
};

TEST_F(UpdateInstall, LaunchesAVerifiedInstallerEveryTime) {
  const std::string cache_before = read_bytes(sandbox_.cache_file());
  EXPECT_EQ(refusal(), "(launched)");
  // The opener runs detached, so its log may lag behind the command's return and has to be waited
  // for.
  EXPECT_EQ(sandbox_.wait_open_runs(1), (std::vector<std::vector<std::string>>{{installer_.string()}}));
  EXPECT_EQ(refusal(), "(launched)");
  EXPECT_EQ(sandbox_.wait_open_runs(2).size(), 2u);
  EXPECT_EQ(read_bytes(sandbox_.cache_file()), cache_before) << "the record stays";

  // A base64 signature file is as good as the raw bytes.
  std::string raw = read_bytes(installer_.string() + ".sig");
  // A 64-byte signature becomes 88 base64 characters and a closing zero byte, which fits in 128.
  // The newline added below must be accepted too.
  std::array<unsigned char, 128> text{};
  EVP_EncodeBlock(text.data(), reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  write_bytes_to(installer_.string() + ".sig", std::string(reinterpret_cast<char*>(text.data())) + "\n");
  EXPECT_EQ(refusal(), "(launched)");
}

TEST_F(UpdateInstall, NeverLaunchesWhatFailsVerification) {
  TestPublisher other;
  const struct {
    const char* what;
    std::function<void()> spoil;
    std::string_view message;
  } cases[] = {
      {"one byte changed", [&] { write_bytes_to(installer_, "installer bytes \x01\x03"); }, kSignatureInvalidText},
      {"another key", [&] { other.sign_file(installer_); }, kSignatureInvalidText},
      {"short signature", [&] { write_bytes_to(installer_.string() + ".sig", "abc"); }, kSignatureInvalidText},
      {"no signature", [&] { fs::remove(installer_.string() + ".sig"); }, kSignatureMissingText},
      {"no key", [&] { sandbox_.settings().public_key_base64 = ""; }, kNoPublisherKeyText},
      {"bad key", [&] { sandbox_.settings().public_key_base64 = "not base64!"; }, kNoPublisherKeyText},
  };
  for (const auto& c : cases) {
    // Undoes the damage of the case before; without it a removed signature or a blanked key would
    // carry over and hide what the next case is meant to show.
    SetUp();
    c.spoil();
    EXPECT_EQ(refusal(), c.message) << c.what;
  }
  EXPECT_TRUE(sandbox_.open_runs().empty());
}

TEST_F(UpdateInstall, NothingRecordedOrNothingThere) {
  // The cache still names the installer here, so the message is "not found". An empty record and a
  // missing cache file both give the other message, that there is no installer.
  fs::remove(installer_);
  EXPECT_EQ(refusal(), kInstallerNotFoundText);
  sandbox_.seed_cache(UpdateCache{});
  EXPECT_EQ(refusal(), kNoInstallerText);
  fs::remove(sandbox_.cache_file());
  EXPECT_EQ(refusal(), kNoInstallerText);
  EXPECT_TRUE(sandbox_.open_runs().empty());
}

TEST_F(UpdateInstall, MissingOpenerIsReported) {
  // The installer itself still verifies, so the command gets as far as starting the opener and
  // fails there.
  sandbox_.use_path((sandbox_.home() / "nothing-here").string());
  EXPECT_EQ(refusal(), "open failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrum
