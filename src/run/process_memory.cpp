// The one place that speaks to the allocator. jemalloc is found at run time
// through a weak reference to its control call, so this file serves the
// program (linked with jemalloc) and the tests and sanitizer builds (the C
// library's malloc) alike.
#include "run/process_memory.hpp"

#include <malloc.h>

#include <cstdint>
#include <string>

extern "C" {
// jemalloc reads its options from this symbol of the executable at start:
// freed pages are never purged by age, only when the program asks
// (give_back_freed_memory); sizes above 4 KiB bypass the per-thread caches,
// which the purge cannot reach and idle threads would keep for good.
// Ignored by every other allocator.
__attribute__((used)) const char* malloc_conf = "dirty_decay_ms:-1,muzzy_decay_ms:-1,tcache_max:4096";

int mallctl(const char* name, void* old_value, std::size_t* old_size, void* new_value,
            std::size_t new_size) __attribute__((weak));
}

namespace kestrum {
namespace {

bool on_jemalloc() { return mallctl != nullptr; }

// 4096 is jemalloc's index for every arena at once (MALLCTL_ARENAS_ALL).
constexpr const char* kEveryArena = "4096";

std::size_t jemalloc_size(const std::string& name) {
  std::size_t value = 0;
  std::size_t size = sizeof value;
  return mallctl(name.c_str(), &value, &size, nullptr, 0) == 0 ? value : 0;
}

}  // namespace

void keep_freed_memory() {
  if (on_jemalloc()) return;  // malloc_conf above
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc accepts
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kFreedMemoryKeptWhileBusy));
}

void give_back_freed_memory() {
  if (on_jemalloc()) {
    mallctl((std::string("arena.") + kEveryArena + ".purge").c_str(), nullptr, nullptr, nullptr, 0);
  } else {
    malloc_trim(0);
  }
}

std::size_t freed_memory_kept() {
  if (!on_jemalloc()) return mallinfo2().fordblks;
  // The statistics are a snapshot, taken anew on each new epoch.
  std::uint64_t epoch = 1;
  std::size_t size = sizeof epoch;
  mallctl("epoch", &epoch, &size, &epoch, size);
  const std::string arenas = std::string("stats.arenas.") + kEveryArena;
  const std::size_t pages = jemalloc_size(arenas + ".pdirty") + jemalloc_size(arenas + ".pmuzzy");
  return pages * jemalloc_size("arenas.page");
}

void bound_freed_memory(std::size_t bound) {
  // glibc bounds its main heap itself (M_TRIM_THRESHOLD); its count of free
  // memory includes what a trim has already given back.
  if (on_jemalloc() && freed_memory_kept() > bound) give_back_freed_memory();
}

const char* allocator_name() {
  static const std::string name = [] {
    if (!on_jemalloc()) return std::string("glibc malloc");
    const char* version = nullptr;
    std::size_t size = sizeof version;
    if (mallctl("version", &version, &size, nullptr, 0) != 0 || version == nullptr) return std::string("jemalloc");
    const std::string text = version;
    return "jemalloc " + text.substr(0, text.find('-'));
  }();
  return name.c_str();
}

}  // namespace kestrum
