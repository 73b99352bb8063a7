/*
 * Makes two setup calls, then returns run_app's result as the exit code.
 */
#include "shell/app.hpp"
#include "shell/open_files.hpp"
#include "run/process_memory.hpp"

int main(int argc, char** argv) {
  kestrum::keep_freed_memory();
  kestrum::raise_open_file_limit();
  return kestrum::run_app(argc, argv);
}
