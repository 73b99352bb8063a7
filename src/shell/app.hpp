#pragma once

namespace kestrum {

// Runs the program for its command line: the window, the server alone
// (--serve [port]) or the headless demo export (--compute-demo-data [dir]).
int run_app(int argc, char** argv);

}  // namespace kestrum
