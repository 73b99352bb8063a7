#include "shell/app.hpp"

#include <iostream>

#include "kestrum/version.hpp"

namespace kestrum {

int run_app(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::cout << "Kestrum " << kVersion << "\n";
  return 0;
}

}  // namespace kestrum
