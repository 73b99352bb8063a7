#pragma once
// The page files compiled into the program: relative path -> bytes.
#include <span>
#include <string_view>

namespace kestrum {

struct EmbeddedFile {
  std::string_view path;   // relative to the page folder, '/' separated
  std::string_view bytes;
};

std::span<const EmbeddedFile> embedded_page_files();

inline const EmbeddedFile* find_embedded_file(std::string_view path) {
  for (const auto& file : embedded_page_files()) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

}  // namespace kestrum
