/*
 * Gives update tests a world of their own on disk and in the environment, so that the real update
 * code runs unchanged against it. An UpdateSandbox points HOME and PATH at a temporary folder for
 * as long as it lives; programs started meanwhile leave their arguments in log files, which are
 * read back as lists. A TestPublisher makes signatures that match the public key a test puts into
 * the settings. Since HOME and PATH belong to the whole process, sandboxes must not overlap.
 */
#pragma once
// Shared set-up of the update tests: a private HOME, logging stand-ins for
// curl and xdg-open on PATH, a fixed clock, and a publisher key that signs
// installers the way the maker's build does.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "update/installer_check.hpp"
#include "update/update_commands.hpp"

namespace kestrum::testing {

namespace fs = std::filesystem;

// A file that is missing or can't be opened reads as an empty string, the same as an empty file.
inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces what the file held and makes missing parent folders. The unnamed stream is closed at
// the end of its statement, so the bytes can be read back once this returns.
inline void write_bytes_to(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline void write_script(const fs::path& path, const std::string& text) {
  write_bytes_to(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// An Ed25519 key pair made for the test; signs files as "<file>.sig".
class TestPublisher {
 public:
  TestPublisher() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~TestPublisher() { EVP_PKEY_free(key_); }
  // The object owns its key; a copy would free the same key a second time.
  TestPublisher(const TestPublisher&) = delete;
  TestPublisher& operator=(const TestPublisher&) = delete;

  std::string public_key_base64() const {
    std::array<unsigned char, 32> raw{};
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_, raw.data(), &length);
    std::array<unsigned char, 64> text{};
    // The 32 raw bytes become 44 base64 characters. The returned count leaves out the closing zero
    // byte that is written after them.
    const int n = EVP_EncodeBlock(text.data(), raw.data(), static_cast<int>(length));
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
  }

  // The signature over the SHA-256 digest of `bytes`.
  std::string sign(const std::string& bytes) const {
    std::array<unsigned char, 32> digest{};
    unsigned int digest_length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digest_length, EVP_sha256(), nullptr);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<unsigned char, 64> signature{};
    std::size_t length = signature.size();
    // No digest is named because Ed25519 does its own hashing and takes the message in one piece.
    // The message here is the 32-byte digest, not the file.
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(context.get(), signature.data(), &length, digest.data(), digest.size());
    return std::string(reinterpret_cast<const char*>(signature.data()), length);
  }

  // Signs the file as it is on disk now, so a later change to it makes the signature stale.
  void sign_file(const fs::path& file) const { write_bytes_to(file.string() + ".sig", sign(read_bytes(file))); }

 private:
  EVP_PKEY* key_;
};

// A fresh HOME and PATH for one test: bin/ holds a curl that logs its
// arguments (one per line, then "--") and runs the real one, and an
// xdg-open that only logs. Proxies are switched off; only 127.0.0.1 is used.
class UpdateSandbox {
 public:
  UpdateSandbox() {
    // The process id keeps test programs running side by side apart, and the clock value keeps
    // sandboxes within one process apart.
    root_ = fs::temp_directory_path() /
            ("kestrum-update-" + std::to_string(::getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(home());
    fs::create_directories(bin());
    // The real curl is started by its full path; by name, the script would find itself first on
    // PATH and never end.
    write_script(bin() / "curl", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                     curl_log().string() + "'\necho -- >> '" + curl_log().string() +
                                     "'\nexec /usr/bin/curl \"$@\"\n");
    write_script(bin() / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                         open_log().string() + "'\necho -- >> '" + open_log().string() +
                                         "'\n");
    // An unset HOME is remembered as such, so the destructor doesn't set one that was not there.
    saved_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("HOME", home().c_str(), 1);
    use_path(bin().string() + ":/usr/bin:/bin");
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(name);
    }
    settings_.manifest_url = "http://127.0.0.1:9/updates/latest.json";
    // The clock reads the member at each call, so a test can move time by changing now. It holds a
    // pointer to this sandbox, which is one reason the sandbox can't be copied.
    settings_.now = [this] { return now; };
  }
  ~UpdateSandbox() {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    ::setenv("PATH", saved_path_.c_str(), 1);
    // With an error code remove_all reports failure without throwing, as a destructor must not
    // throw.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  UpdateSandbox(const UpdateSandbox&) = delete;
  UpdateSandbox& operator=(const UpdateSandbox&) = delete;

  fs::path home() const { return root_ / "home"; }
  fs::path bin() const { return root_ / "bin"; }
  fs::path downloads() const { return home() / "Downloads"; }
  fs::path cache_file() const { return home() / ".config" / "ombrine" / "update_cache.json"; }
  fs::path curl_log() const { return root_ / "curl.log"; }
  fs::path open_log() const { return root_ / "open.log"; }
  void use_path(const std::string& path) const { ::setenv("PATH", path.c_str(), 1); }
  UpdateSettings& settings() { return settings_; }

  // The argument lists curl was run with, in order.
  std::vector<std::vector<std::string>> curl_runs() const { return runs(curl_log()); }
  std::vector<std::vector<std::string>> open_runs() const { return runs(open_log()); }

  // Waits (briefly) for the detached opener to have logged `count` runs.
  std::vector<std::vector<std::string>> wait_open_runs(std::size_t count) const {
    // At most 200 waits of 10 ms, about two seconds. If time runs out, the runs logged so far are
    // returned and the caller's check fails on them.
    for (int i = 0; i < 200 && open_runs().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return open_runs();
  }

  // Writes the file directly, not through save_update_cache, so the seed doesn't depend on the
  // rules for saving.
  void seed_cache(const UpdateCache& cache) const { write_bytes_to(cache_file(), cache_file_text(cache)); }

  // A quarter has an exact binary form, so times computed from it print without rounding noise.
  double now = 1'765'000'000.25;

 private:
  // A run counts once its closing "--" has been read, so one still being written is left out. The
  // lines a, b, -- give one run with two arguments. A log that doesn't exist yet gives no runs.
  static std::vector<std::vector<std::string>> runs(const fs::path& log) {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(log);
    std::vector<std::string> current;
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        out.push_back(current);
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return out;
  }

  fs::path root_;
  std::optional<std::string> saved_home_;
  std::string saved_path_;
  UpdateSettings settings_;
};

}  // namespace kestrum::testing
