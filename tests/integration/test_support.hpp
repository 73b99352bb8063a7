#pragma once
// What several integration tests share: a wait on a condition, a file read
// whole, and the held-body bound of the servers they start themselves.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace kestrum::testing {

// Small enough that a few requests reach it.
inline constexpr std::size_t kHeldBodyBound = std::size_t{8} << 20;

// Polls `condition` until it holds; false once `within` has passed. The
// limit only ends a hang.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds within = std::chrono::minutes(5)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kestrum::testing
