#pragma once
// The program a server benchmark starts: the one KESTRUM_BENCH_EXE names when
// set (to compare two builds in alternating runs), else the one built here;
// and the resident size of a process. Included before anything that
// includes shell_process.hpp, which it includes with the choice made.
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>

namespace bench {
inline const char* served_program() {
  const char* chosen = std::getenv("KESTRUM_BENCH_EXE");
  return chosen != nullptr ? chosen : KESTRUM_EXE;
}
}  // namespace bench
#undef KESTRUM_EXE
#define KESTRUM_EXE bench::served_program()

#include "integration/mixed_load.hpp"
#include "integration/shell_process.hpp"

namespace bench {
inline double resident_mib(pid_t pid = ::getpid()) {
  return static_cast<double>(kestrum::testing::resident_bytes(pid)) / (1024.0 * 1024.0);
}
}  // namespace bench
