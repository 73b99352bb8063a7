#pragma once
// How the process keeps memory it has freed. Analyses allocate grids and ray
// records of a few hundred kilobytes to a few hundred megabytes per request;
// returning freed memory to the kernel at once makes every request pay the
// page faults of fresh memory again, which on a virtual machine costs more
// than the computation (a 256-pixel Huygens PSF: 16 ms against 2.3 ms). Freed
// memory is kept for the next request instead and given back once the
// program has gone quiet (IdleTrimmer).
//
// The program runs on jemalloc, which keeps freed pages for a few seconds in
// each thread's arena and purges every arena on request. glibc's malloc (the
// sanitizer builds) trims only its main heap's top, so there the tops of the
// other threads' heaps stay until those threads free again.
#include <malloc.h>

#ifdef KESTRUM_JEMALLOC
#include <jemalloc/jemalloc.h>
#define KESTRUM_STRINGIFY_TEXT(x) #x
#define KESTRUM_STRINGIFY(x) KESTRUM_STRINGIFY_TEXT(x)
#endif

namespace kestrum {

// Called before any other thread starts.
inline void keep_freed_memory() {
#ifndef KESTRUM_JEMALLOC
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc accepts
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

// Returns the free memory of every arena to the system.
inline void give_back_freed_memory() {
#ifdef KESTRUM_JEMALLOC
  mallctl("arena." KESTRUM_STRINGIFY(MALLCTL_ARENAS_ALL) ".purge", nullptr, nullptr, nullptr, 0);
#else
  malloc_trim(0);
#endif
}

}  // namespace kestrum
