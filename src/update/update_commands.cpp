#include "update/update_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "files/file_commands.hpp"
#include "lumic/unicode_upper.hpp"
#include "update/child_process.hpp"
#include "update/installer_check.hpp"

namespace kestrum {
namespace {

constexpr std::size_t kDownloadOutputLimit = std::size_t{1} << 20;
// curl's exit statuses for an HTTP error answer (under --fail) and for a
// file over --max-filesize.
constexpr int kCurlHttpError = 22;
constexpr int kCurlFileTooLarge = 63;
// The installer's name and its signature's ("<name>.sig") must both fit the
// file system's 255-byte limit.
constexpr std::size_t kMaxInstallerName = 255 - 4;
constexpr std::size_t kMaxTemporaryStem = 236;

bool entry_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A host in the reserved ".invalid" domain names no server at all (the
// build's placeholder until the maker's server exists): nothing is asked of
// the network for it, not even a name lookup.
bool names_no_server(std::string_view url) {
  const std::size_t start = url.find("://");
  if (start == std::string_view::npos) return true;
  std::string_view host = url.substr(start + 3);
  host = host.substr(0, host.find_first_of("/:?#"));
  constexpr std::string_view reserved = ".invalid";
  return host.size() >= reserved.size() && host.substr(host.size() - reserved.size()) == reserved;
}

// curl's report of one transfer: its output without the status line, and
// the HTTP status of the last answer (0 when no answer came).
struct CurlRun {
  ProgramResult result;
  int http_status = 0;
};

// curl writes a line with the status after the transfer (the format's "\n"
// are curl's own escapes, so the argument stays on one line).
constexpr std::string_view kStatusMarker = "\nkestrum-http-status:";
constexpr std::string_view kStatusFormat = "\\nkestrum-http-status:%{http_code}\\n";

// Runs curl silently but for its error messages, failing on HTTP error
// statuses, and takes the status line out of its output.
std::variant<CurlRun, StartFailure> run_curl(const UpdateSettings& settings, std::vector<std::string> args,
                                            std::size_t output_limit,
                                            std::optional<std::uint64_t> file_size_limit = std::nullopt) {
  std::vector<std::string> all{"-s", "-S", "--fail", "-w", std::string(kStatusFormat)};
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  auto run = run_program(settings.curl_program, all, output_limit, file_size_limit);
  if (auto* failure = std::get_if<StartFailure>(&run)) return *failure;
  CurlRun out{std::move(std::get<ProgramResult>(run)), 0};
  std::string& output = out.result.output;
  const std::size_t marker = output.rfind(kStatusMarker);
  if (marker != std::string::npos) {
    const std::size_t digits = marker + kStatusMarker.size();
    std::size_t end = output.find('\n', digits);
    if (end == std::string::npos) end = output.size();
    std::from_chars(output.data() + digits, output.data() + end, out.http_status);
    output.erase(marker, std::min(end + 1, output.size()) - marker);
  }
  return out;
}

// curl's own message, without trailing line breaks, as valid UTF-8.
std::string curl_message(const ProgramResult& result) {
  std::string_view text = result.output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return "curl ended with status " + std::to_string(result.exit_status);
  return lumic::lossy_utf8(text);
}

bool is_http_error(const CurlRun& run) { return run.result.exit_status == kCurlHttpError && run.http_status >= 400; }

// The manifest, or why it could not be had.
std::variant<Manifest, std::string> fetch_manifest(const UpdateSettings& settings) {
  if (names_no_server(settings.manifest_url)) return std::string(kNoUpdateServerText);
  const auto run = run_curl(settings, {"-L", "--max-time", "10", settings.manifest_url}, kManifestOutputLimit);
  if (const auto* failure = std::get_if<StartFailure>(&run)) {
    return "curl could not be started: " + os_error(failure->error_number).message;
  }
  const CurlRun& fetched = std::get<CurlRun>(run);
  if (fetched.result.output_cut) return std::string(kNotAManifestText);
  if (is_http_error(fetched)) return "The update server answered HTTP " + std::to_string(fetched.http_status);
  if (fetched.result.exit_status != 0) return "The update server could not be reached: " + curl_message(fetched.result);
  if (auto manifest = parse_manifest(fetched.result.output)) return *std::move(manifest);
  return std::string(kNotAManifestText);
}

// A new empty file "<stem>.part-XXXXXX" in `folder`; its path, or the errno.
std::variant<std::string, int> make_temporary(const std::string& folder, std::string_view stem) {
  std::string path = (std::filesystem::path(folder) /
                      (std::string(stem.substr(0, kMaxTemporaryStem)) + ".part-XXXXXX"))
                         .string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return errno;
  ::close(fd);
  return path;
}

// Files removed when the download does not complete.
class TemporaryFiles {
 public:
  TemporaryFiles() = default;
  TemporaryFiles(const TemporaryFiles&) = delete;
  TemporaryFiles& operator=(const TemporaryFiles&) = delete;
  ~TemporaryFiles() {
    for (const std::string& path : paths_) ::unlink(path.c_str());
  }
  void add(std::string path) { paths_.push_back(std::move(path)); }
  void keep() { paths_.clear(); }

 private:
  std::vector<std::string> paths_;
};

// "2 GiB", "64 KiB" or "1000 bytes".
std::string size_text(std::uint64_t bytes) {
  for (const auto& [unit, size] : {std::pair{" GiB", std::uint64_t{1} << 30}, std::pair{" MiB", std::uint64_t{1} << 20},
                                   std::pair{" KiB", std::uint64_t{1} << 10}}) {
    if (bytes >= size && bytes % size == 0) return std::to_string(bytes / size) + unit;
  }
  return std::to_string(bytes) + " bytes";
}

// Downloads `url` into `target`, at most `max_bytes` of it: curl refuses an
// announced larger size, and the child's file-size cap stops one that is not
// announced. A failure leaves `target` to the caller to remove.
std::optional<UpdateError> run_download(const UpdateSettings& settings, const std::string& target,
                                        const std::string& url, std::uint64_t max_bytes) {
  const auto run = run_curl(settings,
                            {"-L", "--max-filesize", std::to_string(max_bytes), "-o", target, "--max-time", "120",
                             "--retry", "2", url},
                            kDownloadOutputLimit, max_bytes);
  if (const auto* failure = std::get_if<StartFailure>(&run)) {
    return UpdateError{"curl error: " + os_error(failure->error_number).message};
  }
  const CurlRun& done = std::get<CurlRun>(run);
  const int status = done.result.exit_status;
  if (status == 0) return std::nullopt;
  if (is_http_error(done)) return UpdateError{"Download failed: the server answered HTTP " + std::to_string(done.http_status) + " for " + url};
  if (status == kCurlFileTooLarge || status == 128 + SIGXFSZ) {
    return UpdateError{"Download failed: " + url + " is larger than " + size_text(max_bytes)};
  }
  return UpdateError{"Download failed: " + curl_message(done.result)};
}

UpdateError download_folder_error(const std::string& folder, int error_number) {
  return UpdateError{"Download failed: " + folder + ": " + os_error(error_number).message};
}

}  // namespace

double system_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::max(0.0, std::chrono::duration<double>(since_epoch).count());
}

bool is_acceptable_download_url(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon + 3 == url.size()) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (scheme != "http" && scheme != "https") return false;
  // Blanks and control characters would change what curl reads; brackets
  // and braces are curl's own address patterns (one address, many fetches).
  return std::none_of(url.begin(), url.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f || c == '[' || c == ']' || c == '{' || c == '}';
  });
}

std::string installer_file_name(std::string_view url) {
  const std::size_t slash = url.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  const bool plain = !name.empty() && name != "." && name != ".." && name.size() <= kMaxInstallerName &&
                     std::none_of(name.begin(), name.end(), [](char ch) {
                       const auto c = static_cast<unsigned char>(ch);
                       return c < 0x20 || c == 0x7f || c == '/';
                     });
  return std::string(plain ? name : kFallbackInstallerName);
}

UpdateInfo update_info_from(const UpdateCache& cache, double now) {
  if (cache.latest_version.empty() ||
      !is_newer(parse_version(cache.latest_version), parse_version(kAppVersion))) {
    return UpdateInfo{};
  }
  UpdateInfo info;
  info.has_update = true;
  info.latest_version = cache.latest_version;
  info.release_date_unix = cache.release_date_unix;
  info.download_url = cache.download_url;
  info.notes = cache.notes;
  const double days = kGraceDays - (now - cache.release_date_unix) / kDaySeconds;
  info.is_forced = days < 0;
  info.days_remaining = std::max(days, kLowestDaysRemaining);
  info.pre_downloaded = !cache.downloaded_path.empty() && entry_exists(cache.downloaded_path);
  return info;
}

UpdateInfo update_check(const UpdateSettings& settings) {
  UpdateCache cache = load_update_cache().value_or(UpdateCache{});
  const bool fresh = !cache.latest_version.empty() && settings.now() - cache.last_checked < kFreshnessSeconds;
  std::string check_error;
  if (!fresh) {
    auto fetched = fetch_manifest(settings);
    if (const auto* manifest = std::get_if<Manifest>(&fetched)) {
      UpdateCache next = cache;
      next.latest_version = manifest->version;
      next.release_date_unix = manifest->release_date;
      next.download_url = manifest->download_url;
      next.notes = manifest->notes;
      next.last_checked = settings.now();
      if (next.latest_version != cache.latest_version) next.downloaded_path.clear();
      save_update_cache(next);
      cache = std::move(next);
    } else {
      check_error = std::move(std::get<std::string>(fetched));
    }
  }
  UpdateInfo info = update_info_from(cache, settings.now());
  info.check_error = std::move(check_error);
  // A cache without a version never came from a fetch (a download alone
  // writes one): there is no last successful check to show.
  info.last_checked = cache.latest_version.empty() ? 0 : cache.last_checked;
  return info;
}

std::variant<std::string, UpdateError> update_download_only(const UpdateSettings& settings,
                                                            std::string_view download_url) {
  if (download_url.empty()) return UpdateError{std::string(kNoDownloadUrlText)};
  if (!is_acceptable_download_url(download_url)) return UpdateError{std::string(kInvalidDownloadUrlText)};
  const std::string url(download_url);
  const std::string name = installer_file_name(url);
  const std::string folder = (std::filesystem::path(home_folder()) / "Downloads").string();
  if (!ensure_private_folder(folder)) {
    struct stat info {};
    // Someone else's folder (possible under the shared "/tmp" fallback) is
    // never written into.
    if (::stat(folder.c_str(), &info) == 0) return download_folder_error(folder, EACCES);
  }
  const std::string installer = (std::filesystem::path(folder) / name).string();

  // The download goes to temporary files beside the target, renamed over it
  // only once complete: a failed download leaves an existing file whole.
  TemporaryFiles temporaries;
  auto body = make_temporary(folder, name);
  if (const int* error = std::get_if<int>(&body)) return download_folder_error(folder, *error);
  temporaries.add(std::get<std::string>(body));
  auto signature = make_temporary(folder, name + ".sig");
  if (const int* error = std::get_if<int>(&signature)) return download_folder_error(folder, *error);
  temporaries.add(std::get<std::string>(signature));

  if (auto error = run_download(settings, std::get<std::string>(body), url, settings.max_installer_bytes)) {
    return *error;
  }
  if (auto error = run_download(settings, std::get<std::string>(signature), url + ".sig", kMaxSignatureBytes)) {
    return *error;
  }
  if (::rename(std::get<std::string>(signature).c_str(), (installer + ".sig").c_str()) != 0 ||
      ::rename(std::get<std::string>(body).c_str(), installer.c_str()) != 0) {
    return download_folder_error(folder, errno);
  }
  temporaries.keep();

  UpdateCache cache = load_update_cache().value_or(UpdateCache{});
  cache.downloaded_path = installer;
  save_update_cache(cache);
  return installer;
}

std::optional<UpdateError> update_install_downloaded(const UpdateSettings& settings) {
  const UpdateCache cache = load_update_cache().value_or(UpdateCache{});
  const std::string& path = cache.downloaded_path;
  if (path.empty()) return UpdateError{std::string(kNoInstallerText)};
  if (!entry_exists(path)) return UpdateError{std::string(kInstallerNotFoundText)};
  if (auto refusal = verify_installer(path, settings.public_key_base64)) return UpdateError{*refusal};
  // A relative path starting with "-" must not read as an option.
  const std::string argument = path.front() == '/' ? path : "./" + path;
  const auto launched = launch_detached(settings.open_program, {argument});
  if (const auto* failure = std::get_if<StartFailure>(&launched)) {
    return UpdateError{"open failed: " + os_error(failure->error_number).message};
  }
  return std::nullopt;
}

}  // namespace kestrum
