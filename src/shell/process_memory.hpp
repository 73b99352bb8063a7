#pragma once
// How the process keeps memory it has freed. Analyses allocate grids and ray
// records of a few hundred kilobytes to a few hundred megabytes per request;
// by default glibc maps the large ones afresh and returns freed memory at the
// top of the heap to the kernel, so every request pays the page faults of
// fresh memory again, which on a virtual machine costs more than the
// computation (a 256-pixel Huygens PSF: 16 ms against 2.3 ms). Freed memory is
// kept for the next request instead, up to 256 MiB beyond what is in use, and
// given back once the program has gone quiet (IdleTrimmer).
//
// Every thread allocates from the one main heap. glibc gives each further
// thread a heap of its own on demand, but trims only the main heap's top
// (malloc_trim leaves the top of every other heap to that heap's own frees,
// which keep up to the trim threshold): after bursts on many server and
// engine threads the process would keep hundreds of megabytes for good.
#include <malloc.h>

namespace kestrum {

// Called before any other thread starts.
inline void keep_freed_memory() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc accepts
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

// Returns the free memory of the heap to the system.
inline void give_back_freed_memory() { malloc_trim(0); }

}  // namespace kestrum
