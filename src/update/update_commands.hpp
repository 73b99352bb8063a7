#pragma once
// The update commands: check the maker's manifest (through the cache file),
// download an installer with its signature, and launch a verified installer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumic/run_control.hpp"
#include "update/update_records.hpp"

namespace kestrum {

// What the commands take from outside. The program uses the compiled-in
// settings (product_update_settings); tests build their own.
struct UpdateSettings {
  std::string manifest_url;
  std::string public_key_base64;         // the publisher's Ed25519 key; empty: none
  std::function<double()> now;           // seconds since 1970-01-01 00:00 UTC
  std::string curl_program = "curl";
  std::string open_program = "xdg-open";
  std::uint64_t max_installer_bytes = std::uint64_t{2} << 30;  // larger downloads are refused
};

// The settings compiled into the program.
const UpdateSettings& product_update_settings();

// Seconds since 1970-01-01 00:00 UTC with the fraction; 0 before that.
double system_now();

inline constexpr double kFreshnessSeconds = 3600;
inline constexpr double kGraceDays = 7;
inline constexpr double kDaySeconds = 86400;
inline constexpr double kLowestDaysRemaining = -999;
inline constexpr std::size_t kManifestOutputLimit = std::size_t{1} << 20;
inline constexpr std::string_view kFallbackInstallerName = "Kestrum_update.dmg";

inline constexpr std::string_view kNoDownloadUrlText = "No download URL";
inline constexpr std::string_view kInvalidDownloadUrlText =
    "Invalid download URL: only http and https addresses are accepted";
inline constexpr std::string_view kNoInstallerText = "No installer downloaded";
inline constexpr std::string_view kInstallerNotFoundText = "Installer file not found";
inline constexpr std::string_view kNoUpdateServerText = "No update server is set for this build";
inline constexpr std::string_view kNotAManifestText = "The update server's answer is not an update manifest";

// A signature is 64 bytes; anything much larger is not one.
inline constexpr std::uint64_t kMaxSignatureBytes = 64 * 1024;

struct UpdateError {
  std::string message;
};

// What a caller hears of, and says to, a check or download while it runs.
struct UpdateWatch {
  // Read a few times a second; its stop ends the transfer at once (none: never).
  const RunControl* run = nullptr;
  // The installer's bytes received so far and its announced size (0 while
  // not known), a few times a second while they change.
  std::function<void(std::uint64_t received, std::uint64_t total)> progress;
};

inline constexpr std::string_view kCheckStoppedText = "The check was stopped";
inline constexpr std::string_view kDownloadStoppedText = "Download stopped";

// Whether a newer version is known, refreshing the cache from the manifest
// once the last successful fetch is an hour old. Never fails: a fetch that
// fails answers from the cache with the reason in `check_error`.
UpdateInfo update_check(const UpdateSettings& settings, const UpdateWatch& watch = {});

// Downloads the installer at `download_url` and its signature into the
// Downloads folder of the home folder; answers the installer's full path.
// An HTTP error status, a file over its size cap or a stop fails, leaving
// no file.
std::variant<std::string, UpdateError> update_download_only(const UpdateSettings& settings,
                                                            std::string_view download_url,
                                                            const UpdateWatch& watch = {});

// Verifies the recorded installer and hands it to the platform's opener.
std::optional<UpdateError> update_install_downloaded(const UpdateSettings& settings);

// The size announced by the last answer in a header dump of curl's
// ("Content-Length" after the last status line); 0 when none is.
std::uint64_t announced_length(std::string_view headers);

// The answer of a check made from `cache` at time `now`.
UpdateInfo update_info_from(const UpdateCache& cache, double now);

// True for an http or https address (scheme in any letter case) that holds no
// white space, control character, or curl pattern character.
bool is_acceptable_download_url(std::string_view url);

// The name the installer is saved under: the text after the last "/", or the
// fallback name when that is no single plain file name.
std::string installer_file_name(std::string_view url);

}  // namespace kestrum
