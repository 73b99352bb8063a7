#pragma once
// How many files the process may hold open. Every connection the loopback
// server accepts holds a descriptor until it closes; with the usual soft limit
// of 1,024 a flood of idle connections would exhaust them and the listener
// could accept nothing, the page included. The hard limit is what the system
// allows.
#include <sys/resource.h>

namespace kestrum {

inline void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace kestrum
