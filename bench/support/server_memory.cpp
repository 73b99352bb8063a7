// Every benchmark runs with the memory policy of the program itself, so its
// figures include (or spare) the same page faults a request pays there.
#include "run/process_memory.hpp"

namespace {
const bool kServerMemoryPolicy = (kestrum::keep_freed_memory(), true);
}  // namespace
