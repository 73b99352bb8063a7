#include "shell/app.hpp"

int main(int argc, char** argv) { return kestrum::run_app(argc, argv); }
