#pragma once
// A file written beside the one it replaces and renamed over it only once
// whole, so that a failure at any step leaves the target as it was. Where the
// file system allows it the file has no name until it is whole (O_TMPFILE):
// a program killed while writing it leaves nothing behind. Elsewhere it is
// named when it is created, as before such files existed.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "files/descriptor.hpp"

namespace kestrum {

// The names of one kind of temporary file: <prefix><random><suffix>, the
// random part kLetters letters and digits.
struct TemporaryNames {
  static constexpr std::size_t kLetters = 10;
  std::string prefix;
  std::string suffix;

  std::string fresh() const;
  bool matches(std::string_view name) const;
};

class TemporaryFile {
 public:
  // A new empty file of mode 0600 (less the umask) in `folder`, a descriptor
  // that must stay open while the file lives: unnamed where the file system
  // allows it, else under a fresh name of `names`. Any refusal of an unnamed
  // file (EOPNOTSUPP, EISDIR, EINVAL, ...) falls back on a named one, whose
  // errno is the answer when it cannot be made either.
  static std::variant<TemporaryFile, int> create(int folder, TemporaryNames names);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  // Closes the file and removes its name, unless it replaced its target.
  ~TemporaryFile();

  int fd() const { return fd_.get(); }
  bool named() const { return !name_.empty(); }
  const std::string& name() const { return name_; }  // empty while unnamed

  // Gives an unnamed file a fresh name of its kind in its folder: 0 or the
  // errno. A named file keeps its name.
  int give_name();
  // Closes the file, reporting the close's own failure: 0 or the errno.
  int close() { return fd_.close_checked(); }
  // Renames the file (named first if it is not) over `target` in its folder,
  // and makes the rename durable: 0 or the errno.
  int replace(const std::string& target);

 private:
  TemporaryFile(int folder, Descriptor fd, TemporaryNames names, std::string name);

  int folder_;
  Descriptor fd_;
  TemporaryNames names_;
  std::string name_;
};

}  // namespace kestrum
