#pragma once
// Reading and writing the user's files for the page. Every failure is an
// error text the page shows as it is: the system's message with its errno,
// "No such file or directory (os error 2)", or one of the fixed texts below.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kestrum {

struct FileError {
  std::string message;
};

inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";
inline constexpr std::string_view kShortWriteText = "failed to write whole buffer";
inline constexpr std::string_view kNulInPathText = "strings passed to WinAPI cannot contain NULs";
inline constexpr std::string_view kClosingText = "the program is closing";
inline constexpr std::string_view kNotRegularFileText = "not a regular file";
inline constexpr std::string_view kFileTooLargeText = "file too large";
inline constexpr std::string_view kForeignLinkText =
    "not saved through a link that another user made in a shared folder";
inline constexpr std::string_view kDanglingLinkText = "not saved through a link to a file that does not exist";

// The largest file read_file reads (256 MiB).
inline constexpr std::uint64_t kMaxReadFileBytes = std::uint64_t{256} << 20;

// The largest content write_file and write_bytes save: 64 MiB, counted on the
// content's own bytes. Whatever the page sends up to it fits in a request
// body (512 MiB) however it is written: a text escaped sixfold, a byte list at
// four characters a byte. Anything larger is refused before a file is touched.
inline constexpr std::uint64_t kMaxSaveBytes = std::uint64_t{64} << 20;

// "<system message> (os error <errno>)".
FileError os_error(int error_number);

// "file too large: <size> bytes, the limit is <limit> bytes".
FileError file_too_large(std::uint64_t size, std::uint64_t limit);

// The whole file as text; refused unless it is a regular file of at most
// `max_bytes` (never more than kMaxReadFileBytes) holding valid UTF-8 ("not
// a regular file", "file too large: ..."). A larger file is refused on its
// size, before a byte of it is read. A byte-order mark and the line ends are
// kept as they are.
std::variant<std::string, FileError> read_file(std::string_view path,
                                               std::uint64_t max_bytes = kMaxReadFileBytes);

// Replaces the file's content with `content` (its UTF-8 bytes) or `data`,
// atomically (see atomic_write). Answers nothing on success; a content larger
// than kMaxSaveBytes is refused with "content too large: <size> bytes, the
// limit is 67108864 bytes (64 MiB)" and the file is left as it was.
std::optional<FileError> write_file(std::string_view path, std::string_view content);

// The full path a relative path names from the program's working folder
// (lexically tidied; links are not followed): what `write_file` answers, so
// that the page can say where a design went.
std::string absolute_path(std::string_view path);
std::optional<FileError> write_bytes(std::string_view path, std::span<const std::uint8_t> data);

// The one routine that writes a user-visible file. A regular file (or a new
// one) is replaced atomically: the bytes go to a temporary file in the
// target's folder, are synced, and the temporary file is renamed over the
// target, so a failure at any point leaves the old content whole and no
// stray file. Where the file system allows it the temporary file has no name
// until it is whole (see TemporaryFile), so that not even a killed program
// leaves one; elsewhere it is ".kestrum-write-<random>". An existing file
// keeps its permission bits; a new one gets 0666 less the umask. Symbolic
// links are followed one by one and the file they lead to is replaced, but a
// link that another user made in a shared folder (sticky and writable by
// all, as /tmp) is not followed unless that folder's owner made it
// (kForeignLinkText), and a link to a file that does not exist does not
// create one (kDanglingLinkText). Anything but a regular file
// (device, pipe, socket) is refused (kNotRegularFileText) without being
// opened. A writable file in a folder that does not let us create the
// temporary file is overwritten in place, with room reserved first and the
// old bytes put back if a write fails; one larger than kMaxReadFileBytes is
// refused there. No folder is created.
std::optional<FileError> atomic_write(std::string_view path, std::span<const std::byte> bytes);

// For the program's stop (SIGTERM, SIGINT): refuses saves from now on
// (kClosingText), waits up to `grace` for the saves in progress, then removes
// the named temporary file of any still running and refuses to name an
// unnamed one (kClosingText), so none is left beside the user's file. The
// target is always whole: old, or new when its save finished.
void settle_saves_for_exit(std::chrono::milliseconds grace);

}  // namespace kestrum
