#include "shell/app.hpp"
#include "shell/process_memory.hpp"

int main(int argc, char** argv) {
  kestrum::keep_freed_memory();
  return kestrum::run_app(argc, argv);
}
