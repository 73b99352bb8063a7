#pragma once
// How the process keeps memory it has freed. Analyses allocate grids and ray
// records of a few hundred kilobytes to a few hundred megabytes per request;
// returning freed memory to the kernel at once makes every request (and every
// batch of a large trace) pay the page faults of fresh memory again, which on
// a virtual machine costs more than the computation. Freed memory is kept for
// the next request instead, bounded while requests keep coming, and given
// back once the program has gone quiet (IdleTrimmer).
//
// The program runs on jemalloc when the executable links it (the default
// build); everything else (most tests, sanitizer builds) on the C library's
// malloc, which trims only its main heap: there the other threads' heaps keep
// the tops they freed.
#include <cstddef>

namespace kestrum {

// Freed memory kept for reuse while requests keep coming; beyond it the
// busy-time check gives it all back.
inline constexpr std::size_t kFreedMemoryKeptWhileBusy = std::size_t{256} << 20;

// Called before any other thread starts.
void keep_freed_memory();

// Returns the free memory of every arena to the system.
void give_back_freed_memory();

// Bytes freed and kept for reuse (on glibc, free bytes in its heaps, some of
// them given back already).
std::size_t freed_memory_kept();

// Gives the freed memory back when more than `bound` bytes of it are kept
// (glibc trims past its own threshold by itself).
void bound_freed_memory(std::size_t bound = kFreedMemoryKeptWhileBusy);

// "jemalloc <version>" or "glibc malloc".
const char* allocator_name();

}  // namespace kestrum
