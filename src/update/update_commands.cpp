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
#include "files/user_folders.hpp"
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
                                            std::optional<std::uint64_t> file_size_limit = std::nullopt,
                                            const ChildWatch& watch = {}) {
  std::vector<std::string> all{"-s", "-S", "--fail", "-w", std::string(kStatusFormat)};
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  auto run = run_program(settings.curl_program, all, output_limit, file_size_limit, watch);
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

// curl's own message (its standard error: never the body it received),
// without trailing line breaks, as valid UTF-8.
std::string curl_message(const ProgramResult& result) {
  std::string_view text = result.errors;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return "curl ended with status " + std::to_string(result.exit_status);
  return lumic::lossy_utf8(text);
}

bool is_http_error(const CurlRun& run) { return run.result.exit_status == kCurlHttpError && run.http_status >= 400; }

// The manifest, or why it could not be had.
// A watch of the child that asks the caller whether to stop.
ChildWatch stop_watch(const UpdateWatch& watch) {
  if (!watch.stop_requested) return {};
  return [&watch] { return !watch.stop_requested(); };
}

std::variant<Manifest, std::string> fetch_manifest(const UpdateSettings& settings, const UpdateWatch& watch) {
  if (names_no_server(settings.manifest_url)) return std::string(kNoUpdateServerText);
  const auto run = run_curl(settings, {"-L", "--max-time", "10", settings.manifest_url}, kManifestOutputLimit,
                            std::nullopt, stop_watch(watch));
  if (const auto* failure = std::get_if<StartFailure>(&run)) {
    return "curl could not be started: " + os_error(failure->error_number).message;
  }
  const CurlRun& fetched = std::get<CurlRun>(run);
  if (fetched.result.stopped) return std::string(kCheckStoppedText);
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

std::uint64_t file_size(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Reports a download's progress from the size of its file and the headers
// curl has dumped so far, at most a few times a second and only on change.
class ProgressReporter {
 public:
  ProgressReporter(const UpdateWatch& watch, const std::string& target, const std::string& headers)
      : watch_(watch), target_(target), headers_(headers) {}

  void look() {
    if (!watch_.progress) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kInterval) return;
    last_ = now;
    const std::uint64_t received = file_size(target_);
    if (total_ == 0) total_ = announced_length(read_small_file(headers_));
    if (received == received_ && total_ == reported_total_) return;
    received_ = received;
    reported_total_ = total_;
    watch_.progress(received, total_);
  }

 private:
  static constexpr std::chrono::milliseconds kInterval{250};
  static std::string read_small_file(const std::string& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
      char buffer[4096];
      std::size_t n = 0;
      while (text.size() < kManifestOutputLimit && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
      }
      std::fclose(file);
    }
    return text;
  }

  const UpdateWatch& watch_;
  const std::string& target_;
  const std::string& headers_;
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t received_ = ~std::uint64_t{0};
  std::uint64_t total_ = 0;
  std::uint64_t reported_total_ = 0;
};

// Downloads `url` into `target`, at most `max_bytes` of it: curl refuses an
// announced larger size, and the child's file-size cap stops one that is not
// announced. Its headers go to `headers`, from which its announced size is
// read for progress. A failure leaves both files to the caller to remove.
std::optional<UpdateError> run_download(const UpdateSettings& settings, const std::string& target,
                                        const std::string& headers, const std::string& url,
                                        std::uint64_t max_bytes, const UpdateWatch& watch, bool reports) {
  ProgressReporter progress(watch, target, headers);
  const ChildWatch child_watch = [&] {
    if (watch.stop_requested && watch.stop_requested()) return false;
    if (reports) progress.look();
    return true;
  };
  const auto run = run_curl(settings,
                            {"-L", "--max-filesize", std::to_string(max_bytes), "-o", target, "-D", headers,
                             "--max-time", "120", "--retry", "2", url},
                            kDownloadOutputLimit, max_bytes, child_watch);
  if (const auto* failure = std::get_if<StartFailure>(&run)) {
    return UpdateError{"curl error: " + os_error(failure->error_number).message};
  }
  const CurlRun& done = std::get<CurlRun>(run);
  if (done.result.stopped) return UpdateError{std::string(kDownloadStoppedText)};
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

bool names_content_length(std::string_view name) {
  constexpr std::string_view wanted = "content-length";
  return name.size() == wanted.size() && std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
         });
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

std::uint64_t announced_length(std::string_view headers) {
  std::uint64_t length = 0;
  std::size_t start = 0;
  while (start < headers.size()) {
    std::size_t end = headers.find('\n', start);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(start, end - start);
    start = end + 1;
    if (line.rfind("HTTP/", 0) == 0) {
      length = 0;  // a new answer (after a redirect or a retry)
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && names_content_length(line.substr(0, colon))) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      std::uint64_t parsed = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), parsed).ec == std::errc{}) length = parsed;
    }
  }
  return length;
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

UpdateInfo update_check(const UpdateSettings& settings, const UpdateWatch& watch) {
  UpdateCache cache = load_update_cache().value_or(UpdateCache{});
  const bool fresh = !cache.latest_version.empty() && settings.now() - cache.last_checked < kFreshnessSeconds;
  std::string check_error;
  if (!fresh) {
    auto fetched = fetch_manifest(settings, watch);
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
                                                            std::string_view download_url,
                                                            const UpdateWatch& watch) {
  if (download_url.empty()) return UpdateError{std::string(kNoDownloadUrlText)};
  if (!is_acceptable_download_url(download_url)) return UpdateError{std::string(kInvalidDownloadUrlText)};
  const std::string url(download_url);
  const std::string name = installer_file_name(url);
  const auto home = user_home_folder();
  if (const auto* refusal = std::get_if<std::string>(&home)) return UpdateError{"Download failed: " + *refusal};
  const std::string folder = (std::get<std::filesystem::path>(home) / "Downloads").string();
  if (!ensure_private_folder(folder)) {
    struct stat info {};
    // Someone else's folder is never written into.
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
  auto headers = make_temporary(folder, name + ".head");
  if (const int* error = std::get_if<int>(&headers)) return download_folder_error(folder, *error);
  temporaries.add(std::get<std::string>(headers));
  const std::string& header_file = std::get<std::string>(headers);

  if (auto error = run_download(settings, std::get<std::string>(body), header_file, url,
                                settings.max_installer_bytes, watch, true)) {
    return *error;
  }
  if (auto error = run_download(settings, std::get<std::string>(signature), header_file, url + ".sig",
                                kMaxSignatureBytes, watch, false)) {
    return *error;
  }
  if (::rename(std::get<std::string>(signature).c_str(), (installer + ".sig").c_str()) != 0 ||
      ::rename(std::get<std::string>(body).c_str(), installer.c_str()) != 0) {
    return download_folder_error(folder, errno);
  }
  ::unlink(header_file.c_str());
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
